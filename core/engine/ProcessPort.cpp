#include "core/engine/ProcessPort.h"

#include <mutex>
#include <utility>

#include "core/serial/SerialPort.h"

namespace mivo::engine {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<serial::SerialPort> port;
};

Slot& slot() {
    static Slot* instance = new Slot;  // outlives static destruction order
    return *instance;
}

}  // namespace

std::shared_ptr<serial::SerialPort> processPort() {
    Slot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.port;
}

std::shared_ptr<serial::SerialPort> replaceProcessPort() {
    auto next = std::make_shared<serial::SerialPort>();
    std::shared_ptr<serial::SerialPort> old;
    {
        Slot& s = slot();
        std::lock_guard<std::mutex> lock(s.mutex);
        old = std::exchange(s.port, next);
    }
    // Closed outside the lock: closing joins the old object's receive thread, whose handler
    // may itself look up the port.
    if (old) old->close();
    return next;
}

void releaseProcessPort(const std::shared_ptr<serial::SerialPort>* onlyIf) {
    std::shared_ptr<serial::SerialPort> old;
    {
        Slot& s = slot();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (onlyIf && s.port != *onlyIf) return;
        old = std::move(s.port);
    }
    if (old) old->close();
}

}  // namespace mivo::engine
