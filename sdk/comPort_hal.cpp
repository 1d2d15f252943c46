#include "KorvelMivoSDK/comPort_hal.h"
#include "EngineState.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "core/engine/CallError.h"
#include "core/engine/Guard.h"
#include "core/engine/PortSession.h"
#include "core/protocol/Trace.h"
#include "core/serial/SerialPort.h"

namespace KorvelMivoSDK {
namespace {

// One port list per process, shared by every SDK object (the port object is the engine's).
struct ProcessPort {
    // Guards both fields below, so a reader does not pair a new list with an old count.
    std::mutex mutex;
    std::vector<std::string> portList;
    int portListCnt = 0;
};

ProcessPort& shared() {
    static ProcessPort* instance = new ProcessPort;  // outlives static destruction order
    return *instance;
}

void enumerate(ProcessPort& p) {
    // The caller must hold p.mutex. Zeroing the count first means that if listPorts throws,
    // readers see no ports instead of stale names.
    p.portListCnt = 0;
    p.portList = mivo::serial::listPorts();
    p.portListCnt = static_cast<int>(p.portList.size());
}

// Spent on every ClosePort call that does not throw, even with nothing open, and so by the
// destructor too.
constexpr auto kClosePause = std::chrono::milliseconds(500);

// The class library's port object, shared by every SDK object of the process.
mivo::engine::PortSession::Slot& processPort() {
    static auto* slot = new mivo::engine::PortSession::Slot;  // outlives static destruction
    return *slot;
}

}  // namespace

comPort_hal::Link::Link() : engine(kClassLibraryProfile, processPort()) {}

comPort_hal::comPort_hal() : link_(std::make_unique<Link>()) {
    mivo::trace("Com port Instructure");
}

comPort_hal::~comPort_hal() {
    mivo::trace("comPort_hal Distructure");
    ClosePort();
    ProcessPort& p = shared();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.portList.clear();
        p.portListCnt = 0;
    }
    // Whoever put it in place: destroying any SDK object releases the process's port object.
    link_->engine.release(false);
}

std::shared_ptr<mivo::serial::SerialPort> comPort_hal::port() {
    return link_->engine.port();
}

bool comPort_hal::writePort(const uint8_t* data, std::size_t n) {
    return link_->engine.write(data, n);
}

bool comPort_hal::comPort_hal_Init() {
    return mivo::engine::guardedTraced(false, [&] {
        ProcessPort& p = shared();
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            p.portList.clear();
            p.portListCnt = 0;
        }
        link_->engine.replacePort();
        link_->initialised = true;
        std::lock_guard<std::mutex> lock(p.mutex);
        enumerate(p);
        return true;
    });
}

int comPort_hal::GetPortCount() {
    try {
        if (!link_->initialised.load()) return 0;
        ProcessPort& p = shared();
        std::lock_guard<std::mutex> lock(p.mutex);
        enumerate(p);
        return p.portListCnt;
    } catch (...) {
        return 0;
    }
}

std::string comPort_hal::GetIndexPortNames(int index) {
    ProcessPort& p = shared();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Tested separately because the range message below would otherwise read 0..-1. With three
    // ports, indexes 0 to 2 are valid and 3 returns "Error".
    if (p.portListCnt == 0) {
        mivo::trace("GetIndexPortNames: no serial port listed");
        return "Error";
    }
    if (index < 0 || index >= p.portListCnt) {
        mivo::trace("GetIndexPortNames: index " + std::to_string(index) + " outside 0.." +
                    std::to_string(p.portListCnt - 1));
        return "Error";
    }
    return p.portList[static_cast<std::size_t>(index)];
}

bool comPort_hal::OpenPort(const std::string& portName, int baudRate) {
    try {
        if (link_->initialised.load()) return link_->engine.open(portName, baudRate);
        const mivo::serial::OpenError e = mivo::serial::describeOpenFailure(
            mivo::serial::OpenFailure::NoPortObject, portName, baudRate, 0);
        link_->engine.lastError().set(e.text, e.final());
        return false;
    } catch (const std::exception& e) {
        link_->engine.lastError().set(std::string("cannot open ") + portName + ": " + e.what());
        return false;
    } catch (...) {
        return false;
    }
}

std::string comPort_hal::LastOpenError() const {
    return link_->engine.lastError().text();
}

bool comPort_hal::lastOpenErrorFinal() const {
    return link_->engine.lastError().final();
}

void comPort_hal::setLastOpenError(std::string text, bool final) {
    link_->engine.lastError().set(std::move(text), final);
}

bool comPort_hal::ClosePort() {
    try {
        // The pause lets the box settle after a close; with nothing open there is nothing to
        // settle, and a close of a closed port returns at once.
        if (link_->engine.close()) {
            mivo::trace("close port");
            std::this_thread::sleep_for(kClosePause);
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace KorvelMivoSDK
