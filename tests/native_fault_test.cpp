// The native library when the box goes away mid-stream, comes back on another terminal, or
// sends long garbage: calls fail instead of hanging, nothing is left running or open, and
// frames after the garbage are decoded.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "native_support.h"
#include "support/ProcessCounters.h"
#include "support/Streamer.h"

namespace {

using namespace mivo::native_test;
using mivo::test::PtyPeer;
using mivo::test::Streamer;

void drainCan(MivoSDK_B* h) {
    can_message_t m;
    uint32_t dw = 0;
    while (KV_VC_CAN_Read(h, &m, &dw)) {
    }
}

// Opens `h` on `peer`, streams until frames arrive, then pulls the plug with the engine in the
// middle of a frame.
void streamThenUnplug(MivoSDK_B* h, PtyPeer& peer) {
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
    EXPECT_FALSE(KV_VC_IsPortLost(h));
    Streamer box(peer, mivo::test::numberedCanAnswers(200));
    ASSERT_TRUE(eventually([&] { return KV_VC_CAN_Read_Count(h) > 500; }));
    box.stop();
    peer.unplug();
}

// Calls that wait for the box's answer.
std::vector<std::pair<const char*, std::function<bool()>>> boxCalls(MivoSDK_B* h) {
    return {
        {"firmware version",
         [h] {
             can_fw_ver_t ver{};
             return KV_VC_GetFWVer(h, &ver);
         }},
        {"bus mode", [h] { return KV_VC_ModeActive(h, 0, 1); }},
    };
}

// Calls that only send.
std::vector<std::pair<const char*, std::function<bool()>>> writeCalls(MivoSDK_B* h) {
    return {
        {"CAN write", [h] { return KV_VC_CAN_Write(h, canMessage(0x123)); }},
        {"J1939 write", [h] { return KV_VC_J1939_Write(h, J1939_message_t{}); }},
        {"OBD-II write", [h] { return KV_VC_OBD2_Write(h, 0x7DF, OBD2_message_t{}); }},
        {"J1708 write",
         [h] {
             J1708_message_t m{};
             m.dlc = 2;
             return KV_VC_J1708_Write(h, m);
         }},
        {"sensor request", [h] { return KV_VC_GetACCData(h); }},
    };
}

// Needs seconds: each request waits out its full second for an answer that cannot come, and
// the idle CPU time is taken over one second.
TEST(NativeFault, UnplugMidStreamFailsRequestsAndLeavesNothingBehind) {
    const int fds = mivo::test::openDescriptors();
    const int threads = mivo::test::threadsBaseline();
    {
        auto peer = std::make_unique<PtyPeer>();
        MivoSDK_B* h = CreateKVSDKClass();
        streamThenUnplug(h, *peer);
        peer.reset();

        EXPECT_TRUE(eventually([&] { return KV_VC_IsPortLost(h); }));
        for (const auto& [name, call] : boxCalls(h))
            EXPECT_FALSE(call()) << name;
        // Nothing keeps running on a port that is gone.
        EXPECT_LT(mivo::test::cpuWhileIdle(std::chrono::seconds(1)), 0.2);

        EXPECT_TRUE(KV_VC_DeInit(h));
        EXPECT_FALSE(KV_VC_IsPortLost(h));
        DisposeKVSDKClass(h);
    }
    EXPECT_EQ(mivo::test::openDescriptors(), fds);
    EXPECT_TRUE(eventually([&] { return mivo::test::threads() == threads; }))
        << mivo::test::threads() << " threads, " << threads << " before";
}

TEST(NativeFault, WritesFailAfterUnplug) {
    PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    streamThenUnplug(h, peer);
    ASSERT_TRUE(eventually([&] { return KV_VC_IsPortLost(h); }));
    for (const auto& [name, call] : writeCalls(h))
        EXPECT_FALSE(call()) << name;
    EXPECT_TRUE(KV_VC_DeInit(h));
    DisposeKVSDKClass(h);
}

// After an unplug and a close the handle works again on the box's new terminal.
TEST(NativeFault, ReopensAfterUnplug) {
    MivoSDK_B* h = CreateKVSDKClass();
    {
        PtyPeer gone;
        streamThenUnplug(h, gone);
    }
    EXPECT_TRUE(KV_VC_DeInit(h));
    PtyPeer back;
    ASSERT_TRUE(KV_VC_Init(h, back.path().c_str(), 921600));
    EXPECT_FALSE(KV_VC_IsPortLost(h));
    drainCan(h);  // the queues outlive a close
    ASSERT_TRUE(back.send(canAnswer(0x42)));
    ASSERT_TRUE(eventually([&] { return KV_VC_CAN_Read_Count(h) > 0; }));
    can_message_t m{};
    uint32_t dw = 0;
    ASSERT_TRUE(KV_VC_CAN_Read(h, &m, &dw));
    EXPECT_EQ(m.data[0], 0x42);
    ASSERT_TRUE(KV_VC_CAN_Write(h, canMessage(0x321, 9)));
    EXPECT_EQ(back.receive(21), canFrame(0x321, 9));
    EXPECT_TRUE(KV_VC_DeInit(h));
    DisposeKVSDKClass(h);
}

TEST(NativeFault, AFrameHalfReceivedAtCloseDoesNotSwallowTheFirstAfterReopen) {
    MivoSDK_B* h = CreateKVSDKClass();
    {
        PtyPeer first;
        ASSERT_TRUE(KV_VC_Init(h, first.path().c_str(), 921600));
        ASSERT_TRUE(first.send(Bytes{0x10, 0x02, 0x81, 0x00, 0x00, 0x00, 0x07}));
        // Nothing to wait on: the bytes make no frame, so give the receive thread time.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(KV_VC_DeInit(h));
    }
    PtyPeer back;
    ASSERT_TRUE(KV_VC_Init(h, back.path().c_str(), 921600));
    drainCan(h);  // the queues outlive a close
    ASSERT_TRUE(back.send(canAnswer(0x42)));
    EXPECT_TRUE(eventually([&] { return KV_VC_CAN_Read_Count(h) == 1; }));
    DisposeKVSDKClass(h);
}

class NativeGarbage : public OpenHandle {
  protected:
    // Sends `lead`, then 200 numbered raw CAN answers; all 200 must come out, in order.
    void expectFramesAfter(const Bytes& lead) {
        drainCan(h);
        ASSERT_TRUE(peer.send(lead));
        ASSERT_TRUE(peer.send(mivo::test::numberedCanAnswers(200)));
        ASSERT_TRUE(
            eventually([&] { return KV_VC_CAN_Read_Count(h) >= 200; }, std::chrono::seconds(5)))
            << KV_VC_CAN_Read_Count(h) << " decoded";
        can_message_t m{};
        uint32_t dw = 0;
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(KV_VC_CAN_Read(h, &m, &dw));
            EXPECT_EQ(m.data[0], i);
        }
        EXPECT_FALSE(KV_VC_CAN_Read(h, &m, &dw));
    }
};

TEST_F(NativeGarbage, FramesAfterAMegabyteOfGarbageAreDecoded) {
    expectFramesAfter(mivo::test::concat({mivo::test::noise(1 << 20), Bytes(27, 0x55)}));
}

// Garbage that ends inside what looks like a frame's start: the receiver must find the next
// real frame by itself.
TEST_F(NativeGarbage, FramesRightAfterAHalfFrameAreDecoded) {
    expectFramesAfter(
        mivo::test::concat({mivo::test::noise(1 << 20), Bytes{0x10, 0x02, 0x81, 0x00}}));
}

}  // namespace
