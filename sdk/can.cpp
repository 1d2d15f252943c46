// Raw CAN frames, CAN port settings, acceptance filters and CAN error reports.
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
    // J1939 port set-up also sends its configuration through this writer, so a change here affects
    // KV_VC_J1939Port_Config too.
    return sendFrame(mivo::can::encodeConfig(candataCfg, leng));
}

bool console::writeCanFilterCfg(const can_filter_config_t& candataCfg, int leng) {
    return sendFrame(mivo::can::encodeFilterConfig(candataCfg, leng));
}

bool console::writeCanGetFilterCfg(const can_filter_config_t& candatafilterCfg, int leng) {
    // Just port and bank are read from the structure; whatever else the caller filled in has no
    // effect on the request.
    return sendFrame(
        mivo::can::encodeFilterRead(candatafilterCfg.port, candatafilterCfg.bank, leng));
}

std::optional<can_message_t> console::GotQRawCanData() {
    return impl_->rawCandataQueue.pop();
}
int console::GotQRawCanData_count() {
    return impl_->rawCandataQueue.count();
}
std::optional<can_filter_config_t> console::GotCanFilterData() {
    return impl_->canFilterdataQueue.pop();
}
int console::GotCanFilterData_count() {
    return impl_->canFilterdataQueue.count();
}
std::optional<can_error_t> console::GotQCanErrState() {
    return impl_->GetCanErrQueue.pop();
}
int console::GotQCanErrorState_count() {
    return impl_->GetCanErrQueue.count();
}

// ---- SDK operations ---------------------------------------------------------------------------

bool MivoSDK::KV_VC_CAN_Read(can_message_t& canData) {
    // Unlike the error report read below, an empty queue gives false here, and canData keeps its
    // old content.
    auto m = GotQRawCanData();
    if (!m) return false;
    canData = *m;
    return true;
}

int MivoSDK::KV_VC_CAN_Read_Count() {
    return GotQRawCanData_count();
}

bool MivoSDK::KV_VC_CAN_Write(const can_message_t& candata) {
    // True means the frame was written to the serial port. Whether the box then put it on the CAN
    // bus is not reported here.
    return writeOnly([&](int leng) { return writeQRawCanData(candata, leng); });
}

bool MivoSDK::KV_VC_CAN_Config(const can_config_t& canCFG) {
    return requestAck([&](int leng) { return writeCanCfg(canCFG, leng); });
}

bool MivoSDK::KV_VC_CAN_Filter_Config(const can_filter_config_t& canfilter) {
    return requestAck([&](int leng) { return writeCanFilterCfg(canfilter, leng); });
}

bool MivoSDK::KV_VC_CAN_Filter_Get(can_filter_config_t& canfilter) {
    // canfilter is both question and answer: its port and bank select the filter, then the reply
    // overwrites it. With port 1 and bank 2 set, those two values go out and the structure comes
    // back holding the reported filter. The copy keeps the request separate from the variable
    // being filled.
    const can_filter_config_t request = canfilter;
    return requestAnswer([&](int leng) { return writeCanGetFilterCfg(request, leng); },
                         impl_->canFilterdataQueue, canfilter);
}

bool MivoSDK::KV_VC_CAN_Error_Read(can_error_t& canError) {
    // With no report queued, canError stays untouched and the result is still true. Callers that
    // need to know whether a report was taken ask KV_VC_CAN_Error_Read_Count first.
    if (auto e = GotQCanErrState()) canError = *e;
    return true;
}

int MivoSDK::KV_VC_CAN_Error_Read_Count() {
    return GotQCanErrorState_count();
}

bool MivoSDK::KV_VC_CAN_Read(can_message_t& canData, int64_t& arrivalMicros) {
    return takeArrived(impl_->rawCandataQueue, canData, arrivalMicros);
}

bool MivoSDK::KV_VC_CAN_Read_Wait(can_message_t& canData, int64_t& arrivalMicros, int timeoutMs) {
    // Draws on the same queue as both KV_VC_CAN_Read overloads, so with several readers each frame
    // reaches one of them. timeoutMs is what sets this call apart from the overload above.
    return takeArrived(impl_->rawCandataQueue, canData, arrivalMicros, timeoutMs);
}

bool MivoSDK::KV_VC_CAN_Error_Read(can_error_t& canError, int64_t& arrivalMicros) {
    return takeArrived(impl_->GetCanErrQueue, canError, arrivalMicros);
}

}  // namespace KorvelMivoSDK
