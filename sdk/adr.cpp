// Dead-reckoning speed feed: speed and direction sources, their CAN request frames, the speed
// written by the host, and the box's state reports.
#include "KorvelMivoSDK/MivoSDK.h"
#include "RequestCycle.h"
#include "core/messages/adr/AdrFrames.h"
#include "core/messages/can/CanFrames.h"

namespace KorvelMivoSDK {

using mivo::Payload;
namespace adr = mivo::adr;

// ---- Engine -----------------------------------------------------------------------------------

bool console::writeAdrSpeed(const speed_data_t& speed, int leng) {
    // The writers in this part take no lock themselves. They must run inside lockedWrite, which
    // holds the write lock for the whole call and supplies leng; otherwise two frames could
    // interleave on the port. True means that a valid frame was written to the port, not that the
    // box acted on it.
    return sendFrame(adr::encodeSpeed(speed, leng));
}

bool console::writeRawCanAdrInfo(const Set_RAWCAN_ADR_info_t& rawCanAdrInfo, int leng) {
    return sendFrame(adr::encodeSpeedSource(rawCanAdrInfo, leng));
}

bool console::writeGetRawCanAdrInfo(int leng) {
    return sendFrame(adr::encodeSpeedSourceRead(leng));
}

bool console::writeRequestRawCanAdrData(const can_message_t& candata, int leng) {
    return sendFrame(adr::encodeSpeedRequestFrame(candata, leng));
}

bool console::writeGetRequestRawCanAdrData(int leng) {
    return sendFrame(adr::encodeSpeedRequestFrameRead(leng));
}

bool console::writeRawCanAdrDirInfo(const Set_RAWCAN_ADR_DIR_info_t& rawCanAdrInfo, int leng) {
    return sendFrame(adr::encodeDirectionSource(rawCanAdrInfo, leng));
}

bool console::writeGetRawCanAdrDirInfo(int leng) {
    return sendFrame(adr::encodeDirectionSourceRead(leng));
}

bool console::writeRequestRawCanAdrDirData(const can_message_t& candata, int leng) {
    return sendFrame(adr::encodeDirectionRequestFrame(candata, leng));
}

bool console::writeGetRequestRawCanAdrDirData(int leng) {
    return sendFrame(adr::encodeDirectionRequestFrameRead(leng));
}

bool console::writeGetSpeedData(int leng) {
    return sendFrame(adr::encodeSpeedRead(leng));
}

// Popping removes the record, so one taken here is gone for both overloads of
// KV_VC_ADR_State_Read. An empty queue gives an empty optional.
std::optional<ADR_status_t> console::GotQAdrState() {
    return impl_->GetAdrQueue.pop();
}
int console::GotQAdrState_count() {
    return impl_->GetAdrQueue.count();
}
// This is the queue KV_VC_Get_RAWCAN_ADR_Info polls for its answer, so a pop made while that
// request is waiting can take the answer away from it.
std::optional<Get_RAWCAN_ADR_info_t> console::GotQRawCanAdrInfo() {
    return impl_->GetRawCanAdrInfoQueue.pop();
}
int console::GotQRawCanAdrInfo_count() {
    return impl_->GetRawCanAdrInfoQueue.count();
}
std::optional<can_message_t> console::GotQRawCanAdrRequestInfo() {
    return impl_->GetRawCanAdrRequestQueue.pop();
}
int console::GotQRawCanAdrRequestInfo_count() {
    return impl_->GetRawCanAdrRequestQueue.count();
}
std::optional<speed_data_t> console::GotQSpeedData() {
    return impl_->GetSpeedQueue.pop();
}
int console::GotQSpeedData_count() {
    return impl_->GetSpeedQueue.count();
}
std::optional<Get_RAWCAN_ADR_DIR_info_t> console::GotQRawCanAdrDirInfo() {
    return impl_->GetRawCanAdrDirInfoQueue.pop();
}
int console::GotQRawCanAdrDirInfo_count() {
    return impl_->GetRawCanAdrDirInfoQueue.count();
}
std::optional<can_message_t> console::GotQRawCanAdrDirRequestInfo() {
    return impl_->GetRawCanAdrDirRequestQueue.pop();
}
int console::GotQRawCanAdrDirRequestInfo_count() {
    return impl_->GetRawCanAdrDirRequestQueue.count();
}

// ---- SDK operations ---------------------------------------------------------------------------

bool MivoSDK::KV_VC_Set_AdrSpeed(const speed_data_t& speed) {
    // No acknowledgement is awaited: the call returns once the frame is written, and true says
    // nothing about the box having used the speed. Capturing speed by reference is enough because
    // the lambda runs before writeOnly returns.
    return writeOnly([&](int leng) { return writeAdrSpeed(speed, leng); });
}

bool MivoSDK::KV_VC_Set_RAWCAN_ADR_Info(const Set_RAWCAN_ADR_info_t& rawCanAdrInfo) {
    // The write lock is released before the wait, so other commands can be sent meanwhile. The
    // answer is a status byte from the acknowledgement queue that the set requests share: 0 gives
    // true, while a status of 1, for example, gives false just as a missing answer does.
    return requestAck([&](int leng) { return writeRawCanAdrInfo(rawCanAdrInfo, leng); });
}

bool MivoSDK::KV_VC_Set_RAWCAN_ADR_Request(const can_message_t& rawCanAdrRequest) {
    return requestAck([&](int leng) { return writeRequestRawCanAdrData(rawCanAdrRequest, leng); });
}

bool MivoSDK::KV_VC_Set_RAWCAN_ADR_DIR_Info(const Set_RAWCAN_ADR_DIR_info_t& rawCanAdrDirInfo) {
    return requestAck([&](int leng) { return writeRawCanAdrDirInfo(rawCanAdrDirInfo, leng); });
}

bool MivoSDK::KV_VC_Set_RAWCAN_ADR_DIR_Request(const can_message_t& rawCanAdrRequest) {
    return requestAck(
        [&](int leng) { return writeRequestRawCanAdrDirData(rawCanAdrRequest, leng); });
}

bool MivoSDK::KV_VC_Get_RAWCAN_ADR_Info(Get_RAWCAN_ADR_info_t& rawCanAdrInfo) {
    // Read requests succeed on the first record found in the queue of their own answer type; no
    // status byte is looked at. If the lock or the write fails, rawCanAdrInfo is left as it was.
    return requestAnswer([&](int leng) { return writeGetRawCanAdrInfo(leng); },
                         impl_->GetRawCanAdrInfoQueue, rawCanAdrInfo);
}

bool MivoSDK::KV_VC_Get_RAWCAN_ADR_Request(can_message_t& rawCanAdrRequest) {
    // Speed and direction request frames are both can_message_t, so the queue alone tells them
    // apart. Naming the direction queue here would still compile but return the wrong frame.
    return requestAnswer([&](int leng) { return writeGetRequestRawCanAdrData(leng); },
                         impl_->GetRawCanAdrRequestQueue, rawCanAdrRequest);
}

bool MivoSDK::KV_VC_Get_RAWCAN_ADR_DIR_Info(Get_RAWCAN_ADR_DIR_info_t& rawCanAdrDirInfo) {
    return requestAnswer([&](int leng) { return writeGetRawCanAdrDirInfo(leng); },
                         impl_->GetRawCanAdrDirInfoQueue, rawCanAdrDirInfo);
}

bool MivoSDK::KV_VC_Get_RAWCAN_ADR_DIR_Request(can_message_t& rawCanAdrRequest) {
    return requestAnswer([&](int leng) { return writeGetRequestRawCanAdrDirData(leng); },
                         impl_->GetRawCanAdrDirRequestQueue, rawCanAdrRequest);
}

bool MivoSDK::KV_VC_Get_Speed_Data(speed_data_t& speed) {
    return requestAnswer([&](int leng) { return writeGetSpeedData(leng); }, impl_->GetSpeedQueue,
                         speed);
}

bool MivoSDK::KV_VC_ADR_State_Read(ADR_status_t& adrstate) {
    // Does not wait and sends nothing. An empty queue leaves adrstate as the caller passed it and
    // still gives true, so the result does not tell whether a record was taken;
    // KV_VC_ADR_State_Read_Count, asked beforehand, does.
    if (auto s = GotQAdrState()) adrstate = *s;
    return true;
}

int MivoSDK::KV_VC_ADR_State_Read_Count() {
    return GotQAdrState_count();
}

bool MivoSDK::KV_VC_ADR_State_Read(ADR_status_t& adrstate, int64_t& arrivalMicros) {
    // Goes to the queue directly because GotQAdrState hands back the record without its arrival
    // time. Both overloads drain the same queue, so a record goes to one of them, not both.
    return takeArrived(impl_->GetAdrQueue, adrstate, arrivalMicros);
}

}  // namespace KorvelMivoSDK
