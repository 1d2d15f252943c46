// Device settings and maintenance: command layouts, the three answer decoders, the write-only
// maintenance commands and their lock, the acknowledged settings, and the frame length that
// follows the box's J1708 mode.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "KorvelMivoSDK/MivoSDK.h"
#include "core/messages/settings/SettingsFrames.h"
#include "core/serial/SerialPort.h"
#include "support/EngineSeam.h"
#include "support/FrameBytes.h"
#include "support/PtyPeer.h"

using namespace KorvelMivoSDK;
using mivo::test::Bytes;
using mivo::test::bytesOf;
using mivo::test::frame;
using mivo::test::payload;

namespace {

// The settings answer of the box documentation: J1708 mode 3, period 500.
Bytes settingsAnswer(uint8_t j1708Mode) {
    // After the 0xB1 code come seven one-byte fields and a two-byte period, high byte first: 0x01
    // 0xF4 is 500. The J1708 mode is the sixth of the seven, and it is the one value a caller can
    // vary here.
    return payload(0xB1, {0x03, 0x02, 0x03, 0x00, 0x02, j1708Mode, 0x05, 0x01, 0xF4});
}

using KorvelMivoSDK::EngineSeam;

// Reaches the port through the seam. The null check lets an SDK without a port report closed
// instead of crashing the test.
struct Sdk : MivoSDK {
    bool portOpen() {
        auto p = EngineSeam::port(*this);
        return p && p->isOpen();
    }
};

class SettingsEngine : public mivo::test::OpenEngine<Sdk> {
  protected:
    // Goes in before the operation under test starts. The operation blocks the test's own thread,
    // so its answer has to be waiting by then.
    void ack(uint8_t status) { answer(payload(0xA0, {status})); }
};

// ---- Pure decoders ------------------------------------------------------------------------------

TEST(SettingsFrames, SettingInfoFieldsAndBigEndianPeriod) {
    const Bytes documented = settingsAnswer(3);
    // The length is given by hand: 17 is what a 21-byte frame carries between its two-byte start
    // and two-byte end, and 23 is the same for a 27-byte frame.
    const auto s = mivo::settings::decodeSettingInfo(mivo::Payload(documented.data(), 17));
    EXPECT_EQ(s.uart_baudRate, 3);
    EXPECT_EQ(s.port0_baudRate, 2);
    EXPECT_EQ(s.port1_baudRate, 3);
    EXPECT_EQ(s.port0_mode, 0);
    EXPECT_EQ(s.port1_mode, 2);
    EXPECT_EQ(s.J1708_mode, 3);
    EXPECT_EQ(s.J1708_retryTimes, 5);
    EXPECT_EQ(s.CanToAdr_periodTime, 500);

    // Distinct bytes in every position catch a shifted or swapped field.
    const Bytes distinct =
        payload(0xB1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x12, 0x34, 0xEE, 0xEE});
    // The two 0xEE bytes lie just past the period. A decoder that started one byte late would give
    // 0x34EE instead of 0x1234.
    const auto d = mivo::settings::decodeSettingInfo(mivo::Payload(distinct.data(), 17));
    const Bytes fields{d.uart_baudRate, d.port0_baudRate, d.port1_baudRate,  d.port0_mode,
                       d.port1_mode,    d.J1708_mode,     d.J1708_retryTimes};
    EXPECT_EQ(fields, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    EXPECT_EQ(d.CanToAdr_periodTime, 0x1234);
}

TEST(SettingsFrames, FbAndSkuTakeOnlyTheirBytes) {
    // Flag and calibration are the two bytes after the code. The 0xEE behind them would turn up in
    // Calibration if the offsets slipped by one.
    const Bytes fb = payload(0xB5, {0x01, 0x00, 0xEE});
    const auto f = mivo::settings::decodeFbStatus(mivo::Payload(fb.data(), 17));
    EXPECT_EQ(f.EnableFlag, 1);
    EXPECT_EQ(f.Calibration, 0);

    // Eight characters follow the code, then 0xEE bytes that must not reach the result, this time
    // in the longer 23-byte payload.
    const Bytes sku =
        payload(0xB6, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0xEE, 0xEE}, 23);
    const auto k = mivo::settings::decodeSku(mivo::Payload(sku.data(), 23));
    EXPECT_EQ(Bytes(k.sku.begin(), k.sku.end()),
              (Bytes{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48}));

    // A short payload reads as zeros past its end instead of beyond the buffer.
    const Bytes shortSku{0xB6, 0x41, 0x42};
    // The view ends after three bytes, so two characters are real and the other six must come out
    // as zero.
    const auto s = mivo::settings::decodeSku(mivo::Payload(shortSku.data(), 3));
    EXPECT_EQ(Bytes(s.sku.begin(), s.sku.end()), (Bytes{0x41, 0x42, 0, 0, 0, 0, 0, 0}));
}

// ---- Writers on the wire ------------------------------------------------------------------------

TEST_F(SettingsEngine, EveryWriterSendsItsLayoutAtBothFrameLengths) {
    // A case holds a label, the call with its frame length, the command code and the bytes
    // expected after it. 70000 is 0x11170, so 0x11 0x70 is sent, and -1 becomes 0xFF 0xFF. Save
    // and factory reset share code 0xFA and differ in the next byte alone, so a mix-up there would
    // save instead of reset.
    const std::vector<mivo::test::WriterCase> cases = {
        {"Auto_Request 500",
         [](console& c, int l) { return c.writeAuto_Request(1, 2, 500, l); },
         0x12,
         {0x01, 0x02, 0x01, 0xF4}},
        // Only the low 16 bits of the period travel.
        {"Auto_Request 70000",
         [](console& c, int l) { return c.writeAuto_Request(1, 2, 70000, l); },
         0x12,
         {0x01, 0x02, 0x11, 0x70}},
        {"Auto_Request -1",
         [](console& c, int l) { return c.writeAuto_Request(0, 0, -1, l); },
         0x12,
         {0x00, 0x00, 0xFF, 0xFF}},
        {"GetsettingInfo",
         [](console& c, int l) { return c.writeGetsettingInfo(l); },
         0x15,
         {0x01}},
        {"UartBaudRate",
         [](console& c, int l) { return c.writeUartBaudRate(5, l); },
         0x20,
         {0x00, 0x05}},
        {"Uart5BaudRate",
         [](console& c, int l) { return c.writeUbxUart5BaudRate(5, l); },
         0x21,
         {0x00, 0x05}},
        {"NMEAFlag", [](console& c, int l) { return c.writeSetNMEAFlag(0x7E, l); }, 0x2A, {0x7E}},
        {"ClearFBData", [](console& c, int l) { return c.writeClearFBData(l); }, 0x6C, {0x00}},
        {"FBFlag", [](console& c, int l) { return c.writeFBFlag(0x81, l); }, 0x6D, {0x81}},
        {"GetFBData", [](console& c, int l) { return c.writeGetFBData(l); }, 0x6E, {0x00}},
        {"GetSkuData", [](console& c, int l) { return c.writeGetSkuData(l); }, 0x71, {0x00}},
        {"SaveConfig", [](console& c, int l) { return c.writeSaveConfig(l); }, 0xFA, {0x01}},
        {"FactoryReset", [](console& c, int l) { return c.writeFactoryReset(l); }, 0xFA, {0x02}},
        {"SystemReboot", [](console& c, int l) { return c.writeSystemReboot(l); }, 0xFE, {0x01}},
    };
    mivo::test::expectWritersAtBothLengths(sdk, peer, cases);
}

// ---- Operations ---------------------------------------------------------------------------------

TEST_F(SettingsEngine, WriteOnlyCommandsTakeNoAnswerAndFreeTheLock) {
    // Spelled out byte by byte rather than through frame(), so the builder is not what is tested.
    auto literal = [](uint8_t code, uint8_t sub) {
        // Bytes 0 and 1 open the frame and 19 and 20 close it. The 17 between are the payload, of
        // which code and sub fill the first two and the rest stay zero.
        Bytes f(21, 0x00);
        f[0] = 0x10;
        f[1] = 0x02;
        f[2] = code;
        f[3] = sub;
        f[19] = 0x10;
        f[20] = 0x03;
        return f;
    };
    struct Case {
        const char* name;
        std::function<bool(MivoSDK&)> op;
        Bytes expected;
    };
    // The baud rate command carries its value in the second byte after the code, which literal()
    // cannot set, so that case goes through frame().
    const Case cases[] = {
        {"Save_Config", [](MivoSDK& s) { return s.KV_VC_Save_Config(); }, literal(0xFA, 0x01)},
        {"Factory_Reset", [](MivoSDK& s) { return s.KV_VC_Factory_Reset(); }, literal(0xFA, 0x02)},
        {"System_Reboot", [](MivoSDK& s) { return s.KV_VC_System_Reboot(); }, literal(0xFE, 0x01)},
        {"UART_Config", [](MivoSDK& s) { return s.KV_VC_UART_Config(5); },
         frame(0x20, {0x00, 0x05}, 21)},
    };
    // An acknowledgement already waiting would be taken by an operation that waits for one.
    ack(0);
    // One acknowledgement serves the whole loop: the count must still be 1 after every command.
    // Reading the 21 bytes each round keeps one command's frame out of the next comparison.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.op(sdk)) << c.name;
        EXPECT_EQ(peer.receive(21), c.expected) << c.name;
        EXPECT_EQ(sdk.GotAckData_count(), 1) << c.name << " must not wait for an answer";
        // Tried without blocking, so a lock left held fails the check instead of hanging it. The
        // guard ends with the iteration, which frees the lock for the next command.
        std::unique_lock<KorvelMivoSDK::WriteLock> lock(EngineSeam::writeLock(sdk),
                                                        std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock()) << c.name << " left the write lock held";
    }
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 21);
    EXPECT_TRUE(sdk.portOpen()) << "reboot and baud change leave the host port open";
}

// The holder thread keeps the write lock through both calls. Save_Config runs while release is
// still false, so it can come back only by giving up. Factory_Reset starts once release is set and
// has to outlast the 800 ms sleep.
TEST_F(SettingsEngine, FactoryResetWaitsForABusyLockWhereOthersGiveUp) {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
        // Declared before lk, so it lives to the end of the thread function and covers the sleep
        // as well.
        std::lock_guard<KorvelMivoSDK::WriteLock> lock(EngineSeam::writeLock(sdk));
        std::unique_lock<std::mutex> lk(m);
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        // From here the thread holds nothing but the write lock, so that is all the reset can be
        // waiting for.
        lk.unlock();
        // Held past the 500 ms that a timed wait would allow.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    });
    {
        std::unique_lock<std::mutex> lk(m);
        // Without this handshake Save_Config could run before the lock is taken and succeed.
        cv.wait(lk, [&] { return held; });
    }
    // Stays an EXPECT: a failed ASSERT would return with the holder still joinable, and destroying
    // such a std::thread terminates the program.
    EXPECT_FALSE(sdk.KV_VC_Save_Config()) << "the bounded wait gives up";
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(sdk.KV_VC_Factory_Reset());
    holder.join();
    Bytes expected = frame(0xFA, {0x02}, 21);
    // A save that had slipped through would come first in the stream, with 0x01 in place of 0x02.
    EXPECT_EQ(peer.receive(21), expected) << "only the reset reached the port";
    peer.drain();
}

TEST_F(SettingsEngine, AcknowledgedSettingsFollowTheStatus) {
    const std::pair<uint8_t, std::function<bool(MivoSDK&)>> ops[] = {
        {0x21, [](MivoSDK& s) { return s.KV_VC_UART5_Config(5); }},
        {0x12, [](MivoSDK& s) { return s.KV_VC_Auto_Request(1, 2, 500); }},
        {0x2A, [](MivoSDK& s) { return s.KV_VC_Set_NMEA_Flag(1); }},
        {0x6D, [](MivoSDK& s) { return s.KV_VC_Set_FB_Flag(1); }},
        {0x6C, [](MivoSDK& s) { return s.KV_VC_Clear_FB_Data(); }},
    };
    for (const auto& [code, op] : ops) {
        for (const auto& [status, accepted] : {std::pair{0, true}, {2, false}}) {
            // Status 0 must make the operation return true and status 2 false. The command goes
            // out in both cases, since the answer is judged after sending.
            ack(static_cast<uint8_t>(status));
            EXPECT_EQ(op(sdk), accepted) << std::hex << int(code) << " status " << status;
            const Bytes sent = peer.receive(21);
            // Must stop the test on a short read, because the code is then looked up at index 2,
            // behind the two start bytes.
            ASSERT_EQ(sent.size(), 21u);
            EXPECT_EQ(sent[2], code);
        }
    }
}

TEST_F(SettingsEngine, SettingInfoSetsFrameLengthFromJ1708ModeOnly) {
    // A bus mode other than J1708, so a change of mod_cur would show.
    ack(0);
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1939));
    // Drops the frame of the mode change, so that the next 21 bytes read are the settings request.
    peer.drain();
    ASSERT_EQ(MivoSDK::mod_cur(), ACT_MOD_J1939);

    answer(settingsAnswer(3));
    setting_info_t info;
    ASSERT_TRUE(sdk.KV_VC_Get_Setting_Info(info));
    EXPECT_EQ(peer.receive(21), frame(0x15, {0x01}, 21)) << "request sent at the old length";
    EXPECT_EQ(info.J1708_mode, 3);
    EXPECT_EQ(info.CanToAdr_periodTime, 500);
    // Mode 3 means 27-byte frames. The old length moves to uartDataleng_pre, and the save below
    // proves that the next command really goes out at 27.
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 27);
    EXPECT_EQ(MivoSDK::uartDataleng_pre(), 21);
    EXPECT_EQ(MivoSDK::mod_cur(), ACT_MOD_J1939);
    ASSERT_TRUE(sdk.KV_VC_Save_Config());
    EXPECT_EQ(peer.receive(27), frame(0xFA, {0x01}, 27));

    // The way back: this request still travels at 27 bytes, and its answer returns the length to
    // 21 for the save that follows.
    answer(settingsAnswer(ACT_MOD_J1708_21_BYTES));
    ASSERT_TRUE(sdk.KV_VC_Get_Setting_Info(info));
    EXPECT_EQ(peer.receive(27), frame(0x15, {0x01}, 27));
    EXPECT_EQ(info.J1708_mode, ACT_MOD_J1708_21_BYTES);
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 21);
    EXPECT_EQ(MivoSDK::uartDataleng_pre(), 27);
    EXPECT_EQ(MivoSDK::mod_cur(), ACT_MOD_J1939);
    ASSERT_TRUE(sdk.KV_VC_Save_Config());
    EXPECT_EQ(peer.receive(21), frame(0xFA, {0x01}, 21));
}

TEST_F(SettingsEngine, FbAndSkuReadsHandOutTheAnswer) {
    answer(payload(0xB5, {0x01, 0x00}));
    FB_status_t fb;
    // Filled with a value the answer does not hold, so the zero expected below proves the field
    // was written and not just left alone.
    fb.Calibration = 0x77;
    ASSERT_TRUE(sdk.KV_VC_Get_FB_Flag(fb));
    EXPECT_EQ(fb.EnableFlag, 1);
    EXPECT_EQ(fb.Calibration, 0);
    EXPECT_EQ(peer.receive(21), frame(0x6E, {0x00}, 21));

    answer(payload(0xB6, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0xEE}));
    SKU_t sku;
    ASSERT_TRUE(sdk.KV_VC_Read_SKU(sku));
    EXPECT_EQ(Bytes(sku.sku.begin(), sku.sku.end()),
              (Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
    EXPECT_EQ(peer.receive(21), frame(0x71, {0x00}, 21));
}

// No port is opened here; the answers are fed straight to the parser. Had an operation looked for
// its answer before checking the port, it would have found one and lowered a count.
TEST(SettingsOps, ClosedPortFailsWithoutTakingWaitingAnswers) {
    MivoSDK sdk;
    sdk.KV_VC_Init();
    const Bytes waiting[] = {payload(0xA0, {0x00}), settingsAnswer(3), payload(0xB5, {1}),
                             payload(0xB6, {1})};
    for (const auto& p : waiting)
        sdk.console_Analysize(p.data(), 17);

    setting_info_t info;
    FB_status_t fb;
    SKU_t sku;
    const std::function<bool()> ops[] = {
        [&] { return sdk.KV_VC_Save_Config(); },
        [&] { return sdk.KV_VC_Factory_Reset(); },
        [&] { return sdk.KV_VC_System_Reboot(); },
        [&] { return sdk.KV_VC_UART_Config(1); },
        [&] { return sdk.KV_VC_UART5_Config(1); },
        [&] { return sdk.KV_VC_Auto_Request(0, 0, 1); },
        [&] { return sdk.KV_VC_Set_NMEA_Flag(1); },
        [&] { return sdk.KV_VC_Set_FB_Flag(1); },
        [&] { return sdk.KV_VC_Clear_FB_Data(); },
        [&] { return sdk.KV_VC_Get_FB_Flag(fb); },
        [&] { return sdk.KV_VC_Get_Setting_Info(info); },
        [&] { return sdk.KV_VC_Read_SKU(sku); },
    };
    for (std::size_t i = 0; i < std::size(ops); ++i)
        EXPECT_FALSE(ops[i]()) << "op " << i;
    EXPECT_EQ(sdk.GotAckData_count(), 1);
    EXPECT_EQ(sdk.GotQSettingInfoData_count(), 1);
    EXPECT_EQ(sdk.GotQFBStatusData_count(), 1);
    EXPECT_EQ(sdk.GotQSkuData_count(), 1);
    // The waiting settings answer has mode 3, so taking it would have moved the length to 27.
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 21);
}

// Waits out the full answer wait once.
TEST_F(SettingsEngine, SettingInfoWithoutAnswerChangesNothing) {
    // Starts from 27 so that a fall back to 21 on failure would show.
    EngineSeam::setFrameLength(27);
    setting_info_t info;
    // A marker that must survive: on failure the caller's struct is left untouched.
    info.J1708_mode = 0x42;
    EXPECT_FALSE(sdk.KV_VC_Get_Setting_Info(info));
    EXPECT_EQ(info.J1708_mode, 0x42);
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 27);
    EXPECT_EQ(MivoSDK::uartDataleng_pre(), 21);
}

}  // namespace
