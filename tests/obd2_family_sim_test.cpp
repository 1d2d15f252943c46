// OBD-II through the simulated box: each converted PID answered with a plausible value whose
// realdata is the conversion of the raw bytes, and the 29-bit addressing.
#include <cmath>
#include <functional>

#include "support/SimBoxFixture.h"

namespace {

using namespace KorvelMivoSDK;
using mivo::test::waitUntil;

class Obd2Sim : public mivo::test::WithSimBox {
  protected:
    void SetUp() override {
        WithSimBox::SetUp();
        ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_OBDII));
    }
    // Sends a service 1 request and takes the first answer (or none within 2 s).
    bool query(uint8_t pid, OBD2_message_t& answer, bool ext = false) {
        OBD2_message_t req;
        req.service = 1;
        req.pid = pid;
        req.mode = ext ? 1 : 0;
        if (!sdk.KV_VC_OBD2_Write(ext ? 0x33F1 : 0x7DF, req)) return false;
        return waitUntil([&] { return sdk.KV_VC_OBD2_Read(answer); }, std::chrono::seconds(2));
    }
};

struct PidCase {
    uint8_t pid;
    int length;
    double low, high;                 // plausible for the running vehicle
    std::function<double(double)> f;  // the raw value's meaning, by J1979 (load: 0.39 per bit)
};

TEST_F(Obd2Sim, ConvertedPidsCarryPlausibleValues) {
    const PidCase cases[] = {
        {0x04, 1, 0, 100, [](double a) { return a * 0.39; }},
        {0x0A, 1, 250, 450, [](double a) { return a * 3; }},
        {0x0C, 2, 600, 2700, [](double v) { return v / 4; }},
        {0x0E, 1, 0, 30, [](double a) { return a / 2 - 64; }},
        {0x0F, 1, 20, 40, [](double a) { return a - 40; }},
        {0x10, 2, 0.5, 40, [](double v) { return v / 100; }},
        {0x2F, 1, 5, 81, [](double a) { return a * 100 / 255; }},
        {0x42, 2, 13, 15, [](double v) { return v / 1000; }},
        {0x05, 1, 55, 135, [](double a) { return a; }},  // coolant: raw, +40 offset not applied
        {0x0D, 1, 0, 100, [](double a) { return a; }},
    };
    for (const PidCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "pid 0x" << std::hex << int(c.pid));
        OBD2_message_t a;
        ASSERT_TRUE(query(c.pid, a));
        EXPECT_EQ(a.pid, c.pid);
        EXPECT_EQ(a.service, 1);
        EXPECT_EQ(a.port, 0);
        EXPECT_EQ(a.id, 0x7E8u);
        EXPECT_EQ(a.mode, 0);
        ASSERT_EQ(a.dlc, c.length);
        const double raw = c.length == 1 ? a.data[0] : a.data[0] * 256.0 + a.data[1];
        const double value = c.f(raw);
        EXPECT_NEAR(a.realdata, value, 1e-3 * std::fmax(1.0, std::fabs(value)));
        EXPECT_GE(value, c.low);
        EXPECT_LE(value, c.high);
    }
}

TEST_F(Obd2Sim, SupportedPidBitmapsListTheAnsweredPids) {
    OBD2_message_t a;
    ASSERT_TRUE(query(0x00, a));
    EXPECT_EQ(a.dlc, 0);  // the host's table has no bytes for the bitmaps
    EXPECT_EQ(a.realdata, 0.0f);
    const uint32_t bits =
        static_cast<uint32_t>(a.data[0]) << 24 | a.data[1] << 16 | a.data[2] << 8 | a.data[3];
    for (uint8_t pid : {0x04, 0x05, 0x0A, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x20})
        EXPECT_TRUE(bits & (1u << (0x20 - pid))) << int(pid);
    ASSERT_TRUE(query(0x20, a));
    EXPECT_TRUE(a.data[1] & 0x02) << "0x2F";
    EXPECT_TRUE(a.data[3] & 0x01) << "0x40";
}

TEST_F(Obd2Sim, ExtendedRequestIsAnsweredFromThe29BitAddress) {
    OBD2_message_t a;
    ASSERT_TRUE(query(0x0C, a, true));
    EXPECT_EQ(a.id, 0x18DAF110u);
    EXPECT_EQ(a.mode, 1);
    EXPECT_EQ(a.pid, 0x0C);
}

}  // namespace
