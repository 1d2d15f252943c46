// The dead-reckoning feed and J1708 through the simulated box.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "support/SimSession.h"

namespace {

using namespace KorvelMivoSDK;
using mivo::test::SimSession;

using DeadReckoning = SimSession;

// Each source is written through its Set type and read back through a separate Get type. The Get
// types also carry enable, which the test never sets: it follows from the active mode, so it is
// checked once before and once after ModeActive.
TEST_F(DeadReckoning, SourcesAndRequestFramesReadBackAsSet) {
    Set_RAWCAN_ADR_info_t speed;
    speed.port = 1, speed.id = 0x18FEF100, speed.mode = 1, speed.len = 2, speed.sByte = 3;
    // The two bytes of each 16-bit value differ, so a mix-up of byte order shows: 0x0102 is 258,
    // but swapped it would read back as 0x0201, or 513.
    speed.coefficient = 0x0102, speed.ml = 1, speed.rec_timeout = 5, speed.enable_request = 1;
    speed.request_time = 0x01F4;
    ASSERT_TRUE(sdk.KV_VC_Set_RAWCAN_ADR_Info(speed));
    Get_RAWCAN_ADR_info_t gotSpeed;
    ASSERT_TRUE(sdk.KV_VC_Get_RAWCAN_ADR_Info(gotSpeed));
    EXPECT_EQ(gotSpeed.port, 1);
    EXPECT_EQ(gotSpeed.id, 0x18FEF100u);
    EXPECT_EQ(gotSpeed.mode, 1);
    EXPECT_EQ(gotSpeed.len, 2);
    EXPECT_EQ(gotSpeed.sByte, 3);
    EXPECT_EQ(gotSpeed.coefficient, 0x0102);
    EXPECT_EQ(gotSpeed.ml, 1);
    EXPECT_EQ(gotSpeed.rec_timeout, 5);
    EXPECT_EQ(gotSpeed.enable_request, 1);
    EXPECT_EQ(gotSpeed.request_time, 0x01F4);
    EXPECT_EQ(gotSpeed.enable, 0);  // not in a CAN-to-dead-reckoning mode yet

    Set_RAWCAN_ADR_DIR_info_t dir;
    dir.port = 0, dir.id = 0x3E8, dir.mode = 0, dir.Wbit = 7, dir.Reverse = 1, dir.rec_timeout = 9;
    dir.enable_request = 1, dir.request_time = 0x0320, dir.OnOff = 1;
    ASSERT_TRUE(sdk.KV_VC_Set_RAWCAN_ADR_DIR_Info(dir));
    // The mode changes between the write and the read, so the checks below also show that the
    // stored direction settings survive the change while enable turns to 1.
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_CAN2ADR_OBDII));
    Get_RAWCAN_ADR_DIR_info_t gotDir;
    ASSERT_TRUE(sdk.KV_VC_Get_RAWCAN_ADR_DIR_Info(gotDir));
    EXPECT_EQ(gotDir.port, 0);
    EXPECT_EQ(gotDir.id, 0x3E8u);
    EXPECT_EQ(gotDir.Wbit, 7);
    EXPECT_EQ(gotDir.Reverse, 1);
    EXPECT_EQ(gotDir.rec_timeout, 9);
    EXPECT_EQ(gotDir.enable_request, 1);
    EXPECT_EQ(gotDir.request_time, 0x0320);
    EXPECT_EQ(gotDir.OnOff, 1);
    EXPECT_EQ(gotDir.enable, 1);

    // The two requests differ in port, id width, length and data. The first is an OBD-II query
    // with an 11-bit id; the second has a 29-bit id, hence mode 1, and only three bytes in use.
    can_message_t speedReq;
    speedReq.port = 1, speedReq.id = 0x7DF, speedReq.dlc = 8;
    speedReq.data = {0x02, 0x01, 0x0D, 0, 0, 0, 0, 0};
    can_message_t dirReq;
    dirReq.port = 0, dirReq.id = 0x18EA00F9, dirReq.mode = 1, dirReq.dlc = 3;
    dirReq.data = {0x00, 0xEE, 0x00, 0, 0, 0, 0, 0};
    // Both requests are stored before either is read back. If they shared one slot, the second
    // would replace the first and the 0x7DF check would fail.
    ASSERT_TRUE(sdk.KV_VC_Set_RAWCAN_ADR_Request(speedReq));
    ASSERT_TRUE(sdk.KV_VC_Set_RAWCAN_ADR_DIR_Request(dirReq));
    can_message_t got;
    ASSERT_TRUE(sdk.KV_VC_Get_RAWCAN_ADR_Request(got));
    EXPECT_EQ(got.port, 1);
    EXPECT_EQ(got.id, 0x7DFu);
    EXPECT_EQ(got.dlc, 8);
    EXPECT_EQ(got.data, speedReq.data);
    ASSERT_TRUE(sdk.KV_VC_Get_RAWCAN_ADR_DIR_Request(got));
    EXPECT_EQ(got.id, 0x18EA00F9u);
    EXPECT_EQ(got.mode, 1);
    EXPECT_EQ(got.dlc, 3);
    EXPECT_EQ(got.data, dirReq.data);
}

// The speed goes in through one call and comes out through another, so this shows that the box
// took it over as its current speed.
TEST_F(DeadReckoning, FedSpeedIsTheSpeedInUse) {
    speed_data_t fed;
    fed.speed = 87, fed.direction = 1;
    ASSERT_TRUE(sdk.KV_VC_Set_AdrSpeed(fed));
    speed_data_t inUse;
    ASSERT_TRUE(sdk.KV_VC_Get_Speed_Data(inUse));
    EXPECT_EQ(inUse.speed, 87);
    EXPECT_EQ(inUse.direction, 1);
}

TEST_F(DeadReckoning, StateReportsRaiseAdrEventInACanToAdrMode) {
    // Shared with the callback, which the box's reports go on raising until the port closes,
    // after this body has ended.
    auto lastCount = std::make_shared<std::atomic<int>>(0);
    sdk.pAdrE->add_AdrEvent([lastCount](int cnt) { return *lastCount = cnt; });
    ASSERT_TRUE(sdk.KV_VC_ModeActive(1, ACT_MOD_CAN2ADR_J1939));
    // Waiting for the event first means a report has arrived before the single read below, which
    // has no retry of its own.
    ASSERT_TRUE(eventually([&] { return *lastCount > 0; }));
    ADR_status_t report;
    ASSERT_TRUE(sdk.KV_VC_ADR_State_Read(report));
    EXPECT_EQ(report.port, 1);
    EXPECT_EQ(report.mode, ACT_MOD_CAN2ADR_J1939);
    EXPECT_EQ(report.state, 0);  // nothing to go on yet

    speed_data_t fed;
    fed.speed = 30;
    ASSERT_TRUE(sdk.KV_VC_Set_AdrSpeed(fed));
    // Reports made before the speed was fed may still be queued with state 0, so each try reads
    // another one until state 2 turns up.
    EXPECT_TRUE(eventually([&] {
        ADR_status_t r;
        return sdk.KV_VC_ADR_State_Read(r) && r.state == 2;
    }));
}

class J1708 : public SimSession {
  protected:
    // The next message from `mid`, skipping others; false when none came in time.
    bool nextFrom(uint8_t mid, J1708_message_t& out) {
        // Each try empties the queue, and messages from other senders are dropped for good. A
        // caller that asks for 128 and then 136 may lose a 136 that came first, and so relies on
        // that sender transmitting again.
        return eventually([&] {
            J1708_message_t m;
            while (sdk.KV_VC_J1708_Read(m)) {
                if (m.mid == mid) {
                    out = m;
                    return true;
                }
            }
            return false;
        });
    }
};

// Whole messages in 27-byte frames (mode 3) or split over two 21-byte frames (mode 8).
class J1708Traffic : public J1708, public ::testing::WithParamInterface<uint8_t> {};

// The body is the same for both modes, so how a message was split into frames must not show in
// what the reader gets.
TEST_P(J1708Traffic, LongMessagesArriveWhole) {
    std::atomic<int> events{0};
    sdk.pJ1708E->add_J1708Event([&](int) { return ++events; });
    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, GetParam()));
    J1708_message_t engine, brakes;
    ASSERT_TRUE(nextFrom(128, engine));
    EXPECT_EQ(engine.p, 3);
    // One 21-byte frame holds 13 data bytes, so in that mode these 16 arrive as 13 and then 3 and
    // have to be joined. The four bytes from 136 below fit in one frame.
    EXPECT_EQ(engine.dlc, 16);
    EXPECT_EQ(engine.data[0], 190);
    EXPECT_EQ(engine.data[13], 183);  // first byte past what one 21-byte frame holds
    ASSERT_TRUE(nextFrom(136, brakes));
    EXPECT_EQ(brakes.dlc, 4);
    EXPECT_EQ(brakes.data[0], 70);
    EXPECT_GT(events, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, J1708Traffic,
                         ::testing::Values(ACT_MOD_J1708, ACT_MOD_J1708_21_BYTES));

TEST_F(J1708, SentMessagesAreHeardBackFromTheBus) {
    J1708_message_t sent;
    sent.mid = 0x99, sent.p = 2, sent.dlc = 19;
    // The bytes run from 0xA0 to 0xB2 with no repeats, so a lost, doubled or swapped part would
    // show. At 13 per frame, the 19 bytes go out as 13 and 6.
    for (uint8_t i = 0; i < 19; ++i)
        sent.data[i] = static_cast<uint8_t>(0xA0 + i);

    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1708_21_BYTES));
    ASSERT_TRUE(sdk.KV_VC_J1708_Write_21(sent));
    J1708_message_t heard;
    ASSERT_TRUE(nextFrom(0x99, heard));
    EXPECT_EQ(heard.p, 2);
    EXPECT_EQ(heard.dlc, 19);
    EXPECT_EQ(heard.data, sent.data);

    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1708));
    // Only the length is cut; sent.data still holds all 19 bytes. That is why the last check
    // compares the first five and not the whole array.
    sent.dlc = 5;
    ASSERT_TRUE(sdk.KV_VC_J1708_Write(sent));
    ASSERT_TRUE(nextFrom(0x99, heard));
    EXPECT_EQ(heard.dlc, 5);
    EXPECT_TRUE(std::equal(sent.data.begin(), sent.data.begin() + 5, heard.data.begin()));
}

TEST_F(J1708, FilterListRoundTripAndOnlyListedMidsPass) {
    // Command 3 empties the list and command 1 adds a MID. The list is set up before the mode is
    // activated, so no unlisted message can slip into the queue ahead of it.
    ASSERT_TRUE(sdk.KV_VC_J1708Filter_Config(3, 0));
    ASSERT_TRUE(sdk.KV_VC_J1708Filter_Config(1, 136));
    ASSERT_TRUE(sdk.KV_VC_J1708Filter_Config(1, 200));
    EXPECT_EQ(sdk.KV_VC_J1708_get_filter_count(), 2);
    uint8_t mid = 0;
    // Entries are read by index from 0, in the order they were added.
    ASSERT_TRUE(sdk.KV_VC_J1708Filter_Get(0, mid));
    EXPECT_EQ(mid, 136);
    ASSERT_TRUE(sdk.KV_VC_J1708Filter_Get(1, mid));
    EXPECT_EQ(mid, 200);

    ASSERT_TRUE(sdk.KV_VC_ModeActive(0, ACT_MOD_J1708));
    // Ten queued messages make the absence of others mean something, because the simulated bus
    // also carries 128, as the traffic test shows.
    ASSERT_TRUE(eventually([&] { return sdk.KV_VC_J1708_Read_Count() >= 10; }));
    J1708_message_t m;
    while (sdk.KV_VC_J1708_Read(m))
        ASSERT_EQ(m.mid, 136);

    // A cleared list lets everything through again.
    ASSERT_TRUE(sdk.KV_VC_J1708Filter_Config(3, 0));
    // 128 was never on the list, so hearing it shows that clearing removed the filter and did not
    // leave one that blocks everything.
    J1708_message_t engine;
    EXPECT_TRUE(nextFrom(128, engine));
}

}  // namespace
