// Answer rows both engine variants have: the same decoder into the queue of the same name, at
// the capacity the variant gives for the row's slot. A variant's table lists these next to its
// own rows.
#pragma once

#include <cstddef>

#include "core/messages/can/CanFrames.h"
#include "core/messages/j1708/J1708Frames.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/messages/obd2/Obd2Frames.h"
#include "core/messages/sensors/SensorFrames.h"
#include "core/protocol/Frame.h"
#include "core/protocol/Version.h"

namespace mivo::engine {

// Which capacity a queue is held to; `Rows::capacity(Slot)` gives its value.
enum class Slot : int { RawCan, Obd2, J1939, J1708, Sensor, QA, Answer };

// The slots of the streams the box sends unasked, as opposed to answers to requests.
constexpr bool isStreamSlot(Slot s) {
    return s == Slot::RawCan || s == Slot::Obd2 || s == Slot::J1939 || s == Slot::J1708 ||
           s == Slot::Sensor;
}

// `Rows::Engine` is the engine the rows run on; `Rows::state(e)` holds its queues;
// `Rows::capacity(Slot)` gives a queue's capacity; `Rows::kObd2Conversion` tells how the
// variant converts OBD-II values; `Rows::arrival(e)` is when the frame being decoded arrived,
// kept with each streamed record.
template <typename Rows>
struct SharedRows {
    using Engine = typename Rows::Engine;

    static int rawCan(Engine& e, const Payload& p) {
        return Rows::state(e).rawCandataQueue.push(can::decodeMessage(p),
                                                   Rows::capacity(Slot::RawCan), Rows::arrival(e));
    }
    static int obd2(Engine& e, const Payload& p) {
        return Rows::state(e).obd2dataQueue.push(obd2::decodeAnswer(p, Rows::kObd2Conversion),
                                                 Rows::capacity(Slot::Obd2), Rows::arrival(e));
    }
    static int j1939Port0(Engine& e, const Payload& p) {
        return Rows::state(e).j1939dataQueue.push(j1939::decodeMessage(p, 0),
                                                  Rows::capacity(Slot::J1939), Rows::arrival(e));
    }
    static int j1939Port1(Engine& e, const Payload& p) {
        return Rows::state(e).j1939dataQueue.push(j1939::decodeMessage(p, 1),
                                                  Rows::capacity(Slot::J1939), Rows::arrival(e));
    }
    static int j1708Whole(Engine& e, const Payload& p) {
        return Rows::state(e).j1708dataQueue.push(j1708::decodeWhole(p),
                                                  Rows::capacity(Slot::J1708), Rows::arrival(e));
    }
    static int ack(Engine& e, const Payload& p) {
        return Rows::state(e).ackdataQueue.push(decodeAckStatus(p), Rows::capacity(Slot::Answer));
    }
    static int version(Engine& e, const Payload& p) {
        return Rows::state(e).versiondataQueue.push(decodeVersion(p), Rows::capacity(Slot::Answer));
    }
    static int canFilter(Engine& e, const Payload& p) {
        return Rows::state(e).canFilterdataQueue.push(can::decodeFilter(p),
                                                      Rows::capacity(Slot::Answer));
    }
    static int j1708FilterCount(Engine& e, const Payload& p) {
        return Rows::state(e).j1708filterCntQueue.push(j1708::decodeFilterCount(p),
                                                       Rows::capacity(Slot::Answer));
    }
    static int sensorSample(Engine& e, const Payload& p) {
        return Rows::state(e).SensorDataQueue.push(sensors::decodeSample(p),
                                                   Rows::capacity(Slot::Sensor), Rows::arrival(e));
    }
    static int canError(Engine& e, const Payload& p) {
        return Rows::state(e).GetCanErrQueue.push(can::decodeError(p), Rows::capacity(Slot::Answer),
                                                  Rows::arrival(e));
    }
    // `Rows::mirrorJ1939Count(port, count)` and `Rows::mirrorJ1939Filter(entry)` keep what the
    // variant mirrors of the box's J1939 filters; they run before the answer is queued, so that
    // a request woken by the push finds the mirror up to date.
    static int j1939FilterCount(Engine& e, const Payload& p) {
        const j1939::FilterCount c = j1939::decodeFilterCount(p);
        Rows::mirrorJ1939Count(c.port, c.count);
        return Rows::state(e).j1939FilterCntQueue(c.port).push(c.count,
                                                               Rows::capacity(Slot::Answer));
    }
    // An index beyond the table names no filter the host could mirror: the answer is dropped.
    static int j1939Filter(Engine& e, const Payload& p) {
        const auto f = j1939::decodeFilter(p);
        if (!f) return 0;
        Rows::mirrorJ1939Filter(*f);
        return Rows::state(e).j1939FilterQueue(f->port).push(f->pgn, Rows::capacity(Slot::Answer));
    }
    static int j1708FilterEntry(Engine& e, const Payload& p) {
        return Rows::state(e).j1708FilterQueue.push(j1708::decodeFilterEntry(p),
                                                    Rows::capacity(Slot::Answer));
    }
};

}  // namespace mivo::engine
