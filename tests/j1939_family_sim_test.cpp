// J1939 through the simulated box: the filter list kept, counted, read back into the host's
// mirror and shortened by a removal, and the engine's messages on both ports under a filter.
#include <map>
#include <vector>

#include "families/CanBus.h"
#include "support/SimBoxFixture.h"

namespace {

using namespace KorvelMivoSDK;
using mivo::test::waitUntil;

class J1939Sim : public mivo::test::WithSimBox {
  protected:
    void enterJ1939(uint8_t port) {
        ASSERT_TRUE(sdk.KV_VC_ModeActive(port, ACT_MOD_J1939));
        ASSERT_TRUE(sdk.KV_VC_J1939Port_Config(port));
    }
    std::size_t boxListSize(uint8_t port) {
        auto bus = mivo::sim::canBusOf(box);
        std::lock_guard<std::mutex> lock(bus->mutex);
        return bus->ports[port].j1939Rows.size();
    }
};

TEST_F(J1939Sim, FilterListRoundTrip) {
    enterJ1939(0);
    ASSERT_TRUE(sdk.KV_VC_J1939Filter_Config(1, 0, 0xF004));
    ASSERT_TRUE(sdk.KV_VC_J1939Filter_Config(1, 0, 0xFEF1));
    ASSERT_TRUE(sdk.KV_VC_J1939Filter_Config(1, 0, 0xF004));  // already listed: kept once
    EXPECT_EQ(boxListSize(1), 0u);

    EXPECT_EQ(sdk.KV_VC_J1939_get_filter_count(0), 2);  // the one full 2 s wait
    uint32_t pgn = 0;
    ASSERT_TRUE(sdk.KV_VC_J1939Filter_Get(0, 0, pgn));
    EXPECT_EQ(pgn, 0xF004u);
    ASSERT_TRUE(sdk.KV_VC_J1939Filter_Get(0, 1, pgn));
    EXPECT_EQ(pgn, 0xFEF1u);
    EXPECT_EQ(MivoSDK::J1939FilterMirror(0, 146), 0xF004u);
    EXPECT_EQ(MivoSDK::J1939FilterMirror(0, 1014), 0xFEF1u);

    // The removal resets the box's list and adds back what the mirror holds besides 0xF004.
    ASSERT_TRUE(sdk.KV_VC_J1939Filter_Config(2, 0, 0xF004));
    EXPECT_EQ(MivoSDK::J1939FilterTotal(0), 1);
    ASSERT_TRUE(waitUntil([&] { return boxListSize(0) == 1; }));
    // The call returned on the reset's acknowledgement; the re-add's comes after it. Taken
    // here, so that the reset below is answered by its own.
    ASSERT_TRUE(waitUntil([&] { return sdk.GotAckData_count() == 1; }));
    EXPECT_EQ(sdk.GotAckData(), 0);
    ASSERT_TRUE(sdk.KV_VC_J1939Filter_Get(0, 0, pgn));
    EXPECT_EQ(pgn, 0xFEF1u);

    // The re-adds' acknowledgements are still queued, so the reset's call returns on one of
    // them; the box's list empties once the reset reaches it.
    ASSERT_TRUE(sdk.KV_VC_J1939Filter_Config(3, 0, 0));
    EXPECT_TRUE(waitUntil([&] { return boxListSize(0) == 0; }));
}

TEST_F(J1939Sim, RefusedAddLeavesTheListAlone) {
    enterJ1939(1);
    box.setAckStatus(2);
    EXPECT_FALSE(sdk.KV_VC_J1939Filter_Config(1, 1, 0xFEF1));
    box.setAckStatus(0);
    EXPECT_EQ(boxListSize(1), 0u);
}

TEST_F(J1939Sim, EngineMessagesOnBothPortsFollowEachPortsFilter) {
    enterJ1939(0);
    enterJ1939(1);
    ASSERT_TRUE(sdk.KV_VC_J1939Filter_Config(1, 1, 0xFEF1));
    J1939_message_t m;
    while (sdk.KV_VC_J1939_Read(m)) {  // what came before the filter
    }

    std::map<uint8_t, std::map<uint32_t, std::vector<J1939_message_t>>> seen;
    ASSERT_TRUE(waitUntil([&] {
        while (sdk.KV_VC_J1939_Read(m))
            seen[m.port][m.pgn].push_back(m);
        return seen[0][0xF004].size() >= 3 && !seen[0][0xFEF1].empty() &&
               seen[1][0xFEF1].size() >= 2;
    }));
    EXPECT_EQ(seen[1].size(), 1u) << "port 1 passes only its listed PGN";

    const J1939_message_t& eec1 = seen[0][0xF004].front();
    EXPECT_EQ(eec1.id, 0x0CF00400u);
    EXPECT_EQ(eec1.p, 3);
    EXPECT_EQ(eec1.dp, 0);
    EXPECT_EQ(eec1.pf, 0xF0);
    EXPECT_EQ(eec1.ps, 0x04);
    EXPECT_EQ(eec1.sa, 0x00);
    EXPECT_EQ(eec1.dlc, 8);
    for (const auto& e : seen[0][0xF004]) {
        const double rpm = (e.data[4] << 8 | e.data[3]) * 0.125;
        EXPECT_GT(rpm, 500);
        EXPECT_LT(rpm, 3000);
    }
    const J1939_message_t& ccvs = seen[1][0xFEF1].front();
    EXPECT_EQ(ccvs.id, 0x18FEF100u);
    EXPECT_EQ(ccvs.p, 6);
    const double kmh = (ccvs.data[2] << 8 | ccvs.data[1]) / 256.0;
    EXPECT_GE(kmh, 0);
    EXPECT_LT(kmh, 120);
    EXPECT_EQ(sdk.KV_VC_CAN_Read_Count(), 0);  // J1939 mode forwards no raw frames
}

}  // namespace
