// Raw CAN frames, CAN port settings, acceptance filters and CAN error reports.
#include "Decoding.h"
#include "KorvelMivoSDK/MivoSDK.h"
#include "RequestCycle.h"
#include "core/messages/can/CanFrames.h"

namespace KorvelMivoSDK {

using mivo::Payload;

// ---- Engine -----------------------------------------------------------------------------------

bool console::writeQRawCanData(const can_message_t& candata, int leng) {
    return sendFrame(mivo::can::encodeRawCan(candata, leng));
}

bool console::writeCanCfg(const can_config_t& candataCfg, int leng) {
    return sendFrame(mivo::can::encodeConfig(candataCfg, leng));
}

bool console::writeCanFilterCfg(const can_filter_config_t& candataCfg, int leng) {
    return sendFrame(mivo::can::encodeFilterConfig(candataCfg, leng));
}

bool console::writeCanGetFilterCfg(const can_filter_config_t& candatafilterCfg, int leng) {
    return sendFrame(
        mivo::can::encodeFilterRead(candatafilterCfg.port, candatafilterCfg.bank, leng));
}

bool console::GotRawCanData(const uint8_t* data, int len) {
    try {
        return queueAndRaise(
            rawCandataQueue, capacities().rawCan, mivo::can::decodeMessage(Payload(data, len)),
            [&](int cnt) { current(pCanE)->raise_CanEvent(SDK_EVENT_RAWCAN, cnt); });
    } catch (...) {
        return false;
    }
}

bool console::GotCanFilterCfg(const uint8_t* data, int len) {
    try {
        return canFilterdataQueue.push(mivo::can::decodeFilter(Payload(data, len)),
                                       kAnswerQueueSize) > 0;
    } catch (...) {
        return false;
    }
}

bool console::GotCanErrorData(const uint8_t* data, int len) {
    try {
        return queueAndRaise(GetCanErrQueue, kAnswerQueueSize,
                             mivo::can::decodeError(Payload(data, len)),
                             [&](int cnt) { current(pCanErrE)->raise_CanErrEvent(cnt); });
    } catch (...) {
        return false;
    }
}

std::optional<can_message_t> console::GotQRawCanData() {
    return rawCandataQueue.pop();
}
int console::GotQRawCanData_count() {
    return rawCandataQueue.count();
}
std::optional<can_filter_config_t> console::GotCanFilterData() {
    return canFilterdataQueue.pop();
}
int console::GotCanFilterData_count() {
    return canFilterdataQueue.count();
}
std::optional<can_error_t> console::GotQCanErrState() {
    return GetCanErrQueue.pop();
}
int console::GotQCanErrorState_count() {
    return GetCanErrQueue.count();
}

// ---- SDK operations ---------------------------------------------------------------------------

bool MivoSDK::KV_VC_CAN_Read(can_message_t& canData) {
    auto m = GotQRawCanData();
    if (!m) return false;
    canData = *m;
    return true;
}

int MivoSDK::KV_VC_CAN_Read_Count() {
    return GotQRawCanData_count();
}

bool MivoSDK::KV_VC_CAN_Write(const can_message_t& candata) {
    return writeOnly([&](int leng) { return writeQRawCanData(candata, leng); });
}

bool MivoSDK::KV_VC_CAN_Config(const can_config_t& canCFG) {
    return requestAck([&](int leng) { return writeCanCfg(canCFG, leng); });
}

bool MivoSDK::KV_VC_CAN_Filter_Config(const can_filter_config_t& canfilter) {
    return requestAck([&](int leng) { return writeCanFilterCfg(canfilter, leng); });
}

bool MivoSDK::KV_VC_CAN_Filter_Get(can_filter_config_t& canfilter) {
    const can_filter_config_t request = canfilter;
    return requestAnswer([&](int leng) { return writeCanGetFilterCfg(request, leng); },
                         canFilterdataQueue, canfilter);
}

bool MivoSDK::KV_VC_CAN_Error_Read(can_error_t& canError) {
    if (auto e = GotQCanErrState()) canError = *e;
    return true;
}

int MivoSDK::KV_VC_CAN_Error_Read_Count() {
    return GotQCanErrorState_count();
}

}  // namespace KorvelMivoSDK
