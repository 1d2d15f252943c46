// Raw CAN through the simulated box: the vehicle's traffic on both ports, port settings, and
// the acceptance filters set, read back and applied.
#include <atomic>
#include <map>
#include <vector>

#include "families/CanBus.h"
#include "support/SimBoxFixture.h"

namespace {

using namespace KorvelMivoSDK;
using mivo::test::waitUntil;

class CanSim : public mivo::test::WithSimBox {
  protected:
    // Takes frames out of the queue until `n` have arrived (or 3 s passed).
    std::vector<can_message_t> collect(std::size_t n) {
        std::vector<can_message_t> got;
        waitUntil([&] {
            can_message_t m;
            while (got.size() < n && sdk.KV_VC_CAN_Read(m))
                got.push_back(m);
            return got.size() >= n;
        });
        return got;
    }
    void drain() {
        can_message_t m;
        while (sdk.KV_VC_CAN_Read(m)) {
        }
    }
};

TEST_F(CanSim, ForwardsTheVehicleTrafficOfBothPorts) {
    std::atomic<int> events{0};
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E type, int) {
        if (type == SDK_EVENT_RAWCAN) ++events;
        return 0;
    });
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_RAW_CAN));
    ASSERT_TRUE(sdk.KV_VC_ModeActive(1, ACT_MOD_RAW_CAN));
    const auto frames = collect(40);
    ASSERT_EQ(frames.size(), 40u);
    EXPECT_GE(events, 40);

    std::map<uint8_t, std::vector<can_message_t>> byPort;
    std::vector<uint32_t> counters;  // the 4-byte counter frame 0x123 of port 0
    for (const auto& m : frames) {
        ASSERT_LE(m.port, 1);
        ASSERT_LE(m.dlc, 8);
        if (m.mode == 0) {
            EXPECT_LE(m.id, 0x7FFu);
        } else {
            EXPECT_LE(m.id, 0x1FFFFFFFu);
        }
        byPort[m.port].push_back(m);
        if (m.port == 0 && m.id == 0x123) {
            counters.push_back(static_cast<uint32_t>(m.data[0]) << 24 | m.data[1] << 16 |
                               m.data[2] << 8 | m.data[3]);
        }
        if (m.port == 0 && m.id == 0x0CF00400) {
            EXPECT_EQ(m.mode, 1);
            EXPECT_EQ(m.dlc, 8);
            const double rpm = (m.data[4] << 8 | m.data[3]) * 0.125;
            EXPECT_GT(rpm, 500);
            EXPECT_LT(rpm, 3000);
        }
        if (m.port == 1 && m.id == 0x7FF) {
            EXPECT_EQ(m.mode, 0);
            EXPECT_EQ(m.dlc, 0);
        }
    }
    EXPECT_FALSE(byPort[0].empty());
    EXPECT_FALSE(byPort[1].empty());
    ASSERT_GE(counters.size(), 2u);
    for (std::size_t i = 1; i < counters.size(); ++i)
        EXPECT_GT(counters[i], counters[i - 1]);  // fresh frames, not one frame repeated
}

TEST_F(CanSim, PortSettingsAreKeptAndAPortSwitchedOffIsQuiet) {
    can_config_t cfg;
    cfg.port = 1;
    cfg.speed = CAN_OFF;
    cfg.canSilent = CAN_SILENT_ON;
    ASSERT_TRUE(sdk.KV_VC_CAN_Config(cfg));
    {
        auto bus = mivo::sim::canBusOf(box);
        std::lock_guard<std::mutex> lock(bus->mutex);
        EXPECT_EQ(bus->ports[1].config.speed, CAN_OFF);
        EXPECT_EQ(bus->ports[1].config.canSilent, CAN_SILENT_ON);
        EXPECT_EQ(bus->ports[0].config.speed, CAN_SPEED_500K);
    }
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_RAW_CAN));
    ASSERT_TRUE(sdk.KV_VC_ModeActive(1, ACT_MOD_RAW_CAN));
    for (const auto& m : collect(20))
        EXPECT_EQ(m.port, 0);

    cfg.speed = static_cast<CAN_SPEED_E>(6);  // no such bit rate
    EXPECT_FALSE(sdk.KV_VC_CAN_Config(cfg));
}

TEST_F(CanSim, FilterBanksRoundTripAndNarrowTheTraffic) {
    can_filter_config_t set;
    set.type = 0;
    set.port = 0;
    set.bank = 3;
    set.mode = 2;
    set.filterId = 0x123;
    set.filterMask = 0x7FF;
    ASSERT_TRUE(sdk.KV_VC_CAN_Filter_Config(set));

    can_filter_config_t got;
    got.type = 9;
    got.port = 0;
    got.bank = 3;
    ASSERT_TRUE(sdk.KV_VC_CAN_Filter_Get(got));
    EXPECT_EQ(got.type, 0);
    EXPECT_EQ(got.port, 0);
    EXPECT_EQ(got.bank, 3);
    EXPECT_EQ(got.mode, 2);
    EXPECT_EQ(got.filterId, 0x123u);
    EXPECT_EQ(got.filterMask, 0x7FFu);

    // Bank 0 is a CAN read too (the port is not in J1939 mode); unset banks read as zeros.
    can_filter_config_t unset;
    unset.bank = 0;
    unset.filterId = 0xDEAD;
    ASSERT_TRUE(sdk.KV_VC_CAN_Filter_Get(unset));
    EXPECT_EQ(unset.filterId, 0u);
    EXPECT_EQ(unset.filterMask, 0u);

    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_RAW_CAN));
    ASSERT_TRUE(sdk.KV_VC_ModeActive(1, ACT_MOD_RAW_CAN));
    bool port1 = false;
    for (const auto& m : collect(12)) {
        if (m.port == 0) {
            EXPECT_EQ(m.id, 0x123u);
        }
        port1 = port1 || m.port == 1;
    }
    EXPECT_TRUE(port1);  // the other port's banks are its own

    // Resetting the bank lets everything through again and reads back as zeros.
    can_filter_config_t reset;
    reset.type = 2;
    reset.port = 0;
    reset.bank = 3;
    ASSERT_TRUE(sdk.KV_VC_CAN_Filter_Config(reset));
    drain();
    bool other = false;
    for (const auto& m : collect(20))
        other = other || (m.port == 0 && m.id != 0x123);
    EXPECT_TRUE(other);
    got.bank = 3;
    ASSERT_TRUE(sdk.KV_VC_CAN_Filter_Get(got));
    EXPECT_EQ(got.filterId, 0u);
}

TEST_F(CanSim, ResetOfAllClearsEveryBankOfThePortOnly) {
    for (uint8_t port : {0, 1}) {
        can_filter_config_t f;
        f.type = 1;  // command 0x04 sets a bank as 0x03 does
        f.port = port;
        f.bank = 5;
        f.filterId = 0x2A0;
        f.filterMask = 0x7FF;
        ASSERT_TRUE(sdk.KV_VC_CAN_Filter_Config(f));
    }
    can_filter_config_t all;
    all.type = 3;
    all.port = 0;
    ASSERT_TRUE(sdk.KV_VC_CAN_Filter_Config(all));
    auto bus = mivo::sim::canBusOf(box);
    std::lock_guard<std::mutex> lock(bus->mutex);
    EXPECT_TRUE(bus->ports[0].banks.empty());
    EXPECT_EQ(bus->ports[1].banks.size(), 1u);
}

TEST_F(CanSim, ObdRequestInRawModeComesBackAsTheControllersFrame) {
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_RAW_CAN));
    can_filter_config_t only;  // keep the vehicle's other frames out of the way
    only.filterId = 0x7E8;
    only.filterMask = 0x7FF;
    ASSERT_TRUE(sdk.KV_VC_CAN_Filter_Config(only));
    drain();
    OBD2_message_t req;
    req.service = 1;
    req.pid = 0x0D;
    ASSERT_TRUE(sdk.KV_VC_OBD2_Write(0x7DF, req));
    const auto frames = collect(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x7E8u);
    EXPECT_EQ(frames[0].data[0], 3);  // single frame: 0x41, PID, one value byte
    EXPECT_EQ(frames[0].data[1], 0x41);
    EXPECT_EQ(frames[0].data[2], 0x0D);
    EXPECT_EQ(sdk.KV_VC_OBD2_Read_Count(), 0);
}

}  // namespace
