// The SDK object's own operations: initialisation, ports, the searching open, version, bus mode.
#include "KorvelMivoSDK/MivoSDK.h"

#include <atomic>

#include "RequestCycle.h"
#include "core/protocol/BuildVersion.h"
#include "core/protocol/Trace.h"
#include "core/serial/SerialPort.h"

namespace KorvelMivoSDK {
namespace {

// Bus mode and frame length, process-wide.
struct ModeState {
    std::atomic<uint8_t> mod_cur{0};
    std::atomic<uint8_t> mode_pre{0};
    // 21 is the starting length and the one for every mode but J1708, which uses 27; see
    // KV_VC_ModeActive.
    std::atomic<uint8_t> leng_cur{21};
    std::atomic<uint8_t> leng_pre{21};
};

ModeState& modeState() {
    static ModeState state;
    return state;
}

// Run by KV_VC_Init and by the open at a given rate. The state is process-wide, so this resets it
// for every SDK object, not just the caller's.
void resetModeState() {
    ModeState& s = modeState();
    s.mod_cur = 0;
    s.mode_pre = 0;
    s.leng_cur = 21;
    s.leng_pre = 21;
}

// Tried in this order, so a box at 921600 is found first and one at 512000 last. The pause
// precedes each attempt, the first included: a full search spends at least 5 seconds in pauses
// alone.
constexpr int kSearchRates[] = {921600, 115200, 230400, 460800, 512000};
constexpr auto kSearchPause = std::chrono::milliseconds(1000);

}  // namespace

uint8_t MivoSDK::mod_cur() {
    return modeState().mod_cur;
}
uint8_t MivoSDK::mode_pre() {
    return modeState().mode_pre;
}
uint8_t MivoSDK::uartDataleng_cur() {
    return modeState().leng_cur;
}
uint8_t MivoSDK::uartDataleng_pre() {
    return modeState().leng_pre;
}

// Shifts the current length to previous before storing the new one. From 21, setting 27 gives
// previous 21 and current 27; setting 27 again gives 27 and 27.
void MivoSDK::setFrameLength(uint8_t length) {
    ModeState& s = modeState();
    s.leng_pre = s.leng_cur.load();
    s.leng_cur = length;
}

MivoSDK::MivoSDK() {
    mivo::trace("SDK Instructure");
}

MivoSDK::~MivoSDK() = default;

bool MivoSDK::KV_VC_Init() {
    mivo::trace("SDK Ver: " MIVO_VERSION_STRING);
    resetModeState();
    console_initial();
    return true;
}

bool MivoSDK::KV_VC_DeInit() {
    return true;
}

int MivoSDK::KV_VC_GetCommPortCount() {
    return GetPortCount();
}

bool MivoSDK::KV_VC_GetCommPort(int index, std::string& portData) {
    try {
        portData = GetIndexPortNames(index);
    } catch (...) {
    }
    return true;
}

int MivoSDK::KV_VC_OpenPort(const std::string& portName) {
    try {
        impl_->PortstrKeep = portName;
        bool lastOpened = false;  // the last rate tried opened the port, but nothing answered
        for (int rate : kSearchRates) {
            std::this_thread::sleep_for(kSearchPause);
            const bool opened = console_OpenPort(impl_->PortstrKeep, rate);
            lastOpened = opened;
            if (opened) {
                if (impl_->baudSearchProgress_) impl_->baudSearchProgress_(rate);
                fw_ver_t ver;
                if (KV_VC_GetFWVer(ver)) {
                    impl_->baudratekeep = rate;
                    return impl_->baudratekeep;
                }
            } else {
                mivo::trace("open port Error!!!");
            }
            console_ClosePort();
            mivo::trace("close port!!!");
            // No such port, busy, permission, not a serial port: no other rate can help.
            if (!opened && lastOpenErrorFinal()) break;
        }
        if (lastOpened || LastOpenError().empty()) {
            setLastOpenError("no answer from a box on " + impl_->PortstrKeep +
                             " at any supported baud rate");
        }
    } catch (...) {
    }
    impl_->baudratekeep = -1;
    return impl_->baudratekeep;
}

std::string MivoSDK::KV_VC_GetLastError() {
    return LastOpenError();
}

void MivoSDK::KV_VC_SetTraceSink(MIVO_TRACE_SINK_E sink) {
    switch (sink) {
        case MIVO_TRACE_STDERR:
            mivo::setTraceSink(mivo::TraceSink::Stderr);
            break;
        case MIVO_TRACE_NONE:
            mivo::setTraceSink(mivo::TraceSink::None);
            break;
        default:
            mivo::setTraceSink(mivo::TraceSink::Stdout);
            break;
    }
}

void MivoSDK::KV_VC_SetTraceSink(std::function<void(const std::string&)> sink) {
    mivo::setTraceSink(std::move(sink));
}

// Set this before the searching open. The callback runs on the thread doing the search, once for
// each rate at which the port opened, before the box has answered.
void MivoSDK::onBaudSearch(std::function<void(int)> progress) {
    impl_->baudSearchProgress_ = std::move(progress);
}

// Opens at one known rate and sends no version request, so true means the port opened, not that a
// box answered.
bool MivoSDK::KV_VC_OpenPort(const std::string& portName, int baudRate) {
    try {
        resetModeState();
        return console_OpenPort(portName, baudRate);
    } catch (...) {
        return false;
    }
}

bool MivoSDK::KV_VC_Get_Drop_Counters(drop_counters_t& counters) {
    counters = dropCounters();
    return true;
}

bool MivoSDK::KV_VC_IsPortLost() {
    return link().engine.session().state() == mivo::engine::PortSession::State::Lost;
}

bool MivoSDK::KV_VC_ClosePort() {
    try {
        return console_ClosePort();
    } catch (...) {
        return true;
    }
}

// requestAnswer passes the frame length to the writer and takes the reply from versiondataQueue.
bool MivoSDK::KV_VC_GetFWVer(fw_ver_t& verData) {
    return requestAnswer([this](int leng) { return writeGetVersionData(leng); },
                         impl_->versiondataQueue, verData);
}

// Mode and frame length change only after the box acknowledges; a failed request leaves both as
// they were.
bool MivoSDK::KV_VC_ModeActive(uint8_t port, uint8_t mode) {
    if (!requestAck([&](int leng) { return writeModeActive(port, mode, leng); })) return false;
    ModeState& s = modeState();
    s.mode_pre = s.mod_cur.load();
    s.mod_cur = mode;
    setFrameLength(mode == ACT_MOD_J1708 ? 27 : 21);
    return true;
}

bool MivoSDK::KV_VC_SetQueueBuffer(const Queue_buffer_t& queueSize) {
    return setQBuffer(queueSize);
}

bool MivoSDK::KV_VC_GetQueueBuffer(Queue_buffer_t& queueSize) {
    return getQBuffer(queueSize);
}

}  // namespace KorvelMivoSDK
