// A box that stops reading: writes give up after the port's stall limit, and closing,
// initialising again, destroying and creating return within a bound whatever the box does,
// in both libraries. Each case waits out one stall limit (half a second) on purpose.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/serial/SerialPort.h"
#include "native_support.h"
#include "support/PtyPeer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous next to the stall limit and the class library's 500 ms close pause, so that a
// loaded machine does not fail the test; a hang is what it catches.
constexpr auto kBound = 4s;

// Runs `step` and fails when it does not return within kBound. A step that never returns
// cannot be joined, so the test process ends right there instead of hanging the suite.
void returnsInTime(const char* what, const std::function<void()>& step) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([step, done] {
        step();
        done->set_value();
    }).detach();
    if (finished.wait_for(kBound) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within the bound\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
}

// The class library on a box that reads nothing. `owner` opened the process's port; `user`
// writes through it until the pty's buffers are full and one write gives up, and then leaves
// one more write waiting for room while the test acts on `owner`.
class ClassLibraryStalled : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(user.KV_VC_Init());
        owner = std::make_unique<KorvelMivoSDK::MivoSDK>();
        ASSERT_TRUE(owner->KV_VC_Init());
        ASSERT_TRUE(owner->KV_VC_OpenPort(peer.path(), 921600));
        returnsInTime("filling the port", [this] {
            while (user.KV_VC_CAN_Write(message())) {
            }
        });
        waiting = std::thread([this] { lastWrite = user.KV_VC_CAN_Write(message()); });
    }
    void TearDown() override {
        if (waiting.joinable()) waiting.join();
        EXPECT_FALSE(lastWrite);
    }
    static KorvelMivoSDK::can_message_t message() {
        KorvelMivoSDK::can_message_t m;
        m.dlc = 8;
        return m;
    }

    mivo::test::PtyPeer peer;
    KorvelMivoSDK::MivoSDK user;
    std::unique_ptr<KorvelMivoSDK::MivoSDK> owner;
    std::thread waiting;
    std::atomic<bool> lastWrite{true};
};

TEST_F(ClassLibraryStalled, ClosePortReturns) {
    returnsInTime("KV_VC_ClosePort", [this] { EXPECT_TRUE(owner->KV_VC_ClosePort()); });
}

TEST_F(ClassLibraryStalled, InitAgainReturns) {
    returnsInTime("KV_VC_Init", [this] { EXPECT_TRUE(owner->KV_VC_Init()); });
}

TEST_F(ClassLibraryStalled, DestructionReturns) {
    returnsInTime("destroying MivoSDK", [this] { owner.reset(); });
}

// The native library open on a box that reads nothing, with far more queued than the pty takes,
// so that its transmit thread is left waiting for room.
class NativeLibraryStalled : public mivo::native_test::OpenHandle {
  protected:
    void SetUp() override {
        OpenHandle::SetUp();
        const can_message_t m = mivo::native_test::canMessage(0x123);
        for (int i = 0; i < 20000; ++i)
            ASSERT_TRUE(KV_VC_CAN_Write(h, m));
        // The transmit thread has begun writing; the pty is full a moment later.
        ASSERT_TRUE(mivo::native_test::eventually([this] {
            pollfd p{peer.masterFd(), POLLIN, 0};
            return ::poll(&p, 1, 0) > 0;
        }));
    }
};

TEST_F(NativeLibraryStalled, DeInitReturns) {
    returnsInTime("KV_VC_DeInit", [this] { EXPECT_TRUE(KV_VC_DeInit(h)); });
}

TEST_F(NativeLibraryStalled, DisposeReturns) {
    returnsInTime("DisposeKVSDKClass", [this] { DisposeKVSDKClass(std::exchange(h, nullptr)); });
}

TEST_F(NativeLibraryStalled, SecondHandleReturns) {
    MivoSDK_B* second = nullptr;
    returnsInTime("CreateKVSDKClass", [&] { second = CreateKVSDKClass(); });
    ASSERT_NE(second, nullptr);
    returnsInTime("DisposeKVSDKClass of the first",
                  [this] { DisposeKVSDKClass(std::exchange(h, nullptr)); });
    DisposeKVSDKClass(second);
}

// The port itself: a write to a box that reads nothing fails once the stall limit passes, and a
// close ends a write that is waiting at once.
TEST(PortStall, WriteGivesUpAfterTheStallLimitAndCloseEndsAWaitingOne) {
    mivo::test::PtyPeer peer;
    auto port = std::make_shared<mivo::serial::SerialPort>();
    ASSERT_TRUE(port->open(peer.path(), 921600));
    const std::vector<uint8_t> block(4096, 0x55);
    returnsInTime("a stalled write", [&] {
        while (port->write(block.data(), block.size())) {
        }
    });
    EXPECT_TRUE(port->isOpen());
    EXPECT_FALSE(port->lost());  // a stall is not a lost port

    port->setWriteStall(std::chrono::minutes(1));
    std::promise<bool> result;
    std::future<bool> written = result.get_future();
    std::thread writer([&] { result.set_value(port->write(block.data(), block.size())); });
    EXPECT_EQ(written.wait_for(100ms), std::future_status::timeout);  // it waits for room
    returnsInTime("close during a write", [&] { port->close(); });
    EXPECT_EQ(written.wait_for(kBound), std::future_status::ready);
    writer.join();
    EXPECT_FALSE(written.get());
}

}  // namespace
