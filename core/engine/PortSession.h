// One engine's hold on the serial port object of its library. There is one port object per
// library and process, in a Slot the library keeps and every engine of that library shares:
// an initialisation puts a new one in place (closing the old one, whose engine then hears
// nothing more), an open uses the one in place (making one when there is none). Each engine
// remembers the port it opened, so that once another engine has taken the port object over,
// this one's writes fail instead of going out on the other's line, and it can open again once
// the other has closed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/serial/SerialPort.h"

namespace mivo::engine {

class PortSession {
  public:
    // `attach` registers this engine's handlers on a port object it is about to open.
    using Attach = std::function<void(serial::SerialPort&)>;
    // The port object of one library, shared by its engines.
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<serial::SerialPort> port;
    };
    PortSession(Slot& slot, Attach attach);
    // For an engine built in steps; before any open.
    void setAttach(Attach attach) { attach_ = std::move(attach); }
    ~PortSession() = default;
    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;

    // Puts a new, closed port object in place for this engine and closes the one it replaces.
    void replace();
    // Opens `name` at `baudRate` on the port object in place. A port object another engine
    // holds open is in the way (the error names its port); one whose device went away is
    // closed first. False with `error` set on failure.
    bool open(const std::string& name, int baudRate, serial::OpenError& error);
    // Closes the port this engine opened if it still holds it; true when one was open.
    bool close();

    // Whether the port this engine opened is open and still its own.
    enum class State { NotOpen, Open, Lost, TakenOver };
    State state() const;
    // The port this engine opened, while it is open and still its own; otherwise null, with
    // the reason in `why` when given.
    std::shared_ptr<serial::SerialPort> port(std::string* why = nullptr) const;
    // The name of the port this engine last opened ("" before any open).
    std::string name() const;

    // Takes the port object out of the process and closes it; with `onlyMine`, only when it is
    // still the one this engine put in place or opened.
    void release(bool onlyMine);

  private:
    std::shared_ptr<serial::SerialPort> current() const;

    Slot* slot_;
    Attach attach_;
    mutable std::mutex mutex_;
    std::shared_ptr<serial::SerialPort> opened_;  // the last port this engine opened
    std::weak_ptr<serial::SerialPort> mine_;      // the port object this engine put in place
    std::string name_;
};

}  // namespace mivo::engine
