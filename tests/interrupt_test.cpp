// Ctrl-C and SIGTERM while an InterruptFlag lives: every kind of waiter wakes at once, the
// process goes on, the interrupted code keeps its errno, and the process's own handling comes
// back when the last flag ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "box/Interrupt.h"

namespace {

using mivo::cli::InterruptFlag;
using Clock = InterruptFlag::Clock;
using namespace std::chrono_literals;

bool blockedHere(int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

TEST(Interrupt, SignalWakesEveryWaiterAndTheProcessGoesOn) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    {
        InterruptFlag flag(fd);
        EXPECT_FALSE(flag.raised());
        EXPECT_FALSE(flag.waitUntil(Clock::now() + 20ms));  // nothing came: the time ends it
        std::atomic<int> woken{0};
        flag.onRaise([&woken] { ++woken; });
        // From another thread, to the process, as a terminal's Ctrl-C or kill sends it.
        std::thread sender([] {
            std::this_thread::sleep_for(50ms);
            ::kill(::getpid(), SIGTERM);
        });
        const auto start = Clock::now();
        EXPECT_TRUE(flag.waitUntil(start + 10s));
        EXPECT_LT(Clock::now() - start, 5s);
        sender.join();
        EXPECT_TRUE(flag.raised());
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1);  // the caller's eventfd was counted up
        for (int i = 0; i < 500 && woken == 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_GE(woken.load(), 1);
        int late = 0;
        flag.onRaise([&late] { ++late; });  // after the signal: called at once
        EXPECT_EQ(late, 1);
        flag.wait();  // returns at once too
    }
    ::close(fd);
}

TEST(Interrupt, HandlerKeepsErrno) {
    InterruptFlag flag(999);  // a descriptor that is not open: the handler's write fails
    int seen = 0;
    std::thread interrupted([&seen] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        errno = EDOM;
        ::raise(SIGINT);  // the handler runs on this thread before raise returns
        seen = errno;
    });
    interrupted.join();
    EXPECT_EQ(seen, EDOM);
    EXPECT_TRUE(flag.raised());
}

void own(int) {}

TEST(Interrupt, NestedFlagsShareTheSignalAndTheLastPutsTheProcessBack) {
    struct sigaction mine {};
    mine.sa_handler = own;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mine, nullptr), 0);
    ASSERT_FALSE(blockedHere(SIGINT));
    {
        InterruptFlag outer;
        EXPECT_TRUE(blockedHere(SIGINT));  // left to the flag's thread
        {
            InterruptFlag inner;
            ::kill(::getpid(), SIGINT);
            EXPECT_TRUE(inner.waitUntil(Clock::now() + 10s));
        }
        EXPECT_TRUE(outer.raised());  // the inner flag's end leaves the outer raised
        EXPECT_TRUE(blockedHere(SIGINT));
    }
    EXPECT_FALSE(blockedHere(SIGINT));
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &own);
    InterruptFlag again;  // a new flag starts unraised
    EXPECT_FALSE(again.raised());
}

}  // namespace
