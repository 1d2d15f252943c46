// Ctrl-C (SIGINT) and SIGTERM for every command that runs until told to stop. While an
// InterruptFlag lives, either signal raises its flag instead of ending the process, so that the
// command can stop and close the port, and wakes whoever waits for it: the flag's own
// waitUntil, an eventfd handed in (for loops that wait in poll) and wake-up functions (for
// loops that sleep on a condition variable), which a thread of the flag's own calls.
//
// The two signals are blocked in the thread that makes the flag, and so in every thread it
// starts while the flag lives (the web server, the MQTT client): their calls are not cut
// short, and the flag's thread takes the signal. Make and end a flag on the same thread.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mivo::cli {

class InterruptFlag {
  public:
    using Clock = std::chrono::steady_clock;

    // `wakeFd`: an eventfd that the signal also counts up (-1: none).
    explicit InterruptFlag(int wakeFd = -1);
    ~InterruptFlag();
    InterruptFlag(const InterruptFlag&) = delete;
    InterruptFlag& operator=(const InterruptFlag&) = delete;

    bool raised() const;
    // Calls `wake` on the flag's thread each time the signal comes, and at once when it came
    // already. `wake` must not end the flag.
    void onRaise(std::function<void()> wake);
    // Sleeps until the signal came or `until`; true when it came.
    bool waitUntil(Clock::time_point until);
    // Sleeps until the signal came.
    void wait();

  private:
    void run();

    int fd_ = -1;              // the flag's own eventfd, which the handler counts up
    int slots_[2] = {-1, -1};  // where the handler finds fd_ and the caller's descriptor
    sigset_t oldMask_{};
    std::mutex mutex_;
    std::condition_variable raisedCv_;
    std::vector<std::function<void()>> wakes_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace mivo::cli
