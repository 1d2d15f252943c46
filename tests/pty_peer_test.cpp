// The tests' stand-in for the box keeps its word under a fuzzer's load: a stream of signals
// (libFuzzer's SIGALRM) and a terminal that takes a large write in pieces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>

#include <atomic>
#include <thread>

#include "support/PtyPeer.h"

namespace {

using mivo::test::PtyPeer;

// The engine's open sets raw mode; here the test does, so that bytes pass as they are.
void makeRaw(const PtyPeer& peer) {
    termios t{};
    ASSERT_EQ(::tcgetattr(peer.slaveFd(), &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(peer.slaveFd(), TCSANOW, &t), 0);
}

std::atomic<int> g_alarms{0};
void onAlarm(int) {
    g_alarms.fetch_add(1, std::memory_order_relaxed);
}

// SIGALRM every 200 µs on this process, without SA_RESTART, so that slow calls end in EINTR.
class AlarmStorm {
  public:
    AlarmStorm() {
        struct sigaction sa {};
        sa.sa_handler = onAlarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &previous_);
        itimerval every{{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~AlarmStorm() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

  private:
    struct sigaction previous_ {};
};

TEST(PtyPeer, WholeWritesAndReadsThroughSignalsAndShortWrites) {
    PtyPeer peer;
    ASSERT_GE(peer.slaveFd(), 0);
    makeRaw(peer);
    // Far more than the terminal holds: the write goes in pieces as the other side reads.
    std::vector<uint8_t> bytes(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> got;
    AlarmStorm storm;
    std::thread reader([&] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the signals go to the writer
        uint8_t buf[4096];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.size() < bytes.size() && std::chrono::steady_clock::now() < until) {
            pollfd p{peer.slaveFd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(peer.slaveFd(), buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
    });
    const bool sent = peer.send(bytes, std::chrono::seconds(20));
    reader.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes, in order";
    EXPECT_GT(g_alarms.load(), 0);

    // And the other way: a read that waits through the signals until its bytes are there.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)!::write(peer.slaveFd(), "abc", 3);
    });
    const std::vector<uint8_t> answer = peer.receive(3);
    writer.join();
    EXPECT_EQ(answer, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(PtyPeer, SendGivesUpWhenNothingIsRead) {
    PtyPeer peer;
    makeRaw(peer);
    const std::vector<uint8_t> bytes(1 << 20, 0x55);  // no one reads: it cannot all fit
    EXPECT_FALSE(peer.send(bytes, std::chrono::milliseconds(200)));
}

}  // namespace
