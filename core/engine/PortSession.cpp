#include "core/engine/PortSession.h"

#include <utility>

#include "core/engine/CallError.h"

namespace mivo::engine {

PortSession::PortSession(Slot& slot, Attach attach) : slot_(&slot), attach_(std::move(attach)) {}

std::shared_ptr<serial::SerialPort> PortSession::current() const {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    return slot_->port;
}

void PortSession::replace() {
    auto next = std::make_shared<serial::SerialPort>();
    std::shared_ptr<serial::SerialPort> old;
    {
        Slot& s = *slot_;
        std::lock_guard<std::mutex> lock(s.mutex);
        old = std::exchange(s.port, next);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mine_ = next;
    }
    // Closed outside the lock: closing joins the old object's receive thread, whose handler
    // may itself look up the port.
    if (old) old->close();
}

bool PortSession::open(const std::string& name, int baudRate, serial::OpenError& error) {
    using serial::OpenFailure;
    std::shared_ptr<serial::SerialPort> sp;
    {
        Slot& s = *slot_;
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.port) s.port = std::make_shared<serial::SerialPort>();
        sp = s.port;
    }
    // A device that went away leaves its port object open; the next open closes it.
    if (sp->isOpen() && sp->lost()) sp->close();
    if (sp->isOpen()) {
        error = serial::describeOpenFailure(OpenFailure::AlreadyOpen, sp->name(), baudRate, 0);
        return false;
    }
    if (attach_) attach_(*sp);
    if (!sp->open(name, baudRate) || !sp->isOpen()) {
        error = sp->openError();
        if (error.text.empty())
            error = serial::describeOpenFailure(OpenFailure::Other, name, baudRate, 0);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = sp;
    name_ = name;
    return true;
}

bool PortSession::close() {
    std::shared_ptr<serial::SerialPort> sp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sp = std::move(opened_);
        opened_.reset();
    }
    if (!sp || sp != current() || !sp->isOpen()) return false;
    sp->close();
    return true;
}

PortSession::State PortSession::state() const {
    std::shared_ptr<serial::SerialPort> sp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sp = opened_;
    }
    if (!sp) return State::NotOpen;
    if (sp != current() || !sp->isOpen()) return State::TakenOver;
    return sp->lost() ? State::Lost : State::Open;
}

std::shared_ptr<serial::SerialPort> PortSession::port(std::string* why) const {
    std::shared_ptr<serial::SerialPort> sp;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sp = opened_;
        name = name_;
    }
    std::string reasonText;
    if (!sp) {
        reasonText = reason::notOpen();
    } else if (sp != current() || !sp->isOpen()) {
        const auto now = current();
        reasonText = reason::takenOver(now && now->isOpen() ? now->name() : std::string());
    } else if (sp->lost()) {
        reasonText = reason::lost(name);
    } else {
        return sp;
    }
    if (why) *why = std::move(reasonText);
    return nullptr;
}

std::string PortSession::name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

void PortSession::release(bool onlyMine) {
    std::shared_ptr<serial::SerialPort> old;
    {
        std::lock_guard<std::mutex> mine(mutex_);
        Slot& s = *slot_;
        std::lock_guard<std::mutex> lock(s.mutex);
        if (onlyMine && s.port != opened_ && s.port != mine_.lock()) return;
        old = std::move(s.port);
        s.port.reset();
    }
    if (old) old->close();
}

}  // namespace mivo::engine
