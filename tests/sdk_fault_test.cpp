// The class library when the box goes away mid-stream, comes back on another terminal, or
// sends long garbage: calls fail instead of hanging, nothing is left running or open, and
// frames after the garbage are decoded.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "support/Eventually.h"
#include "support/ProcessCounters.h"
#include "support/PtyPeer.h"
#include "support/Streamer.h"
#include "support/WireBytes.h"

namespace {

using namespace KorvelMivoSDK;
using mivo::test::Bytes;
using mivo::test::concat;
using mivo::test::eventually;
using mivo::test::frame;
using mivo::test::PtyPeer;
using mivo::test::Streamer;

// Raw CAN answer number `n` (its first data byte), identifier 0x123 on port 0.
Bytes canAnswer(uint8_t n) {
    return frame(0x81, {0, 0, 0, 0x01, 0x23, 0, 0, 8, n});
}

void drainCan(MivoSDK& sdk) {
    can_message_t m;
    while (sdk.KV_VC_CAN_Read(m)) {
    }
}

// Opens `sdk` on `peer`, streams until frames arrive, then pulls the plug with the engine in
// the middle of a frame.
void streamThenUnplug(MivoSDK& sdk, PtyPeer& peer) {
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    EXPECT_FALSE(sdk.KV_VC_IsPortLost());
    Streamer box(peer, mivo::test::numberedCanAnswers(200));
    ASSERT_TRUE(eventually([&] { return sdk.KV_VC_CAN_Read_Count() > 500; }));
    box.stop();
    peer.unplug();
}

can_message_t canMessage(uint32_t id) {
    can_message_t m;
    m.id = id;
    m.dlc = 2;
    m.data = {0xDE, 0xAD};
    return m;
}

// Every kind of call that talks to the box: sending only, waiting for an acknowledgement,
// waiting for an answer.
std::vector<std::pair<const char*, std::function<bool()>>> boxCalls(MivoSDK& sdk) {
    return {
        {"CAN write", [&sdk] { return sdk.KV_VC_CAN_Write(canMessage(0x123)); }},
        {"J1939 write", [&sdk] { return sdk.KV_VC_J1939_Write(J1939_message_t{}); }},
        {"OBD-II write", [&sdk] { return sdk.KV_VC_OBD2_Write(0x7DF, OBD2_message_t{}); }},
        {"J1708 write",
         [&sdk] {
             J1708_message_t m;
             m.dlc = 2;
             return sdk.KV_VC_J1708_Write(m);
         }},
        {"sensor request", [&sdk] { return sdk.KV_VC_GetACCData(); }},
        {"bus mode", [&sdk] { return sdk.KV_VC_ModeActive(0, 1); }},
        {"CAN config", [&sdk] { return sdk.KV_VC_CAN_Config(can_config_t{}); }},
        {"firmware version",
         [&sdk] {
             fw_ver_t v;
             return sdk.KV_VC_GetFWVer(v);
         }},
        {"settings",
         [&sdk] {
             setting_info_t s;
             return sdk.KV_VC_Get_Setting_Info(s);
         }},
    };
}

// Needs a second: the idle CPU time is taken over one.
TEST(SdkFault, UnplugMidStreamFailsEveryCallAndLeavesNothingBehind) {
    const int fds = mivo::test::openDescriptors();
    const int threads = mivo::test::threadsBaseline();
    {
        auto peer = std::make_unique<PtyPeer>();
        MivoSDK sdk;
        sdk.KV_VC_Init();
        streamThenUnplug(sdk, *peer);
        peer.reset();

        // The port may take a moment to notice; after that every call fails.
        ASSERT_TRUE(eventually([&] { return sdk.KV_VC_IsPortLost(); }));
        for (const auto& [name, call] : boxCalls(sdk))
            EXPECT_FALSE(call()) << name;
        // Nothing keeps running on a port that is gone.
        EXPECT_LT(mivo::test::cpuWhileIdle(std::chrono::seconds(1)), 0.2);

        EXPECT_TRUE(sdk.KV_VC_ClosePort());
        EXPECT_FALSE(sdk.KV_VC_IsPortLost());
        EXPECT_TRUE(sdk.KV_VC_DeInit());
    }
    EXPECT_EQ(mivo::test::openDescriptors(), fds);
    EXPECT_TRUE(eventually([&] { return mivo::test::threads() == threads; }))
        << mivo::test::threads() << " threads, " << threads << " before";
}

// After an unplug and a close the object works again on the box's new terminal.
TEST(SdkFault, ReopensAfterUnplug) {
    MivoSDK sdk;
    sdk.KV_VC_Init();
    {
        PtyPeer gone;
        streamThenUnplug(sdk, gone);
    }
    EXPECT_TRUE(sdk.KV_VC_ClosePort());
    PtyPeer back;
    ASSERT_TRUE(sdk.KV_VC_OpenPort(back.path(), 921600));
    EXPECT_FALSE(sdk.KV_VC_IsPortLost());
    drainCan(sdk);
    ASSERT_TRUE(back.send(canAnswer(0x42)));
    ASSERT_TRUE(eventually([&] { return sdk.KV_VC_CAN_Read_Count() > 0; }));
    can_message_t m;
    ASSERT_TRUE(sdk.KV_VC_CAN_Read(m));
    EXPECT_EQ(m.data[0], 0x42);
    ASSERT_TRUE(sdk.KV_VC_CAN_Write(canMessage(0x321)));
    EXPECT_EQ(back.receive(21), frame(0x01, {0, 0, 0, 0x03, 0x21, 0, 0, 2, 0xDE, 0xAD}));
    EXPECT_TRUE(sdk.KV_VC_ClosePort());
}

TEST(SdkFault, AFrameHalfReceivedAtCloseDoesNotSwallowTheFirstAfterReopen) {
    MivoSDK sdk;
    sdk.KV_VC_Init();
    {
        PtyPeer first;
        ASSERT_TRUE(sdk.KV_VC_OpenPort(first.path(), 921600));
        ASSERT_TRUE(first.send(Bytes{0x10, 0x02, 0x81, 0x00, 0x00, 0x00, 0x01}));
        // Nothing to wait on: the bytes make no frame, so give the receive thread time.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(sdk.KV_VC_ClosePort());
    }
    PtyPeer back;
    ASSERT_TRUE(sdk.KV_VC_OpenPort(back.path(), 921600));
    ASSERT_TRUE(back.send(canAnswer(0x42)));
    EXPECT_TRUE(eventually([&] { return sdk.KV_VC_CAN_Read_Count() == 1; }));
}

class SdkGarbage : public ::testing::Test {
  protected:
    void SetUp() override {
        sdk.KV_VC_Init();
        ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    }

    // Sends `lead`, then 200 numbered raw CAN answers; all 200 must come out, in order.
    void expectFramesAfter(const Bytes& lead) {
        ASSERT_TRUE(peer.send(lead));
        ASSERT_TRUE(peer.send(mivo::test::numberedCanAnswers(200)));
        ASSERT_TRUE(
            eventually([&] { return sdk.KV_VC_CAN_Read_Count() >= 200; }, std::chrono::seconds(5)))
            << sdk.KV_VC_CAN_Read_Count() << " decoded";
        can_message_t m;
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(sdk.KV_VC_CAN_Read(m));
            EXPECT_EQ(m.data[0], i);
        }
        EXPECT_FALSE(sdk.KV_VC_CAN_Read(m));
    }

    PtyPeer peer;
    MivoSDK sdk;
};

TEST_F(SdkGarbage, FramesAfterAMegabyteOfGarbageAreDecoded) {
    expectFramesAfter(concat({mivo::test::noise(1 << 20), Bytes(27, 0x55)}));
}

// Garbage that ends inside what looks like a frame's start: the receiver must find the next
// real frame by itself.
TEST_F(SdkGarbage, FramesRightAfterAHalfFrameAreDecoded) {
    expectFramesAfter(concat({mivo::test::noise(1 << 20), Bytes{0x10, 0x02, 0x81, 0x00}}));
}

}  // namespace
