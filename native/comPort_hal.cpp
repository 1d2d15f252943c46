#include "comPort_hal.h"

#include <utility>

#include "core/engine/Guard.h"
#include "core/protocol/Trace.h"
#include "core/serial/SerialPort.h"

namespace MivoSDK_New {
namespace {

// The native library's port object, shared by every handle of the process.
mivo::engine::PortSession::Slot& processPort() {
    static auto* slot = new mivo::engine::PortSession::Slot;  // outlives static destruction
    return *slot;
}

}  // namespace

comPort_hal::comPort_hal() : engine_(kNativeProfile, processPort()) {
    mivo::trace("Com port Instructure");
}

comPort_hal::~comPort_hal() {
    mivo::trace("comPort_hal Distructure");
    ClosePort();
    engine_.detach();
    // Release the process's port object, unless a later engine has put its own in place.
    engine_.release(true);
}

bool comPort_hal::comPort_hal_Init() {
    return mivo::engine::guardedTraced(false, [&] {
        // Another engine may still have the old object open; this closes it for that engine.
        engine_.replacePort();
        mivo::trace("Create serial port");

        portList.clear();
        portListCnt = 0;
        for (std::string& name : mivo::serial::listPorts()) {
            if (name.size() > kMaxPortName) continue;
            mivo::trace(name);
            portList.push_back(std::move(name));
        }
        portListCnt = static_cast<int>(portList.size());
        mivo::trace(std::to_string(portListCnt));
        return true;
    });
}

int comPort_hal::GetPortCount() const {
    return portListCnt;
}

std::string comPort_hal::GetIndexPortNames(int index) const {
    if (index < 0 || index >= portListCnt) return "Error";
    return portList[static_cast<std::size_t>(index)];
}

bool comPort_hal::OpenPort(const std::string& portName, int baudRate) {
    return mivo::engine::guardedTraced(false, [&] {
        if (engine_.open(portName, baudRate)) return true;
        mivo::trace("OpenPort " + portName + ": " + engine_.lastError().text());
        return false;
    });
}

bool comPort_hal::ClosePort() {
    mivo::engine::guardedTraced(false, [&] { return engine_.close(); });
    return true;
}

std::string comPort_hal::LastOpenError() const {
    return engine_.lastError().text();
}

bool comPort_hal::PortLost() {
    return engine_.session().state() == mivo::engine::PortSession::State::Lost;
}

bool comPort_hal::Push_TxData(uint8_t byte) {
    return engine_.pushByte(byte);
}

bool comPort_hal::Push_TxFrame(const mivo::Frame& frame) {
    return engine_.write(frame);
}

}  // namespace MivoSDK_New
