// The box's settings: summary read, baud rates, automatic requests, NMEA and FB flags, SKU,
// and the maintenance commands save, factory reset and reboot.
#include <mutex>

#include "KorvelMivoSDK/MivoSDK.h"
#include "RequestCycle.h"
#include "core/messages/settings/SettingsFrames.h"

namespace KorvelMivoSDK {

using mivo::Payload;
namespace settings = mivo::settings;

// ---- Engine: writers --------------------------------------------------------------------------

bool console::writeAuto_Request(uint8_t port, uint8_t mode, int periodtime, int leng) {
    // The operations further down supply leng, and nothing here checks it or the other arguments.
    // This layer encodes one frame and returns what sendFrame reports; waiting for the box to
    // acknowledge is left to requestAck in KV_VC_Auto_Request.
    return sendFrame(settings::encodeAutoRequest(port, mode, periodtime, leng));
}

bool console::writeGetsettingInfo(int leng) {
    return sendFrame(settings::encodeSettingInfoRead(leng));
}

// baudRate is a single byte, so it can only be a code for a rate: 115200 itself would not fit in
// eight bits.
bool console::writeUartBaudRate(uint8_t baudRate, int leng) {
    return sendFrame(settings::encodeUartBaudRate(baudRate, leng));
}

bool console::writeUbxUart5BaudRate(uint8_t baudRate, int leng) {
    return sendFrame(settings::encodeUart5BaudRate(baudRate, leng));
}

bool console::writeSetNMEAFlag(uint8_t flag, int leng) {
    return sendFrame(settings::encodeNmeaFlag(flag, leng));
}

bool console::writeClearFBData(int leng) {
    return sendFrame(settings::encodeFbClear(leng));
}

bool console::writeFBFlag(uint8_t flag, int leng) {
    return sendFrame(settings::encodeFbFlag(flag, leng));
}

bool console::writeGetFBData(int leng) {
    return sendFrame(settings::encodeFbRead(leng));
}

bool console::writeGetSkuData(int leng) {
    return sendFrame(settings::encodeSkuRead(leng));
}

bool console::writeSaveConfig(int leng) {
    return sendFrame(settings::encodeSaveConfig(leng));
}

// Runs inside writeLockedWaiting when called from KV_VC_Factory_Reset, unlike the other writers
// here, which are reached through writeOnly, requestAck or requestAnswer.
bool console::writeFactoryReset(int leng) {
    return sendFrame(settings::encodeFactoryReset(leng));
}

bool console::writeSystemReboot(int leng) {
    return sendFrame(settings::encodeSystemReboot(leng));
}

// ---- Engine: decoders -------------------------------------------------------------------------

// ---- Engine: readers --------------------------------------------------------------------------

std::optional<setting_info_t> console::GotQSettingInfoData() {
    // Popping removes the record. KV_VC_Get_Setting_Info is given this same queue for its answer,
    // so a summary taken here is no longer there for that call. The FB and SKU readers below share
    // their queues with their requests in the same way.
    return impl_->SettingInfoQueue.pop();
}
int console::GotQSettingInfoData_count() {
    return impl_->SettingInfoQueue.count();
}
std::optional<FB_status_t> console::GotQFBStatusData() {
    return impl_->GetFBDataQueue.pop();
}
int console::GotQFBStatusData_count() {
    return impl_->GetFBDataQueue.count();
}
std::optional<SKU_t> console::GotQSkuData() {
    return impl_->GetSkuQueue.pop();
}
int console::GotQSkuData_count() {
    return impl_->GetSkuQueue.count();
}

// ---- SDK operations ---------------------------------------------------------------------------

bool MivoSDK::KV_VC_Save_Config() {
    // Sent through writeOnly, not requestAck, so true speaks for the write and does not confirm
    // that the box has stored anything.
    return writeOnly([this](int leng) { return writeSaveConfig(leng); });
}

bool MivoSDK::KV_VC_Factory_Reset() {
    // The reset must not be lost to a busy writer, so it waits for the lock as long as it takes.
    try {
        // The length is read inside the lambda, not before the call, so a change of frame length
        // made while this call waits for the lock is still picked up.
        return link().engine.writeLockedWaiting(
            [this] { return writeFactoryReset(static_cast<int>(uartDataleng_cur())); });
    } catch (...) {
        // Whatever is thrown while getting the link, taking the lock or writing ends here, so
        // callers have only the bool to check.
        return false;
    }
}

bool MivoSDK::KV_VC_System_Reboot() {
    return writeOnly([this](int leng) { return writeSystemReboot(leng); });
}

bool MivoSDK::KV_VC_UART_Config(uint8_t baudRate) {
    // Only the box changes rate; the host port stays as it is until the application reopens.
    return writeOnly([&](int leng) { return writeUartBaudRate(baudRate, leng); });
}

bool MivoSDK::KV_VC_UART5_Config(uint8_t baudRate) {
    // The lambda holds the baudRate parameter by reference, so it must run before this method
    // returns and must not be stored for later. The same goes for the other operations that
    // capture with [&].
    return requestAck([&](int leng) { return writeUbxUart5BaudRate(baudRate, leng); });
}

bool MivoSDK::KV_VC_Auto_Request(uint8_t port, uint8_t mode, int periodtime) {
    return requestAck([&](int leng) { return writeAuto_Request(port, mode, periodtime, leng); });
}

bool MivoSDK::KV_VC_Set_NMEA_Flag(uint8_t flag) {
    return requestAck([&](int leng) { return writeSetNMEAFlag(flag, leng); });
}

bool MivoSDK::KV_VC_Set_FB_Flag(uint8_t flag) {
    return requestAck([&](int leng) { return writeFBFlag(flag, leng); });
}

bool MivoSDK::KV_VC_Clear_FB_Data() {
    return requestAck([this](int leng) { return writeClearFBData(leng); });
}

bool MivoSDK::KV_VC_Get_FB_Flag(FB_status_t& FbData) {
    // The answer comes through the FB queue, and the caller's FbData is handed straight to the
    // helper as the place to put it.
    return requestAnswer([this](int leng) { return writeGetFBData(leng); }, impl_->GetFBDataQueue,
                         FbData);
}

bool MivoSDK::KV_VC_Get_Setting_Info(setting_info_t& setInfoData) {
    // A local record takes the answer, so the caller's setInfoData keeps its old contents when the
    // request fails.
    setting_info_t info;
    if (!requestAnswer([this](int leng) { return writeGetsettingInfo(leng); },
                       impl_->SettingInfoQueue, info))
        return false;
    // Reached only with an answer in hand. The frame length is then worked out from this same
    // record, so a failed read changes neither the caller's data nor the length.
    setInfoData = info;
    // The box is the authority on its J1708 mode; the bus-mode state is left alone.
    setFrameLength(static_cast<uint8_t>(settings::frameLengthFor(info)));
    return true;
}

bool MivoSDK::KV_VC_Read_SKU(SKU_t& skudata) {
    // No other state depends on the SKU, so it needs no local copy like the one in
    // KV_VC_Get_Setting_Info.
    return requestAnswer([this](int leng) { return writeGetSkuData(leng); }, impl_->GetSkuQueue,
                         skudata);
}

}  // namespace KorvelMivoSDK
