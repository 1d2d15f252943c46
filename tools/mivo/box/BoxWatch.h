// The lost-box watch of the commands that outlive their box (the web console, the MQTT bridge):
// it sees the port go away and closes it; while the box is away it tries the real port once a
// period (a simulated box never comes back) and, when a box answers there, tells whether it is
// the same box as before (BoxIdentity: SKU and firmware) or another.
//
// It never waits: the caller sleeps until the library announces a loss (PortEvent: call
// announce()) or until due(), then calls look() with the commands to the box held off.
#pragma once

#include <atomic>
#include <chrono>

#include "box/BoxIdentity.h"
#include "box/Connection.h"

namespace mivo::cli {

class BoxWatch {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kReopenEvery = std::chrono::seconds(1);

    enum class Change {
        None,     // nothing new
        Lost,     // the port went away; it is closed now
        Back,     // the same box answers again on the reopened port
        Another,  // another box answers on the reopened port; previous() was the one before
    };

    // Asks the box open on `link` who it is (two requests).
    explicit BoxWatch(Connection& link);

    // The library announced a loss, or the callbacks were registered again: the next look()
    // asks whether the port is still there. Any thread may call it.
    void announce() { announced_ = true; }
    bool announced() const { return announced_; }

    // With the box there: after an announcement, whether its port was lost. With the box away,
    // from due() on: opens the port again at the baud rate it had; a box that answers there is
    // Back or Another (register the callbacks again: the open dropped them), else the port is
    // closed again and tried after another period.
    Change look();
    bool away() const { return away_; }
    // While away, when look() next tries the port.
    Clock::time_point due() const { return due_; }
    // A box came back but could not be set up again: closes the port and tries again later.
    void setUpFailed();

    // The box now (after Another, the new one), and the one before it.
    const BoxIdentity& identity() const { return identity_; }
    const BoxIdentity& previous() const { return previous_; }

  private:
    Connection& link_;
    BoxIdentity identity_;
    BoxIdentity previous_;
    std::atomic<bool> announced_{true};  // a loss before any callback raised nothing: look once
    bool away_ = false;
    Clock::time_point due_{};
};

}  // namespace mivo::cli
