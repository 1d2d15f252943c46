// Waits for a moment on the steady clock that Ctrl-C cuts short at once: the pace of periodic
// sends and of log replays.
#pragma once

#include <chrono>

#include "log/CanLog.h"

namespace mivo::cli {

class PacedWait {
  public:
    using Clock = std::chrono::steady_clock;

    // Takes over Ctrl-C (and SIGTERM) while it lives, as an InterruptFlag does.
    PacedWait();
    ~PacedWait();
    PacedWait(const PacedWait&) = delete;
    PacedWait& operator=(const PacedWait&) = delete;

    // Sleeps until `due`; false when Ctrl-C came (before or during the wait).
    bool until(Clock::time_point due);
    bool interrupted() const { return flag_.raised(); }

  private:
    int fd_;
    InterruptFlag flag_;
};

}  // namespace mivo::cli
