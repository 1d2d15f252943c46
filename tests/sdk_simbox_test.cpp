// The SDK object against the simulated box on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SimBox.h"
#include "support/PtyPeer.h"
#include "support/SimBoxFixture.h"
#include "support/WireBytes.h"

namespace {

using namespace KorvelMivoSDK;
using namespace std::chrono_literals;

class WithBox : public mivo::test::WithSimBox {
  protected:
    // Length of the last command with `code` the box received.
    int lastLength(uint8_t code) {
        int len = 0;
        for (const auto& c : box.received()) {
            if (c.code() == code) len = c.length;
        }
        return len;
    }
};

TEST_F(WithBox, ReadsTheFirmwareVersion) {
    fw_ver_t v;
    ASSERT_TRUE(sdk.KV_VC_GetFWVer(v));
    EXPECT_EQ(v.valid, 1);
    EXPECT_EQ(v.main, box.options().fwMain);
    EXPECT_EQ(v.revision, box.options().fwRevision);
    EXPECT_EQ(v.week, box.options().fwWeek);
    const auto cmds = box.received();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().length, 21);
    EXPECT_EQ(cmds.back().payload()[2], 0x01);
}

TEST_F(WithBox, ModeChangeSwitchesTheFrameLengthFromTheNextCommand) {
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1708));
    EXPECT_EQ(lastLength(0x11), 21);  // the switching command goes at the old length
    EXPECT_EQ(MivoSDK::mod_cur(), ACT_MOD_J1708);
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 27);
    fw_ver_t v;
    ASSERT_TRUE(sdk.KV_VC_GetFWVer(v));
    EXPECT_EQ(lastLength(0x06), 27);

    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1708_21_BYTES));
    EXPECT_EQ(lastLength(0x11), 27);
    EXPECT_EQ(MivoSDK::mode_pre(), ACT_MOD_J1708);
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 21);
    EXPECT_EQ(MivoSDK::uartDataleng_pre(), 27);

    // An open with a baud rate starts again at 21 bytes.
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1708));
    sdk.KV_VC_ClosePort();
    ASSERT_TRUE(sdk.KV_VC_OpenPort(box.path(), 921600));
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 21);
    EXPECT_EQ(MivoSDK::mod_cur(), 0);
}

TEST_F(WithBox, RefusedModeKeepsTheFrameLength) {
    box.setAckStatus(1);
    EXPECT_FALSE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1708));
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 21);
    EXPECT_EQ(MivoSDK::mod_cur(), 0);
    box.setAckStatus(0);
    EXPECT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1708));
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 27);
}

TEST_F(WithBox, LateAcknowledgementAnswersTheNextRequest) {
    // The box holds back its acknowledgement until the host has given up.
    box.onCommand(0x11, [](mivo::sim::SimBox&, const mivo::sim::Command&) {});
    EXPECT_FALSE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1939));
    box.sendAck(0);
    ASSERT_TRUE(mivo::test::waitUntil([&] { return sdk.GotAckData_count() == 1; }));
    box.onCommand(0x02, [](mivo::sim::SimBox&, const mivo::sim::Command&) {});  // no answer
    can_config_t cfg;
    EXPECT_TRUE(sdk.KV_VC_CAN_Config(cfg));  // takes the late one at once
}

TEST_F(WithBox, OpenEmptiesQueuesAndDropsCallbacks) {
    std::atomic<int> oldCalls{0}, newCalls{0};
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E, int) { return ++oldCalls; });
    mivo::Frame f(0xA1, 21);
    box.send(f);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sdk.GotVersionData_count(), 1);

    sdk.KV_VC_ClosePort();
    EXPECT_EQ(sdk.GotVersionData_count(), 0);
    ASSERT_TRUE(sdk.KV_VC_OpenPort(box.path(), 921600));
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E, int) { return ++newCalls; });
    mivo::Frame can(0x81, 21);
    box.send(can);
    for (int i = 0; i < 100 && newCalls == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(newCalls, 1);
    EXPECT_EQ(oldCalls, 0);
}

TEST_F(WithBox, FrameSplitAtEveryPointIsDecodedOnce) {
    mivo::Frame f(0xA0, 21);
    for (int split = 1; split < 21; ++split) {
        // The threshold of 3 bytes holds back pieces of one or two bytes until more arrive.
        std::vector<uint8_t> bytes(f.data(), f.data() + 21);
        box.sendRaw(std::vector<uint8_t>(bytes.begin(), bytes.begin() + split));
        std::this_thread::sleep_for(5ms);
        box.sendRaw(std::vector<uint8_t>(bytes.begin() + split, bytes.end()));
    }
    for (int i = 0; i < 100 && sdk.GotAckData_count() < 5; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sdk.GotAckData_count(), 5);  // twenty acks, the queue keeps five
}

TEST_F(WithBox, ClosingFromInsideACallbackDoesNotDeadlock) {
    std::atomic<bool> closed{false};
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E, int) {
        sdk.KV_VC_ClosePort();
        closed = true;
        return 0;
    });
    box.send(mivo::Frame(0x81, 21));
    for (int i = 0; i < 300 && !closed; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(closed);
    fw_ver_t v;
    EXPECT_FALSE(sdk.KV_VC_GetFWVer(v));  // closed: fails at its writer, no wait
    ASSERT_TRUE(sdk.KV_VC_OpenPort(box.path(), 921600));
    EXPECT_TRUE(sdk.KV_VC_GetFWVer(v));
}

// Frames that came in the same read as the one whose callback closed the port belong to the
// closed session: none of them is queued or announced.
TEST(CloseFromCallback, NothingOfTheSameReadIsQueuedAfterTheClose) {
    mivo::test::PtyPeer peer;
    MivoSDK sdk;
    ASSERT_TRUE(sdk.KV_VC_Init());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    std::atomic<int> calls{0};
    std::atomic<bool> closed{false};
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E, int) {
        ++calls;
        closed = sdk.KV_VC_ClosePort();
        return 0;
    });
    sdk.pCanErrE->add_CanErrEvent([&](int) { return ++calls; });
    const mivo::test::Bytes can = mivo::test::frame(0x81, {0, 0, 0, 0x01, 0x23, 0, 0, 8});
    const mivo::test::Bytes err = mivo::test::frame(0xB8, {1, 0, 0, 0, 4});
    ASSERT_TRUE(peer.send(mivo::test::concat({can, can, err, can})));
    ASSERT_TRUE(mivo::test::waitUntil([&] { return closed.load(); }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sdk.KV_VC_CAN_Read_Count(), 0);
    EXPECT_EQ(sdk.KV_VC_CAN_Error_Read_Count(), 0);
}

TEST_F(WithBox, LostPortFailsWritesWithoutHanging) {
    box.stop();  // the far end of the terminal goes away
    std::this_thread::sleep_for(50ms);
    can_message_t m;
    EXPECT_FALSE(sdk.KV_VC_CAN_Write(m));
    fw_ver_t v;
    EXPECT_FALSE(sdk.KV_VC_GetFWVer(v));
    EXPECT_TRUE(sdk.KV_VC_ClosePort());
}

TEST(SearchingOpen, FindsTheBoxAt230400) {
    mivo::sim::Options o;
    o.baudRate = 230400;
    mivo::sim::SimBox box(o);
    ASSERT_TRUE(box.start());
    MivoSDK sdk;
    sdk.KV_VC_Init();
    std::vector<int> tried;
    sdk.onBaudSearch([&](int rate) { tried.push_back(rate); });
    testing::internal::CaptureStdout();
    const int rate = sdk.KV_VC_OpenPort(box.path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rate, 230400);
    EXPECT_EQ(tried, (std::vector<int>{921600, 115200, 230400}));
    size_t closes = 0;
    for (size_t p = out.find("close port!!!"); p != std::string::npos;
         p = out.find("close port!!!", p + 1)) {
        ++closes;
    }
    EXPECT_EQ(closes, 2u);
    fw_ver_t v;
    EXPECT_TRUE(sdk.KV_VC_GetFWVer(v));  // still open at the rate found
    sdk.KV_VC_ClosePort();
}

TEST(SearchingOpen, MissingPortStopsAtTheFirstRate) {
    MivoSDK sdk;
    sdk.KV_VC_Init();
    testing::internal::CaptureStdout();
    const int rate = sdk.KV_VC_OpenPort("/dev/mivo-no-such-port");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rate, -1);
    size_t errors = 0;
    for (size_t p = out.find("open port Error!!!\nclose port!!!\n"); p != std::string::npos;
         p = out.find("open port Error!!!\nclose port!!!\n", p + 1)) {
        ++errors;
    }
    // No baud rate can make a missing port appear: one attempt, and the reason is kept.
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(sdk.KV_VC_GetLastError(), "no such port: /dev/mivo-no-such-port");
}

TEST(SecondSdkObject, InitialisationTakesOverThePort) {
    mivo::sim::SimBox box;
    ASSERT_TRUE(box.start());
    MivoSDK first;
    first.KV_VC_Init();
    ASSERT_TRUE(first.KV_VC_OpenPort(box.path(), 921600));
    MivoSDK second;
    second.KV_VC_Init();  // closes the first object's port
    mivo::Frame f(0xA0, 21);
    box.send(f);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first.GotAckData_count(), 0);
    fw_ver_t v;
    EXPECT_FALSE(first.KV_VC_GetFWVer(v));
    ASSERT_TRUE(second.KV_VC_OpenPort(box.path(), 921600));
    EXPECT_TRUE(second.KV_VC_GetFWVer(v));
}

}  // namespace
