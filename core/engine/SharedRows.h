// The answers of the box, declared once: each code's queue (SharedQueues), its decoder into
// that queue at the capacity the library gives for the row's slot, and its event, in table(). Both
// libraries dispatch through this one table; each library's profile says which codes it decodes.
#pragma once

#include <cstddef>

#include "core/engine/AnswerTable.h"
#include "core/engine/BoundedQueue.h"
#include "core/messages/adr/AdrFrames.h"
#include "core/messages/can/CanFrames.h"
#include "core/messages/j1708/J1708Frames.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/messages/obd2/Obd2Frames.h"
#include "core/messages/sensors/SensorFrames.h"
#include "core/messages/settings/SettingsFrames.h"
#include "core/protocol/Frame.h"
#include "core/protocol/Version.h"
#include "core/records/records.h"

namespace mivo::engine {

// Which capacity a queue is held to; `Rows::capacity(Slot)` gives its value.
enum class Slot : int { RawCan, Obd2, J1939, J1708, Sensor, QA, Answer };

// The slots of the streams the box sends unasked, as opposed to answers to requests.
constexpr bool isStreamSlot(Slot s) {
    return s == Slot::RawCan || s == Slot::Obd2 || s == Slot::J1939 || s == Slot::J1708 ||
           s == Slot::Sensor;
}

// The queues of the answer table's rows, with the slot whose capacity holds each: the streams
// the box sends unasked and the answers to requests. Both libraries keep them all; a queue of a
// row the library's profile does not decode stays empty.
struct SharedQueues {
    BoundedQueue<KorvelMivoSDK::can_message_t> rawCandataQueue;
    BoundedQueue<KorvelMivoSDK::fw_ver_t> versiondataQueue;
    BoundedQueue<uint8_t> ackdataQueue;
    BoundedQueue<KorvelMivoSDK::can_filter_config_t> canFilterdataQueue;
    BoundedQueue<KorvelMivoSDK::J1939_message_t> j1939dataQueue;
    BoundedQueue<int> j1939Port0FilterCntQueue;
    BoundedQueue<int> j1939Port1FilterCntQueue;
    BoundedQueue<uint32_t> j1939Port0FilterQueue;
    BoundedQueue<uint32_t> j1939Port1FilterQueue;
    BoundedQueue<KorvelMivoSDK::OBD2_message_t> obd2dataQueue;
    BoundedQueue<KorvelMivoSDK::J1708_message_t> j1708dataQueue;
    BoundedQueue<int> j1708filterCntQueue;
    BoundedQueue<uint8_t> j1708FilterQueue;
    BoundedQueue<KorvelMivoSDK::sensor_ctrl_format_t> SensorDataQueue;
    BoundedQueue<KorvelMivoSDK::can_error_t> GetCanErrQueue;
    BoundedQueue<KorvelMivoSDK::sensor_ctrl_format_t> AccDurDataQueue;
    BoundedQueue<KorvelMivoSDK::sensor_ctrl_format_t> GetGyroThsQueue;
    BoundedQueue<KorvelMivoSDK::sensor_ctrl_format_t> GetGyroDurQueue;
    BoundedQueue<KorvelMivoSDK::setting_info_t> SettingInfoQueue;
    BoundedQueue<uint8_t> SetAccFullScaleResultQueue;
    BoundedQueue<uint8_t> AccFullScaleQueue;
    BoundedQueue<KorvelMivoSDK::FB_status_t> GetFBDataQueue;
    BoundedQueue<KorvelMivoSDK::SKU_t> GetSkuQueue;
    BoundedQueue<KorvelMivoSDK::ADR_status_t> GetAdrQueue;
    BoundedQueue<KorvelMivoSDK::Get_RAWCAN_ADR_info_t> GetRawCanAdrInfoQueue;
    BoundedQueue<KorvelMivoSDK::can_message_t> GetRawCanAdrRequestQueue;
    BoundedQueue<KorvelMivoSDK::speed_data_t> GetSpeedQueue;
    BoundedQueue<KorvelMivoSDK::Get_RAWCAN_ADR_DIR_info_t> GetRawCanAdrDirInfoQueue;
    BoundedQueue<KorvelMivoSDK::can_message_t> GetRawCanAdrDirRequestQueue;

    // Port 0 selects port 0's queue, any other value port 1's.
    BoundedQueue<int>& j1939FilterCntQueue(uint8_t port) {
        return port == 0 ? j1939Port0FilterCntQueue : j1939Port1FilterCntQueue;
    }
    BoundedQueue<uint32_t>& j1939FilterQueue(uint8_t port) {
        return port == 0 ? j1939Port0FilterQueue : j1939Port1FilterQueue;
    }

    // Calls `f(queue, slot)` for each of these queues.
    template <typename F>
    void forEachShared(F&& f) {
        f(rawCandataQueue, Slot::RawCan);
        f(j1939dataQueue, Slot::J1939);
        f(obd2dataQueue, Slot::Obd2);
        f(j1708dataQueue, Slot::J1708);
        f(SensorDataQueue, Slot::Sensor);
        f(versiondataQueue, Slot::Answer);
        f(ackdataQueue, Slot::Answer);
        f(canFilterdataQueue, Slot::Answer);
        f(j1939Port0FilterCntQueue, Slot::Answer);
        f(j1939Port1FilterCntQueue, Slot::Answer);
        f(j1939Port0FilterQueue, Slot::Answer);
        f(j1939Port1FilterQueue, Slot::Answer);
        f(j1708filterCntQueue, Slot::Answer);
        f(j1708FilterQueue, Slot::Answer);
        f(GetCanErrQueue, Slot::Answer);
        f(AccDurDataQueue, Slot::QA);
        f(GetGyroThsQueue, Slot::Answer);
        f(GetGyroDurQueue, Slot::Answer);
        f(SettingInfoQueue, Slot::Answer);
        f(SetAccFullScaleResultQueue, Slot::Answer);
        f(AccFullScaleQueue, Slot::Answer);
        f(GetFBDataQueue, Slot::Answer);
        f(GetSkuQueue, Slot::Answer);
        f(GetAdrQueue, Slot::Answer);
        f(GetRawCanAdrInfoQueue, Slot::Answer);
        f(GetRawCanAdrRequestQueue, Slot::Answer);
        f(GetSpeedQueue, Slot::Answer);
        f(GetRawCanAdrDirInfoQueue, Slot::Answer);
        f(GetRawCanAdrDirRequestQueue, Slot::Answer);
    }
};

// `Rows::Engine` is the engine the rows run on; `Rows::state(e)` holds its queues;
// `Rows::capacity(Slot)` gives a queue's capacity; `Rows::kObd2Conversion` tells how the
// library converts OBD-II values; `Rows::arrival(e)` is when the frame being decoded arrived,
// kept with each streamed record; `Rows::j1708Part(e, p, second)` assembles J1708 messages
// that come in two parts; `Rows::announce` raises a row's event and `Rows::decodes(code)` says
// which rows run (see AnswerTable).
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
    static int j1708First(Engine& e, const Payload& p) { return Rows::j1708Part(e, p, false); }
    static int j1708Second(Engine& e, const Payload& p) { return Rows::j1708Part(e, p, true); }
    static int adrState(Engine& e, const Payload& p) {
        return Rows::state(e).GetAdrQueue.push(adr::decodeStatus(p), Rows::capacity(Slot::Answer),
                                               Rows::arrival(e));
    }
    static int gyroThreshold(Engine& e, const Payload& p) {
        return Rows::state(e).GetGyroThsQueue.push(sensors::decodeSample(p),
                                                   Rows::capacity(Slot::Answer));
    }
    static int gyroDuration(Engine& e, const Payload& p) {
        return Rows::state(e).GetGyroDurQueue.push(sensors::decodeSample(p),
                                                   Rows::capacity(Slot::Answer));
    }
    static int fullScaleResult(Engine& e, const Payload& p) {
        return Rows::state(e).SetAccFullScaleResultQueue.push(sensors::decodeFullScaleResult(p),
                                                              Rows::capacity(Slot::Answer));
    }
    static int fullScale(Engine& e, const Payload& p) {
        return Rows::state(e).AccFullScaleQueue.push(sensors::decodeFullScale(p),
                                                     Rows::capacity(Slot::Answer));
    }
    static int accDuration(Engine& e, const Payload& p) {
        return Rows::state(e).AccDurDataQueue.push(sensors::decodeSample(p),
                                                   Rows::capacity(Slot::QA));
    }
    static int settingInfo(Engine& e, const Payload& p) {
        return Rows::state(e).SettingInfoQueue.push(settings::decodeSettingInfo(p),
                                                    Rows::capacity(Slot::Answer));
    }
    static int fbStatus(Engine& e, const Payload& p) {
        return Rows::state(e).GetFBDataQueue.push(settings::decodeFbStatus(p),
                                                  Rows::capacity(Slot::Answer));
    }
    static int sku(Engine& e, const Payload& p) {
        return Rows::state(e).GetSkuQueue.push(settings::decodeSku(p),
                                               Rows::capacity(Slot::Answer));
    }
    static int speedSource(Engine& e, const Payload& p) {
        return Rows::state(e).GetRawCanAdrInfoQueue.push(adr::decodeSpeedSource(p),
                                                         Rows::capacity(Slot::Answer));
    }
    static int speedRequestFrame(Engine& e, const Payload& p) {
        return Rows::state(e).GetRawCanAdrRequestQueue.push(can::decodeMessage(p),
                                                            Rows::capacity(Slot::Answer));
    }
    static int speed(Engine& e, const Payload& p) {
        return Rows::state(e).GetSpeedQueue.push(adr::decodeSpeed(p), Rows::capacity(Slot::Answer));
    }
    static int directionSource(Engine& e, const Payload& p) {
        return Rows::state(e).GetRawCanAdrDirInfoQueue.push(adr::decodeDirectionSource(p),
                                                            Rows::capacity(Slot::Answer));
    }
    static int directionRequestFrame(Engine& e, const Payload& p) {
        return Rows::state(e).GetRawCanAdrDirRequestQueue.push(can::decodeMessage(p),
                                                               Rows::capacity(Slot::Answer));
    }

    // Every answer code the box sends, one row each. tests/fuzz/make_seeds.py reads its seeds'
    // codes from these rows.
    static const AnswerTable<Rows>& table() {
        using E = Event;
        static const AnswerRow<Engine> rows[] = {
            // Bus traffic and reports, announced by their events.
            {0x81, rawCan, E::RawCan},
            {0x82, obd2, E::Obd2},
            {0x83, j1939Port0, E::J1939},
            {0x89, j1939Port1, E::J1939},
            {0x84, j1708Whole, E::J1708},
            {0x85, j1708First, E::J1708},
            {0x86, j1708Second, E::J1708},
            // The code tells accelerometer from gyroscope samples; its meaning is the box's.
            {0x8A, sensorSample, E::Sensor},
            {0x91, sensorSample, E::Sensor},
            {0xB7, adrState, E::Adr},
            {0xB8, canError, E::CanError},
            // Answers to requests, read by the request cycle.
            {0xA0, ack, E::None},
            {0xA1, version, E::None},
            {0xA2, canFilter, E::None},
            {0x88, j1939FilterCount, E::None},
            {0xA3, j1939Filter, E::None},
            {0xA4, j1708FilterCount, E::None},
            {0xA5, j1708FilterEntry, E::None},
            {0x8B, gyroThreshold, E::None},
            {0x8C, gyroDuration, E::None},
            {0x8E, fullScaleResult, E::None},
            {0x8F, fullScale, E::None},
            {0x92, accDuration, E::None},
            {0xB1, settingInfo, E::None},
            {0xB5, fbStatus, E::None},
            {0xB6, sku, E::None},
            {0xB9, speedSource, E::None},
            {0xBA, speedRequestFrame, E::None},
            {0xBB, speed, E::None},
            {0xBC, directionSource, E::None},
            {0xBD, directionRequestFrame, E::None},
        };
        static const AnswerTable<Rows> answers(rows, &Rows::decodes);
        return answers;
    }
};

}  // namespace mivo::engine
