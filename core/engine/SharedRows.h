// Answer rows both engine variants have: the same decoder into the queue of the same name, at
// the capacity the variant gives for the row's slot. A variant's table lists these next to its
// own rows.
#pragma once

#include <cstddef>

#include "core/messages/can/CanFrames.h"
#include "core/messages/j1708/J1708Frames.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/messages/obd2/Obd2Frames.h"
#include "core/protocol/Frame.h"
#include "core/protocol/Version.h"

namespace mivo::engine {

// Which capacity a queue is held to; `Engine::capacity(Slot)` gives its value.
enum class Slot : int { RawCan, Obd2, J1939, J1708, Sensor, QA, Answer };

// The slots of the streams the box sends unasked, as opposed to answers to requests.
constexpr bool isStreamSlot(Slot s) {
    return s == Slot::RawCan || s == Slot::Obd2 || s == Slot::J1939 || s == Slot::J1708 ||
           s == Slot::Sensor;
}

// `Engine::state(e)` holds the queues; `Engine::kObd2Conversion` tells how the variant converts
// OBD-II values; `Engine::arrival(e)` is when the frame being decoded arrived, kept with each
// streamed record.
template <typename Engine>
struct SharedRows {
    static int rawCan(Engine& e, const Payload& p) {
        return Engine::state(e).rawCandataQueue.push(
            can::decodeMessage(p), Engine::capacity(Slot::RawCan), Engine::arrival(e));
    }
    static int obd2(Engine& e, const Payload& p) {
        return Engine::state(e).obd2dataQueue.push(obd2::decodeAnswer(p, Engine::kObd2Conversion),
                                                   Engine::capacity(Slot::Obd2),
                                                   Engine::arrival(e));
    }
    static int j1939Port0(Engine& e, const Payload& p) {
        return Engine::state(e).j1939dataQueue.push(
            j1939::decodeMessage(p, 0), Engine::capacity(Slot::J1939), Engine::arrival(e));
    }
    static int j1939Port1(Engine& e, const Payload& p) {
        return Engine::state(e).j1939dataQueue.push(
            j1939::decodeMessage(p, 1), Engine::capacity(Slot::J1939), Engine::arrival(e));
    }
    static int j1708Whole(Engine& e, const Payload& p) {
        return Engine::state(e).j1708dataQueue.push(
            j1708::decodeWhole(p), Engine::capacity(Slot::J1708), Engine::arrival(e));
    }
    static int ack(Engine& e, const Payload& p) {
        return Engine::state(e).ackdataQueue.push(decodeAckStatus(p),
                                                  Engine::capacity(Slot::Answer));
    }
    static int version(Engine& e, const Payload& p) {
        return Engine::state(e).versiondataQueue.push(decodeVersion(p),
                                                      Engine::capacity(Slot::Answer));
    }
    static int canFilter(Engine& e, const Payload& p) {
        return Engine::state(e).canFilterdataQueue.push(can::decodeFilter(p),
                                                        Engine::capacity(Slot::Answer));
    }
    static int j1708FilterCount(Engine& e, const Payload& p) {
        return Engine::state(e).j1708filterCntQueue.push(j1708::decodeFilterCount(p),
                                                         Engine::capacity(Slot::Answer));
    }
    static int j1708FilterEntry(Engine& e, const Payload& p) {
        return Engine::state(e).j1708FilterQueue.push(j1708::decodeFilterEntry(p),
                                                      Engine::capacity(Slot::Answer));
    }
};

}  // namespace mivo::engine
