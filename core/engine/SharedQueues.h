// The queues of the answer table's rows, with the slot whose capacity holds each: the streams
// the box sends unasked and the answers to requests. Both libraries keep them all; a queue of a
// row the library's profile does not decode stays empty.
#pragma once

#include <cstdint>

#include "core/engine/BoundedQueue.h"
#include "core/engine/SharedRows.h"
#include "core/records/records.h"

namespace mivo::engine {

// Holds one queue per kind of decoded record, filled by the row decoders of SharedRows on the
// receive path and emptied by readers and requests. A queue here carries no capacity of its own:
// each push passes the limit of the row's slot, and forEachShared pairs the queues with those same
// slots for code that must treat them alike, such as batching. A queue added here needs its line
// there too, or such visitors miss it.
struct SharedQueues {
    BoundedQueue<KorvelMivoSDK::can_message_t> rawCandataQueue;
    BoundedQueue<KorvelMivoSDK::fw_ver_t> versiondataQueue;
    BoundedQueue<uint8_t> ackdataQueue;
    BoundedQueue<KorvelMivoSDK::can_filter_config_t> canFilterdataQueue;
    // Both ports share this queue: codes 0x83 and 0x89 decode with port 0 and 1, so messages keep
    // their order of arrival across ports.
    BoundedQueue<KorvelMivoSDK::J1939_message_t> j1939dataQueue;
    BoundedQueue<int> j1939Port0FilterCntQueue;
    BoundedQueue<int> j1939Port1FilterCntQueue;
    BoundedQueue<uint32_t> j1939Port0FilterQueue;
    BoundedQueue<uint32_t> j1939Port1FilterQueue;
    BoundedQueue<KorvelMivoSDK::OBD2_message_t> obd2dataQueue;
    BoundedQueue<KorvelMivoSDK::J1708_message_t> j1708dataQueue;
    BoundedQueue<int> j1708filterCntQueue;
    BoundedQueue<uint8_t> j1708FilterQueue;
    // Takes samples of both 0x8A and 0x91.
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
    // Same record and decoder as raw CAN traffic, but kept apart so that answer 0xBA never mixes
    // with bus messages.
    BoundedQueue<KorvelMivoSDK::can_message_t> GetRawCanAdrRequestQueue;
    BoundedQueue<KorvelMivoSDK::speed_data_t> GetSpeedQueue;
    BoundedQueue<KorvelMivoSDK::Get_RAWCAN_ADR_DIR_info_t> GetRawCanAdrDirInfoQueue;
    BoundedQueue<KorvelMivoSDK::can_message_t> GetRawCanAdrDirRequestQueue;

    // Port 0 selects port 0's queue, any other value port 1's.
    BoundedQueue<int>& j1939FilterCntQueue(uint8_t port) {
        return port == 0 ? j1939Port0FilterCntQueue : j1939Port1FilterCntQueue;
    }
    BoundedQueue<uint32_t>& j1939FilterQueue(uint8_t port) {
        // Entries hold only the PGN, so the queue chosen here is all that still tells the port.
        return port == 0 ? j1939Port0FilterQueue : j1939Port1FilterQueue;
    }

    // Calls `f(queue, slot)` for each of these queues.
    template <typename F>
    void forEachShared(F&& f) {
        // The slot must match the one whose capacity the row's push uses. isStreamSlot holds for
        // these first five, so ReadBatch stages their records.
        f(rawCandataQueue, Slot::RawCan);
        f(j1939dataQueue, Slot::J1939);
        f(obd2dataQueue, Slot::Obd2);
        f(j1708dataQueue, Slot::J1708);
        f(SensorDataQueue, Slot::Sensor);
        // From here on isStreamSlot is false, so a push is not held back for a batch.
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
        // Slot::QA because accDuration pushes at that capacity; it is still no stream.
        f(AccDurDataQueue, Slot::QA);
        f(GetGyroThsQueue, Slot::Answer);
        f(GetGyroDurQueue, Slot::Answer);
        f(SettingInfoQueue, Slot::Answer);
        f(SetAccFullScaleResultQueue, Slot::Answer);
        f(AccFullScaleQueue, Slot::Answer);
        f(GetFBDataQueue, Slot::Answer);
        f(GetSkuQueue, Slot::Answer);
        // Its row raises an event, as GetCanErrQueue's does, yet both count as answers and stay
        // unbatched.
        f(GetAdrQueue, Slot::Answer);
        f(GetRawCanAdrInfoQueue, Slot::Answer);
        f(GetRawCanAdrRequestQueue, Slot::Answer);
        f(GetSpeedQueue, Slot::Answer);
        f(GetRawCanAdrDirInfoQueue, Slot::Answer);
        f(GetRawCanAdrDirRequestQueue, Slot::Answer);
    }
};

}  // namespace mivo::engine
