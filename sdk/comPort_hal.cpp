/*
 * Lists the serial ports and opens, closes and writes to the one port object shared by the whole
 * process. comPort_hal_Init puts a new port object in place and fills the port list; GetPortCount
 * then refreshes that list and GetIndexPortNames reads from it. OpenPort records its outcome for
 * LastOpenError and lastOpenErrorFinal. List and port object are common to all instances, so
 * initialising or destroying one affects the others, while the open error belongs to each
 * instance.
 */
#include "KorvelMivoSDK/comPort_hal.h"
#include "EngineState.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "core/engine/ProcessPort.h"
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

}  // namespace

// Has its own mutex so that one thread can read the error while another is opening. Text and flag
// are written under one lock and so describe the same attempt.
struct comPort_hal::OpenErrorState {
    std::mutex mutex;
    std::string text;
    bool final = false;
};

comPort_hal::comPort_hal() : openError_(std::make_unique<OpenErrorState>()) {
    mivo::trace("Com port Instructure");
}

comPort_hal::~comPort_hal() {
    mivo::trace("comPort_hal Distructure");
    // Must precede the release below, while port() can still reach the object to be closed.
    ClosePort();
    ProcessPort& p = shared();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.portList.clear();
        p.portListCnt = 0;
    }
    // Whoever put it in place: destroying any SDK object releases the process's port object.
    mivo::engine::releaseProcessPort();
}

std::shared_ptr<mivo::serial::SerialPort> comPort_hal::port() {
    return mivo::engine::processPort();
}

bool comPort_hal::writePort(const uint8_t* data, std::size_t n) {
    // The local shared pointer keeps the port object alive through the write even if another
    // thread replaces or releases it.
    auto sp = port();
    return sp && sp->isOpen() && sp->write(data, n);
}

bool comPort_hal::comPort_hal_Init() {
    try {
        ProcessPort& p = shared();
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            p.portList.clear();
            p.portListCnt = 0;
        }
        // Runs without the list lock. A reader arriving in between finds the list already emptied
        // and gets "Error", not a name from before the replacement.
        mivo::engine::replaceProcessPort();
        std::lock_guard<std::mutex> lock(p.mutex);
        enumerate(p);
        return true;
    } catch (const std::exception& e) {
        mivo::trace(e.what());
        return false;
    } catch (...) {
        return false;
    }
}

int comPort_hal::GetPortCount() {
    try {
        if (!port()) return 0;
        ProcessPort& p = shared();
        std::lock_guard<std::mutex> lock(p.mutex);
        // Each call lists the ports afresh, so an index obtained earlier may now name another
        // port. Take the count once, then read the names.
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
    using mivo::serial::OpenFailure;
    try {
        auto sp = port();
        // An open port is left as it is, even if another name or baud rate is asked for; the
        // caller must close it first.
        if (!sp || sp->isOpen()) {
            const auto e = mivo::serial::describeOpenFailure(
                sp ? OpenFailure::AlreadyOpen : OpenFailure::NoPortObject, portName, baudRate, 0);
            setLastOpenError(e.text);
            return false;
        }
        if (sp->open(portName, baudRate) && sp->isOpen()) {
            // Clears the text of an earlier failure once an open succeeds.
            setLastOpenError({});
            return true;
        }
        const auto e = sp->openError();
        setLastOpenError(e.text, e.final());
        return false;
    } catch (const std::exception& e) {
        setLastOpenError(std::string("cannot open ") + portName + ": " + e.what());
        return false;
    } catch (...) {
        return false;
    }
}

std::string comPort_hal::LastOpenError() const {
    std::lock_guard<std::mutex> lock(openError_->mutex);
    return openError_->text;
}

bool comPort_hal::lastOpenErrorFinal() const {
    std::lock_guard<std::mutex> lock(openError_->mutex);
    return openError_->final;
}

void comPort_hal::setLastOpenError(std::string text, bool final) {
    std::lock_guard<std::mutex> lock(openError_->mutex);
    openError_->text = std::move(text);
    openError_->final = final;
}

bool comPort_hal::ClosePort() {
    try {
        auto sp = port();
        if (sp && sp->isOpen()) {
            sp->close();
            mivo::trace("close port");
        }
        // Reached whether or not a port was open, so closing twice is harmless and gives true both
        // times.
        std::this_thread::sleep_for(kClosePause);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace KorvelMivoSDK
