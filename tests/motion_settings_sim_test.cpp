// Motion sensors and device settings through the simulated box.
#include <atomic>
#include <cstdlib>
#include <string>

#include "support/SimSession.h"

namespace {

using namespace KorvelMivoSDK;
using mivo::test::SimSession;
using namespace std::chrono_literals;

int16_t axis(uint8_t high, uint8_t low) {
    // The cast restores the sign after the bytes are joined as an int: 0xFF and 0x9C make 0xFF9C,
    // which becomes -100 and not 65436.
    return static_cast<int16_t>(high << 8 | low);
}

using SensorStream = SimSession;

TEST_F(SensorStream, EachRequestBringsSamplesOfItsSensor) {
    // Atomic because the event handler runs on another thread while this one polls the counters.
    // The third counter catches a sample with an unexpected code.
    std::atomic<int> accEvents{0}, gyroEvents{0}, otherEvents{0};
    sdk.pSensorE->add_SensorEvent([&](int type, int) {
        (type == 0x8A ? accEvents : type == 0x91 ? gyroEvents : otherEvents)++;
        return 0;
    });

    ASSERT_TRUE(sdk.KV_VC_GetACCData());
    // Five samples are awaited in the queue, so the two reads below cannot find it empty.
    ASSERT_TRUE(eventually([&] { return sdk.KV_VC_Sensor_Read_Count() >= 5; }));
    sensor_ctrl_format_t first, s;
    ASSERT_TRUE(sdk.KV_VC_Sensor_Read(first));
    EXPECT_EQ(first.cmd, 0x8A);
    EXPECT_EQ(first.dlc_cfg, 7);
    // The box lies flat: about 1 g on Z, little on X and Y (mg).
    EXPECT_NEAR(axis(first.ctrl5, first.ctrl6), 1000, 100);
    // X and Y can be slightly negative, which only works because axis returns a signed value.
    EXPECT_LT(std::abs(axis(first.ctrl1, first.ctrl2)), 100);
    EXPECT_LT(std::abs(axis(first.ctrl3, first.ctrl4)), 100);
    ASSERT_TRUE(sdk.KV_VC_Sensor_Read(s));
    EXPECT_EQ(s.cmd, 0x8A);
    // ctrl7 counts samples in one byte. The cast lets the comparison hold across the wrap, where
    // 255 is followed by 0.
    EXPECT_EQ(s.ctrl7, static_cast<uint8_t>(first.ctrl7 + 1));  // samples follow one another

    ASSERT_TRUE(sdk.KV_VC_GetGyroData());
    // Waits on the events and not on the queue's size, since accelerometer samples are still
    // queued and would satisfy a size check at once.
    ASSERT_TRUE(eventually([&] { return gyroEvents >= 3; }));
    bool sawGyro = false;
    while (sdk.KV_VC_Sensor_Read(s)) {
        // The queue is shared by both sensors, so accelerometer samples may come before or between
        // the gyroscope ones.
        ASSERT_TRUE(s.cmd == 0x8A || s.cmd == 0x91);
        sawGyro = sawGyro || s.cmd == 0x91;
    }
    EXPECT_TRUE(sawGyro);
    EXPECT_GE(accEvents, 5);
    EXPECT_EQ(otherEvents, 0);
}

using SensorSettings = SimSession;

TEST_F(SensorSettings, GyroscopeThresholdAndDurationReadBackAsSet) {
    sensor_Gyro_format_t ths;
    ths.dlc_cfg = 7;
    ths.dcrm = 1;
    // Each axis is a high and a low byte: 0x012C is 300, 0x0064 is 100 and 0x00C8 is 200. The
    // different values expose a mix-up of axes.
    ths.xx_H = 0x01, ths.xx_L = 0x2C, ths.yy_H = 0x00, ths.yy_L = 0x64, ths.zz_H = 0x00,
    ths.zz_L = 0xC8;
    ASSERT_TRUE(sdk.KV_VC_SetGyroTHS(ths));
    sensor_ctrl_format_t got;
    ASSERT_TRUE(sdk.KV_VC_GetGyroTHS(got));
    EXPECT_EQ(got.cmd, 0x8B);
    EXPECT_EQ(got.dlc_cfg, 7);
    // dcrm comes back in ctrl1, so the axis pairs start at ctrl2. Together they make the seven
    // bytes that dlc_cfg gives.
    EXPECT_EQ(got.ctrl1, 1);
    EXPECT_EQ(axis(got.ctrl2, got.ctrl3), 300);
    EXPECT_EQ(axis(got.ctrl4, got.ctrl5), 100);
    EXPECT_EQ(axis(got.ctrl6, got.ctrl7), 200);

    sensor_GyroDUR_format_t dur;
    // Two data bytes, wait and durData, which return as ctrl1 and ctrl2.
    dur.dlc_cfg = 2, dur.wait = 1, dur.durData = 40;
    ASSERT_TRUE(sdk.KV_VC_SetGyroDUR(dur));
    ASSERT_TRUE(sdk.KV_VC_GetGyroDUR(got));
    EXPECT_EQ(got.cmd, 0x8C);
    EXPECT_EQ(got.ctrl1, 1);
    EXPECT_EQ(got.ctrl2, 40);

    // A refusing box keeps what it had.
    box.setAckStatus(1);
    dur.durData = 99;
    EXPECT_FALSE(sdk.KV_VC_SetGyroDUR(dur));
    // Accepting again before the read, so that only the set above met the refusal.
    box.setAckStatus(0);
    ASSERT_TRUE(sdk.KV_VC_GetGyroDUR(got));
    EXPECT_EQ(got.ctrl2, 40);
}

TEST_F(SensorSettings, AccelerometerInterruptDataReadsBackAsDuration) {
    sensor_ctrl_format_t data;
    data.dlc_cfg = 4, data.ctrl1 = 0x11, data.ctrl2 = 0x22, data.ctrl3 = 0x33, data.ctrl4 = 0x44;
    ASSERT_TRUE(sdk.KV_VC_SetACCINTData(data));
    sensor_ctrl_format_t got;
    // The data set as interrupt data is read back through the duration request, whose answer has
    // the code 0x92.
    ASSERT_TRUE(sdk.KV_VC_GetACCDurData(got));
    EXPECT_EQ(got.cmd, 0x92);
    EXPECT_EQ(got.dlc_cfg, 4);
    EXPECT_EQ(got.ctrl1, 0x11);
    EXPECT_EQ(got.ctrl4, 0x44);

    // These calls are checked for their acknowledgement only; no value is read back.
    EXPECT_TRUE(sdk.KV_VC_ConfigACCINT(data));
    EXPECT_TRUE(sdk.KV_VC_ConfigGyroINT(data));
    EXPECT_TRUE(sdk.KV_VC_ACCCalibration());
    EXPECT_TRUE(sdk.KV_VC_GyroCalibration());
}

TEST_F(SensorSettings, FullScaleAcceptsOnlyTheSensorsRanges) {
    const struct {
        uint8_t scale;
        bool accepted;
    } cases[] = {{4, true}, {3, false}, {16, true}, {0, false}, {8, true}, {32, false}, {2, true}};
    // Accepted and refused scales alternate, so a refused one is compared with a value that
    // differs from it: 3 is refused after 4 was set, and the box must still report 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.scale));
        uint8_t before = 0;
        ASSERT_TRUE(sdk.KV_VC_Get_Acc_FullScale(before));
        EXPECT_EQ(sdk.KV_VC_Set_Acc_FullScale(c.scale), c.accepted);
        uint8_t now = 0;
        ASSERT_TRUE(sdk.KV_VC_Get_Acc_FullScale(now));
        EXPECT_EQ(now, c.accepted ? c.scale : before);
    }
}

using DeviceSettings = SimSession;

TEST_F(DeviceSettings, FlagsSkuAndCodesRoundTrip) {
    EXPECT_TRUE(sdk.KV_VC_Set_NMEA_Flag(0));
    EXPECT_TRUE(sdk.KV_VC_UART5_Config(5));
    EXPECT_TRUE(sdk.KV_VC_Set_FB_Flag(1));
    FB_status_t fb;
    ASSERT_TRUE(sdk.KV_VC_Get_FB_Flag(fb));
    EXPECT_EQ(fb.EnableFlag, 1);
    // Enabling also shows Calibration as 1. Clearing the data below returns that to 0 and leaves
    // the enable flag set.
    EXPECT_EQ(fb.Calibration, 1);
    EXPECT_TRUE(sdk.KV_VC_Clear_FB_Data());
    ASSERT_TRUE(sdk.KV_VC_Get_FB_Flag(fb));
    EXPECT_EQ(fb.EnableFlag, 1);
    EXPECT_EQ(fb.Calibration, 0);

    SKU_t sku;
    ASSERT_TRUE(sdk.KV_VC_Read_SKU(sku));
    // The whole array is compared, with no terminator expected: the text has eight characters, and
    // a trailing zero byte would make the strings differ.
    EXPECT_EQ(std::string(sku.sku.begin(), sku.sku.end()), "MIVO-SIM");

    EXPECT_TRUE(sdk.KV_VC_Auto_Request(1, 2, 500));
    EXPECT_TRUE(sdk.KV_VC_UART_Config(4));  // not answered
    setting_info_t info;
    // The summary is what proves the two settings above took effect: the period 500 and the UART
    // code 4. This matters for the UART call, whose result cannot rest on an answer.
    ASSERT_TRUE(sdk.KV_VC_Get_Setting_Info(info));
    EXPECT_EQ(info.CanToAdr_periodTime, 500);
    EXPECT_EQ(info.uart_baudRate, 4);
    EXPECT_EQ(info.port0_baudRate, CAN_SPEED_500K);
    EXPECT_EQ(info.J1708_retryTimes, 3);

    box.setAckStatus(2);
    EXPECT_FALSE(sdk.KV_VC_Set_NMEA_Flag(1));
}

TEST_F(DeviceSettings, SummaryJ1708ModeFollowsTheBusMode) {
    const struct {
        uint8_t mode;
        uint8_t j1708;
    } cases[] = {{ACT_MOD_J1708_21_BYTES, 8},
                 {ACT_MOD_J1939, 9},
                 {ACT_MOD_J1708, 3},
                 {ACT_MOD_J1708_OFF, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        ASSERT_TRUE(sdk.KV_VC_ModeActive(1, c.mode));
        setting_info_t info;
        ASSERT_TRUE(sdk.KV_VC_Get_Setting_Info(info));
        EXPECT_EQ(info.port1_mode, c.mode);
        EXPECT_EQ(info.J1708_mode, c.j1708);
        // Summary mode 3 goes with 27-byte frames, modes 8 and 9 with 21. The last case follows a
        // mode 3 one, so it also checks that the host goes back from 27 to 21.
        EXPECT_EQ(MivoSDK::uartDataleng_cur(), c.j1708 == 3 ? 27 : 21);
    }
}

TEST_F(DeviceSettings, SettingInfoBringsTheFrameLengthInLineWithTheBox) {
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1708));
    // Reopening starts the host at 21 bytes again while the box stays in J1708 mode 3.
    sdk.KV_VC_ClosePort();
    ASSERT_TRUE(sdk.KV_VC_OpenPort(box.path(), 921600));
    ASSERT_EQ(MivoSDK::uartDataleng_cur(), 21);
    setting_info_t info;
    ASSERT_TRUE(sdk.KV_VC_Get_Setting_Info(info));
    // The request itself still left at 21 bytes, which the box accepts in mode 3. The mode in its
    // answer then moves the host to 27, and later commands use that length.
    EXPECT_EQ(lastLength(0x15), 21);
    EXPECT_EQ(info.J1708_mode, 3);
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 27);

    fw_ver_t v;
    ASSERT_TRUE(sdk.KV_VC_GetFWVer(v));  // the box understands 27-byte commands too
    EXPECT_EQ(lastLength(0x06), 27);
    SKU_t sku;
    ASSERT_TRUE(sdk.KV_VC_Read_SKU(sku));
    EXPECT_EQ(lastLength(0x71), 27);
}

TEST_F(DeviceSettings, RebootGoesSilentThenComesBackWithTheStoredSettings) {
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1708_21_BYTES));
    // The period 250 is set before the save and 999 after it, so the value read after the reboot
    // tells which of them was stored.
    ASSERT_TRUE(sdk.KV_VC_Auto_Request(0, 1, 250));
    ASSERT_TRUE(sdk.KV_VC_Save_Config());
    // Changes after the save are lost at the reboot.
    ASSERT_TRUE(sdk.KV_VC_Auto_Request(0, 1, 999));
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1939));

    ASSERT_TRUE(sdk.KV_VC_System_Reboot());
    fw_ver_t v;
    // This request is lost while the box restarts, and by the next one it is listening again. The
    // modes used here both keep 21-byte frames, so host and box still agree on the length
    // afterwards.
    EXPECT_FALSE(sdk.KV_VC_GetFWVer(v));  // a rebooting box hears nothing
    EXPECT_TRUE(sdk.KV_VC_GetFWVer(v));
    setting_info_t info;
    ASSERT_TRUE(sdk.KV_VC_Get_Setting_Info(info));
    EXPECT_EQ(info.CanToAdr_periodTime, 250);
    EXPECT_EQ(info.port0_mode, ACT_MOD_J1708_21_BYTES);
    EXPECT_EQ(info.J1708_mode, 8);
}

TEST_F(DeviceSettings, FactoryResetRestoresTheDefaults) {
    setting_info_t defaults;
    // The defaults are read from the box before anything is changed, so the test depends on no
    // fixed values.
    ASSERT_TRUE(sdk.KV_VC_Get_Setting_Info(defaults));
    ASSERT_TRUE(sdk.KV_VC_Auto_Request(0, 1, 777));
    ASSERT_TRUE(sdk.KV_VC_UART_Config(6));
    // Saved on purpose: otherwise falling back to the stored settings would look the same as
    // restoring the defaults.
    ASSERT_TRUE(sdk.KV_VC_Save_Config());
    ASSERT_TRUE(sdk.KV_VC_Factory_Reset());
    setting_info_t info;
    ASSERT_TRUE(sdk.KV_VC_Get_Setting_Info(info));
    EXPECT_EQ(info.CanToAdr_periodTime, defaults.CanToAdr_periodTime);
    EXPECT_EQ(info.uart_baudRate, defaults.uart_baudRate);
}

}  // namespace
