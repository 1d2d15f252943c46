// The simulated box's buses as two nodes see them: the wired bus between the two ports, silent
// ports, configured bit rates in the settings answer, and CAN error reports (on demand, and
// from a port set to a rate its bus does not run at).
#include <set>
#include <vector>

#include "support/SimBoxFixture.h"

namespace {

using namespace KorvelMivoSDK;
using mivo::test::waitUntil;

// Runs the SDK against a simulated box and checks what crosses its two CAN ports. Every fixture
// builds on BusSim, which starts the box, opens the SDK on the box's path and closes the port
// afterwards; the derived ones differ in the box options or in the modes they activate. Tests
// write or configure through the SDK, then poll its receive and error queues with collect() and
// errors(). Where silence is expected, they wait out a timeout instead of checking once.
mivo::sim::Options wiredOptions() {
    mivo::sim::Options o;
    o.wired = true;
    return o;
}

// The SDK on a box made with `options`.
class BusSim : public ::testing::Test {
  protected:
    explicit BusSim(mivo::sim::Options options = {}) : box(options) {}
    void SetUp() override {
        ASSERT_TRUE(box.start());
        sdk.KV_VC_Init();
        ASSERT_TRUE(sdk.KV_VC_OpenPort(box.path(), 921600));
    }
    void TearDown() override { sdk.KV_VC_ClosePort(); }

    // Returns as soon as n frames are in, or with fewer when the timeout passes, so callers check
    // the size. Asking for one frame more than expected turns the call into a check that nothing
    // extra arrives, at the cost of the whole timeout.
    std::vector<can_message_t> collect(std::size_t n, std::chrono::milliseconds timeout) {
        std::vector<can_message_t> got;
        waitUntil(
            [&] {
                can_message_t m;
                // The size is tested before the read, so a frame beyond the n-th stays queued in
                // the SDK instead of being read and lost.
                while (got.size() < n && sdk.KV_VC_CAN_Read(m))
                    got.push_back(m);
                return got.size() >= n;
            },
            timeout);
        return got;
    }
    bool configure(uint8_t port, CAN_SPEED_E speed, bool silent = false) {
        can_config_t cfg;
        cfg.port = port;
        cfg.speed = speed;
        cfg.canSilent = silent ? CAN_SILENT_ON : CAN_SILENT_OFF;
        return sdk.KV_VC_CAN_Config(cfg);
    }
    // Takes at most n reports within waitUntil's default three seconds. Later reports stay queued,
    // so a test that needs an empty queue must drain it itself.
    std::vector<can_error_t> errors(std::size_t n) {
        std::vector<can_error_t> got;
        waitUntil([&] {
            while (got.size() < n && sdk.KV_VC_CAN_Error_Read_Count() > 0) {
                can_error_t e;
                sdk.KV_VC_CAN_Error_Read(e);
                got.push_back(e);
            }
            return got.size() >= n;
        });
        return got;
    }

    // Declared before the SDK object, so the box is built first and destroyed last.
    mivo::sim::SimBox box;
    MivoSDK sdk;
};

class WiredSim : public BusSim {
  protected:
    WiredSim() : BusSim(wiredOptions()) {}
    void SetUp() override {
        BusSim::SetUp();
        ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_RAW_CAN));
        ASSERT_TRUE(sdk.KV_VC_ModeActive(1, ACT_MOD_RAW_CAN));
    }
};

// Data bytes depend on the length: dlc 2 gives A2, A3 up to A9. All eight bytes are filled
// whatever the dlc, and a remote frame carries zeros.
can_message_t frame(uint8_t port, uint32_t id, bool ext, uint8_t dlc, bool rtr = false) {
    can_message_t m;
    m.port = port;
    m.id = id;
    m.mode = ext ? 1 : 0;
    m.rtr = rtr ? 1 : 0;
    m.dlc = dlc;
    for (uint8_t i = 0; i < 8; ++i)
        m.data[i] = rtr ? 0 : static_cast<uint8_t>(0xA0 + dlc + i);
    return m;
}

TEST_F(WiredSim, FramesCrossToTheOtherPortOnlyAndNothingElseTravels) {
    std::vector<can_message_t> sent;
    for (uint8_t dlc = 0; dlc <= 8; ++dlc) {
        // Each length goes out once in each direction, with the identifier kinds alternating: for
        // dlc 3, port 1 sends standard 0x103 and port 0 sends extended 0x18DA0003.
        sent.push_back(frame(dlc % 2, 0x100 + dlc, false, dlc));
        sent.push_back(frame(1 - dlc % 2, 0x18DA0000u + dlc, true, dlc));
    }
    // The two remote frames also use the highest 11-bit and 29-bit identifiers.
    sent.push_back(frame(0, 0x7FF, false, 4, true));
    sent.push_back(frame(1, 0x1FFFFFFF, true, 0, true));
    for (const can_message_t& m : sent)
        ASSERT_TRUE(sdk.KV_VC_CAN_Write(m));

    // Twenty frames were sent and 21 are asked for, so an echo or a stray frame within 1.5 seconds
    // would show up in the size.
    const auto got = collect(sent.size() + 1, std::chrono::milliseconds(1500));
    ASSERT_EQ(got.size(), sent.size());  // no echo, no vehicle
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        // Comparing by index also requires arrival in the order sent, across both ports.
        EXPECT_EQ(got[i].port, 1 - sent[i].port);
        EXPECT_EQ(got[i].id, sent[i].id);
        EXPECT_EQ(got[i].mode, sent[i].mode);
        EXPECT_EQ(got[i].rtr, sent[i].rtr);
        EXPECT_EQ(got[i].dlc, sent[i].dlc);
        EXPECT_EQ(got[i].data, sent[i].data);
    }
}

TEST_F(WiredSim, ASilentPortSendsNothingButStillReceives) {
    ASSERT_TRUE(configure(0, CAN_SPEED_500K, true));
    ASSERT_TRUE(sdk.KV_VC_CAN_Write(frame(0, 0x123, false, 2)));
    ASSERT_TRUE(sdk.KV_VC_CAN_Write(frame(1, 0x321, false, 3)));
    // Two frames were written, so waiting for two gives the silent port's frame time to appear if
    // it were sent.
    const auto got = collect(2, std::chrono::milliseconds(800));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].port, 0);
    EXPECT_EQ(got[0].id, 0x321u);
}

TEST_F(WiredSim, PortsAtDifferentRatesGetNothingAndReportBusErrors) {
    ASSERT_TRUE(configure(1, CAN_SPEED_250K));  // port 0 stays at 500 kbit/s
    ASSERT_TRUE(sdk.KV_VC_CAN_Write(frame(0, 0x123, false, 2)));
    ASSERT_TRUE(sdk.KV_VC_CAN_Write(frame(1, 0x321, false, 2)));
    EXPECT_TRUE(collect(1, std::chrono::milliseconds(500)).empty());
    const auto reports = errors(4);
    ASSERT_EQ(reports.size(), 4u);
    // A set drops repeats: four reports may split unevenly between the ports, but both must occur.
    std::set<uint8_t> ports;
    for (const can_error_t& e : reports) {
        ports.insert(e.port);
        EXPECT_EQ(e.err_status & 0x2u, 0x2u);  // error passive
    }
    EXPECT_EQ(ports, (std::set<uint8_t>{0, 1}));  // each sees the other as noise

    ASSERT_TRUE(configure(1, CAN_SPEED_500K));
    // errors() stopped at four, so older reports may still be queued; they would spoil the zero
    // count checked at the end.
    while (sdk.KV_VC_CAN_Error_Read_Count() > 0) {
        can_error_t e;
        sdk.KV_VC_CAN_Error_Read(e);
    }
    ASSERT_TRUE(sdk.KV_VC_CAN_Write(frame(0, 0x124, false, 2)));
    const auto got = collect(1, std::chrono::seconds(2));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0x124u);
    EXPECT_EQ(sdk.KV_VC_CAN_Error_Read_Count(), 0);
}

using VehicleSim = BusSim;

mivo::sim::Options busAt500k() {
    mivo::sim::Options o;
    o.busSpeeds = {CAN_SPEED_500K, CAN_SPEED_500K};
    return o;
}

class FixedRateSim : public BusSim {
  protected:
    FixedRateSim() : BusSim(busAt500k()) {}
};

TEST_F(FixedRateSim, APortSetToAnotherRateThanItsBusGetsNothingAndReportsErrors) {
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_RAW_CAN));
    // Traffic must flow first, or the silence checked at the end would prove nothing about the
    // rate change.
    ASSERT_FALSE(collect(1, std::chrono::seconds(2)).empty());  // the vehicle at 500 kbit/s
    ASSERT_TRUE(configure(0, CAN_SPEED_250K));
    can_message_t m;
    while (sdk.KV_VC_CAN_Read(m)) {
    }
    const auto reports = errors(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].port, 0);
    EXPECT_EQ(reports[0].err_status, 0x80000013u);  // receive errors past passive, stuff error
    while (sdk.KV_VC_CAN_Read(m)) {                 // what was under way when the rate changed
    }
    EXPECT_TRUE(collect(1, std::chrono::milliseconds(300)).empty());
}

TEST_F(VehicleSim, ErrorReportsOnDemandCarryPortStatusAndMailbox) {
    ASSERT_TRUE(sdk.KV_VC_ModeActive(1, ACT_MOD_RAW_CAN));  // the box talks once a mode is set
    mivo::sim::sendCanError(box, 1, 0x00600001, 0x1234);
    const auto reports = errors(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].port, 1);
    EXPECT_EQ(reports[0].err_status, 0x00600001u);
    // Only the low byte of the 0x1234 sent is expected back.
    EXPECT_EQ(reports[0].mailbox_buffer, 0x34);
}

TEST_F(VehicleSim, ASilentPortGetsNoObdAnswer) {
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_OBDII));
    OBD2_message_t req;
    req.service = 1;
    req.pid = 0x0C;
    OBD2_message_t answer;
    ASSERT_TRUE(sdk.KV_VC_OBD2_Write(0x7DF, req));
    ASSERT_TRUE(waitUntil([&] { return sdk.KV_VC_OBD2_Read(answer); }));  // answered at first

    // The rate stays as it was, so silence is the only change from the request answered above.
    ASSERT_TRUE(configure(0, CAN_SPEED_500K, true));
    ASSERT_TRUE(sdk.KV_VC_OBD2_Write(0x7DF, req));
    EXPECT_FALSE(
        waitUntil([&] { return sdk.KV_VC_OBD2_Read(answer); }, std::chrono::milliseconds(500)));
}

TEST_F(VehicleSim, TheSettingsAnswerReportsTheConfiguredRates) {
    setting_info_t info;
    ASSERT_TRUE(sdk.KV_VC_Get_Setting_Info(info));
    EXPECT_EQ(info.port0_baudRate, CAN_SPEED_500K);  // where both ports start
    EXPECT_EQ(info.port1_baudRate, CAN_SPEED_500K);
    // The ports get different values, both unlike the starting rate, so swapped or stale fields
    // would fail.
    ASSERT_TRUE(configure(0, CAN_SPEED_125K));
    ASSERT_TRUE(configure(1, CAN_OFF));
    ASSERT_TRUE(sdk.KV_VC_Get_Setting_Info(info));
    EXPECT_EQ(info.port0_baudRate, CAN_SPEED_125K);
    EXPECT_EQ(info.port1_baudRate, CAN_OFF);
}

}  // namespace
