// Requests through both libraries against a box on a pseudo-terminal: many callers at once,
// why a failed call failed, and opening again after the port was lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/BothLibraries.h"
#include "support/Eventually.h"
#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace {

using mivo::test::Bytes;
using mivo::test::frame;
using mivo::test::LibraryFactory;

class RequestCycle : public ::testing::TestWithParam<LibraryFactory> {};

// A box that answers every 21-byte request with `answer` until told to stop. It gathers the
// requests that come within a few milliseconds and answers them together, in one write.
class AnsweringBox {
  public:
    AnsweringBox(const mivo::test::PtyPeer& peer, Bytes answer)
        : thread_([this, &peer, answer] {
              while (!stop_.load()) {
                  const Bytes requests = peer.receive(21 * 64, std::chrono::milliseconds(20));
                  Bytes answers;
                  for (std::size_t i = 0; i + 21 <= requests.size(); i += 21)
                      answers.insert(answers.end(), answer.begin(), answer.end());
                  if (!answers.empty()) peer.send(answers);
              }
          }) {}
    ~AnsweringBox() {
        stop_.store(true);
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every request the box answers within the deadline gets its answer, however many callers ask
// at once: the answers are not dropped while more requests wait than an answer queue holds.
TEST_P(RequestCycle, EveryAnsweredRequestOfManyCallersSucceeds) {
    mivo::test::PtyPeer peer;
    auto lib = GetParam()();
    ASSERT_TRUE(lib->open(peer.path()));
    const AnsweringBox box(peer, frame(0xA1, {1, 2, 3, 26, 1}));
    constexpr int kThreads = 8;
    constexpr int kCalls = 25;
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                if (!lib->getVersion()) ++failed;
            }
        });
    }
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(failed.load(), 0) << "of " << kThreads * kCalls << " calls";
}

// Each way a call can fail leaves its own reason.
TEST_P(RequestCycle, TheLastErrorSaysWhyACallFailed) {
    mivo::test::PtyPeer peer;
    auto lib = GetParam()();
    ASSERT_TRUE(lib->open(peer.path()));

    EXPECT_FALSE(lib->getVersion());  // a silent box
    EXPECT_NE(lib->lastError().find("no answer from the box within"), std::string::npos)
        << lib->lastError();

    {
        const AnsweringBox box(peer, frame(0xA0, {0x01}));
        EXPECT_FALSE(lib->canConfig());
        EXPECT_NE(lib->lastError().find("refused the command (status 0x01)"), std::string::npos)
            << lib->lastError();
    }

    lib->close();
    EXPECT_FALSE(lib->canWrite(1));
    EXPECT_EQ(lib->lastError(), "no port is open");
    EXPECT_FALSE(lib->getVersion());
    EXPECT_EQ(lib->lastError(), "no port is open");
}

// After an unplug, the port the box comes back on opens without a close first.
TEST_P(RequestCycle, ALostPortGivesWayToTheNextOpen) {
    auto lib = GetParam()();
    {
        mivo::test::PtyPeer gone;
        ASSERT_TRUE(lib->open(gone.path()));
        gone.unplug();
        ASSERT_TRUE(mivo::test::eventually([&] { return lib->isPortLost(); }));
        EXPECT_FALSE(lib->canWrite(1));
        EXPECT_NE(lib->lastError().find("went away"), std::string::npos) << lib->lastError();
    }
    mivo::test::PtyPeer back;
    ASSERT_TRUE(lib->open(back.path())) << lib->lastError();
    EXPECT_EQ(lib->lastError(), "");
    EXPECT_FALSE(lib->isPortLost());
    ASSERT_TRUE(lib->canWrite(7));
    EXPECT_EQ(back.receive(21).at(11), 7);
}

INSTANTIATE_TEST_SUITE_P(BothLibraries, RequestCycle,
                         ::testing::ValuesIn(mivo::test::bothLibraries()), mivo::test::libraryName);

}  // namespace
