// Dead-reckoning speed feed: command layouts at both frame lengths, the answer decoders, the
// state reports with their event, and the set and get operations.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "KorvelMivoSDK/MivoSDK.h"
#include "core/messages/adr/AdrFrames.h"
#include "support/FrameBytes.h"
#include "support/PtyPeer.h"

using namespace KorvelMivoSDK;
using mivo::test::Bytes;
using mivo::test::bytesOf;
using mivo::test::frame;
using mivo::test::payload;

namespace {

// Input shared by the writer, decoder and operation tests. kSpeedSourceBytes spells out the same
// values as they travel, so the two must be changed together.
Set_RAWCAN_ADR_info_t speedSource() {
    Set_RAWCAN_ADR_info_t s;
    s.port = 1;
    s.id = 0x000003E8;
    s.mode = 0;
    s.len = 2;
    s.sByte = 3;
    s.coefficient = 0x0102;
    s.ml = 1;
    s.rec_timeout = 5;
    s.enable_request = 1;
    s.request_time = 0x01F4;
    return s;
}
// Fifteen bytes in the order port, id, mode, len, sByte, coefficient, ml, rec_timeout,
// enable_request, request_time. The id takes four bytes and coefficient and request_time two each,
// high byte first: 0x01F4 becomes 01 F4.
const Bytes kSpeedSourceBytes{0x01, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x02, 0x03,
                              0x01, 0x02, 0x01, 0x05, 0x01, 0x01, 0xF4};

// Counterpart of speedSource for the direction signal, tied to kDirectionSourceBytes in the same
// way. Its id uses all four bytes, so a dropped high byte would be noticed.
Set_RAWCAN_ADR_DIR_info_t directionSource() {
    Set_RAWCAN_ADR_DIR_info_t d;
    d.port = 0;
    d.id = 0x18FEF100;
    d.mode = 1;
    d.Wbit = 7;
    d.Reverse = 2;
    d.rec_timeout = 9;
    d.enable_request = 1;
    d.request_time = 0x03E8;
    d.OnOff = 1;
    return d;
}
// Thirteen bytes: port, the id in four, mode, Wbit, Reverse, rec_timeout, enable_request,
// request_time as 03 E8, then OnOff.
const Bytes kDirectionSourceBytes{0x00, 0x18, 0xFE, 0xF1, 0x00, 0x01, 0x07,
                                  0x02, 0x09, 0x01, 0x03, 0xE8, 0x01};

// Serves both the speed and the direction request, whose commands differ in their code but not in
// their fields.
can_message_t requestFrame() {
    can_message_t m;
    m.port = 1;
    m.id = 0x7DF;
    m.mode = 0;
    m.rtr = 0;
    m.dlc = 8;
    m.data = {1, 2, 3, 4, 5, 6, 7, 8};
    return m;
}
// Port, four id bytes, mode, rtr, dlc and eight data bytes make 16, which exactly fills the room a
// 21-byte frame has after its code.
const Bytes kRequestFrameBytes{0x01, 0x00, 0x00, 0x07, 0xDF, 0x00, 0x00, 0x08,
                               0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// Builds an answer from a command's bytes by adding the `enable` byte that the answer has at its
// end. `b` is a copy, so the shared constants stay unchanged.
Bytes with(Bytes b, uint8_t last) {
    b.push_back(last);
    return b;
}

using AdrEngine = mivo::test::OpenEngine<>;

// ---- Writers ----------------------------------------------------------------------------------

TEST_F(AdrEngine, EveryWriterSendsItsLayoutAtBothFrameLengths) {
    // The first case captures this by reference, so it has to outlive the table.
    const auto speed = speed_data_t{60, 1};
    // A case holds a name, the writer call, the expected command code and the expected fields.
    // Read commands have an empty field list, since the code alone makes the request.
    const std::vector<mivo::test::WriterCase> cases = {
        {"AdrSpeed",
         [&](console& c, int l) { return c.writeAdrSpeed(speed, l); },
         0x25,
         {0x00, 0x3C, 0x01}},
        {"SpeedSource", [](console& c, int l) { return c.writeRawCanAdrInfo(speedSource(), l); },
         0x26, kSpeedSourceBytes},
        {"SpeedSourceRead", [](console& c, int l) { return c.writeGetRawCanAdrInfo(l); }, 0x27, {}},
        {"SpeedRequest",
         [](console& c, int l) { return c.writeRequestRawCanAdrData(requestFrame(), l); }, 0x28,
         kRequestFrameBytes},
        {"SpeedRequestRead",
         [](console& c, int l) { return c.writeGetRequestRawCanAdrData(l); },
         0x29,
         {}},
        {"DirectionSource",
         [](console& c, int l) { return c.writeRawCanAdrDirInfo(directionSource(), l); }, 0x2B,
         kDirectionSourceBytes},
        {"DirectionSourceRead",
         [](console& c, int l) { return c.writeGetRawCanAdrDirInfo(l); },
         0x2C,
         {}},
        {"DirectionRequest",
         [](console& c, int l) { return c.writeRequestRawCanAdrDirData(requestFrame(), l); }, 0x2D,
         kRequestFrameBytes},
        {"DirectionRequestRead",
         [](console& c, int l) { return c.writeGetRequestRawCanAdrDirData(l); },
         0x2E,
         {}},
        {"SpeedRead", [](console& c, int l) { return c.writeGetSpeedData(l); }, 0x30, {}},
    };
    mivo::test::expectWritersAtBothLengths(sdk, peer, cases);
}

// Writes out the complete frame by hand instead of building it with the `frame` helper, so a
// mistake shared by helper and encoder would still be caught. 10 02 opens it, the code and fields
// follow, zeros fill up to 21 bytes and 10 03 closes it.
TEST(AdrFrames, SpeedFrameMatchesTheWireExample) {
    const Bytes expected{0x10, 0x02, 0x25, 0x00, 0x3C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x03};
    const mivo::Frame f = mivo::adr::encodeSpeed(speed_data_t{60, 1}, 21);
    EXPECT_EQ(Bytes(f.data(), f.data() + f.length()), expected);
}

// ---- Decoders ---------------------------------------------------------------------------------

TEST(AdrFrames, SourceAnswersMirrorTheirCommandAndAddEnable) {
    // Decoders get the frame without its two opening and two closing bytes, hence 21 - 4 = 17. The
    // code, 15 field bytes and `enable` use up that length exactly, so `enable` is the last byte
    // that can be read.
    const Bytes speedAnswer = payload(0xB9, with(kSpeedSourceBytes, 0x01));
    const auto s = mivo::adr::decodeSpeedSource(mivo::Payload(speedAnswer.data(), 17));
    const auto want = speedSource();
    EXPECT_EQ(s.port, want.port);
    EXPECT_EQ(s.id, want.id);
    EXPECT_EQ(s.mode, want.mode);
    EXPECT_EQ(s.len, want.len);
    EXPECT_EQ(s.sByte, want.sByte);
    EXPECT_EQ(s.coefficient, want.coefficient);
    EXPECT_EQ(s.ml, want.ml);
    EXPECT_EQ(s.rec_timeout, want.rec_timeout);
    EXPECT_EQ(s.enable_request, want.enable_request);
    EXPECT_EQ(s.request_time, want.request_time);
    EXPECT_EQ(s.enable, 1);

    // One code byte, 13 fields and `enable` come to 15, so the last two of the 17 bytes lie past
    // what the decoder needs.
    const Bytes dirAnswer = payload(0xBC, with(kDirectionSourceBytes, 0x01));
    const auto d = mivo::adr::decodeDirectionSource(mivo::Payload(dirAnswer.data(), 17));
    const auto wantDir = directionSource();
    EXPECT_EQ(d.port, wantDir.port);
    EXPECT_EQ(d.id, wantDir.id);
    EXPECT_EQ(d.mode, wantDir.mode);
    EXPECT_EQ(d.Wbit, wantDir.Wbit);
    EXPECT_EQ(d.Reverse, wantDir.Reverse);
    EXPECT_EQ(d.rec_timeout, wantDir.rec_timeout);
    EXPECT_EQ(d.enable_request, wantDir.enable_request);
    EXPECT_EQ(d.request_time, wantDir.request_time);
    EXPECT_EQ(d.OnOff, wantDir.OnOff);
    EXPECT_EQ(d.enable, 1);
}

TEST(AdrFrames, StatusAndSpeedReadTheirBytes) {
    // 0xEE stands just past the last field, so a decoder that reads one byte too far along picks
    // up a value that fails the checks.
    const Bytes status = payload(0xB7, {0x01, 0x05, 0x02, 0xEE});
    const auto st = mivo::adr::decodeStatus(mivo::Payload(status.data(), 17));
    EXPECT_EQ(st.port, 0x01);
    EXPECT_EQ(st.mode, 0x05);
    EXPECT_EQ(st.state, 0x02);
    // The answer starts with the speed itself, whereas the feed command has a 00 byte ahead of it
    // (00 3C 01). The two layouts cannot share one set of offsets.
    const Bytes speed = payload(0xBB, {0x3C, 0x01, 0xEE});
    const auto sp = mivo::adr::decodeSpeed(mivo::Payload(speed.data(), 17));
    EXPECT_EQ(sp.speed, 0x3C);
    EXPECT_EQ(sp.direction, 0x01);
}

// Answers are added one at a time and the six counts are checked after each. Following the third,
// 0xBA, the first three queues must hold one record and the other three none, so a record in the
// wrong queue or in two queues fails.
TEST_F(AdrEngine, EachAnswerLandsInItsOwnQueue) {
    struct Case {
        uint8_t code;
        std::function<int(console&)> count;
    };
    const Case cases[] = {
        {0xB7, [](console& c) { return c.GotQAdrState_count(); }},
        {0xB9, [](console& c) { return c.GotQRawCanAdrInfo_count(); }},
        {0xBA, [](console& c) { return c.GotQRawCanAdrRequestInfo_count(); }},
        {0xBB, [](console& c) { return c.GotQSpeedData_count(); }},
        {0xBC, [](console& c) { return c.GotQRawCanAdrDirInfo_count(); }},
        {0xBD, [](console& c) { return c.GotQRawCanAdrDirRequestInfo_count(); }},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        answer(payload(cases[i].code, {0x01}));
        for (std::size_t j = 0; j < std::size(cases); ++j)
            EXPECT_EQ(cases[j].count(sdk), j <= i ? 1 : 0)
                << std::hex << "after " << int(cases[i].code) << ", queue of "
                << int(cases[j].code);
    }
}

TEST_F(AdrEngine, RequestFrameAnswersDecodeAsCanMessagesWithDlcCapped) {
    Bytes fields = kRequestFrameBytes;
    // Index 7 comes after port, four id bytes, mode and rtr. The value 9 is one more than the data
    // can hold, and both answers must bring it down to 8.
    fields[7] = 9;  // dlc
    for (uint8_t code : {0xBA, 0xBD})
        answer(payload(code, fields));
    // Takes one record from each of the two queues; an empty optional would mean the answer was
    // not queued there.
    for (auto m : {sdk.GotQRawCanAdrRequestInfo(), sdk.GotQRawCanAdrDirRequestInfo()}) {
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->port, 1);
        EXPECT_EQ(m->id, 0x7DFu);
        EXPECT_EQ(m->dlc, 8);
        EXPECT_EQ(m->data, requestFrame().data);
    }
}

// ---- State reports ----------------------------------------------------------------------------

TEST_F(AdrEngine, StateReportsRaiseTheEventAndKeepTheLatestFive) {
    std::vector<int> counts;
    // `counts` is compared right after the last answer without any wait, so the callback has to
    // have run before `answer` returns.
    sdk.pAdrE->add_AdrEvent([&](int cnt) {
        counts.push_back(cnt);
        return 0;
    });
    // Six reports go into a queue that keeps five. The sixth pushes out state 1, so the reported
    // count stays at 5 and reading starts at state 2.
    for (uint8_t i = 1; i <= 6; ++i)
        answer(payload(0xB7, {0x00, 0x05, i}));
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5, 5}));
    EXPECT_EQ(sdk.KV_VC_ADR_State_Read_Count(), 5);
    ADR_status_t s;
    for (uint8_t i = 2; i <= 6; ++i) {
        ASSERT_TRUE(sdk.KV_VC_ADR_State_Read(s));
        EXPECT_EQ(s.state, i);
    }
    // Empty: still true, and the record is left as it was.
    EXPECT_TRUE(sdk.KV_VC_ADR_State_Read(s));
    EXPECT_EQ(s.state, 6);
    EXPECT_EQ(sdk.KV_VC_ADR_State_Read_Count(), 0);
}

TEST_F(AdrEngine, ThrowingCallbackKeepsTheReport) {
    // Throws an int, which a handler for std::exception would not catch. The exception must not
    // leave GotAdrData, and the report must still be queued afterwards.
    sdk.pAdrE->add_AdrEvent([](int) -> int { throw 1; });
    const Bytes p = payload(0xB7, {0x00, 0x05, 0x01});
    EXPECT_NO_THROW(sdk.GotAdrData(p.data(), 17));
    EXPECT_EQ(sdk.KV_VC_ADR_State_Read_Count(), 1);
}

// ---- Operations -------------------------------------------------------------------------------

TEST_F(AdrEngine, SetOperationsSendTheirCommandAndFollowTheAck) {
    const std::pair<uint8_t, std::function<bool(MivoSDK&)>> ops[] = {
        {0x26, [](MivoSDK& s) { return s.KV_VC_Set_RAWCAN_ADR_Info(speedSource()); }},
        {0x28, [](MivoSDK& s) { return s.KV_VC_Set_RAWCAN_ADR_Request(requestFrame()); }},
        {0x2B, [](MivoSDK& s) { return s.KV_VC_Set_RAWCAN_ADR_DIR_Info(directionSource()); }},
        {0x2D, [](MivoSDK& s) { return s.KV_VC_Set_RAWCAN_ADR_DIR_Request(requestFrame()); }},
    };
    for (const auto& [code, op] : ops) {
        // Status 0 means accepted and makes the operation return true; 3 stands for a refusal and
        // must give false.
        for (const auto& [status, accepted] : {std::pair{0, true}, {3, false}}) {
            // The acknowledgement is queued before the operation starts, so the operation finds it
            // waiting and the test needs no second thread.
            answer(payload(0xA0, {static_cast<uint8_t>(status)}));
            EXPECT_EQ(op(sdk), accepted) << std::hex << int(code) << " status " << status;
            // Taking the frame off the port in each round keeps it from being mistaken for the
            // next one. The code sits at index 2, behind 10 02, and the command goes out even when
            // the box refuses it.
            const Bytes sent = peer.receive(21);
            ASSERT_EQ(sent.size(), 21u);
            EXPECT_EQ(sent[2], code);
        }
    }
}

TEST_F(AdrEngine, SetSpeedWaitsForNothing) {
    // This acknowledgement is bait: if the feed took one, the count at the end would drop to 0.
    answer(payload(0xA0, {0x00}));
    ASSERT_TRUE(sdk.KV_VC_Set_AdrSpeed(speed_data_t{60, 1}));
    EXPECT_EQ(peer.receive(21), frame(0x25, {0x00, 0x3C, 0x01}, 21));
    EXPECT_EQ(sdk.GotAckData_count(), 1) << "no acknowledgement is taken";
}

TEST_F(AdrEngine, GetOperationsTakeAWaitingAnswer) {
    // All five answers are queued up front, so each get has to pick its own kind from among the
    // others. The frame checks show that the request is still sent although an answer is already
    // there.
    answer(payload(0xB9, with(kSpeedSourceBytes, 0x01)));
    answer(payload(0xBA, kRequestFrameBytes));
    answer(payload(0xBC, with(kDirectionSourceBytes, 0x01)));
    answer(payload(0xBD, kRequestFrameBytes));
    answer(payload(0xBB, {0x3C, 0x01}));

    Get_RAWCAN_ADR_info_t info;
    ASSERT_TRUE(sdk.KV_VC_Get_RAWCAN_ADR_Info(info));
    EXPECT_EQ(info.request_time, 0x01F4);
    EXPECT_EQ(peer.receive(21), frame(0x27, {}, 21));

    can_message_t req;
    ASSERT_TRUE(sdk.KV_VC_Get_RAWCAN_ADR_Request(req));
    EXPECT_EQ(req.id, 0x7DFu);
    EXPECT_EQ(peer.receive(21), frame(0x29, {}, 21));

    Get_RAWCAN_ADR_DIR_info_t dir;
    ASSERT_TRUE(sdk.KV_VC_Get_RAWCAN_ADR_DIR_Info(dir));
    EXPECT_EQ(dir.OnOff, 1);
    EXPECT_EQ(peer.receive(21), frame(0x2C, {}, 21));

    can_message_t dirReq;
    ASSERT_TRUE(sdk.KV_VC_Get_RAWCAN_ADR_DIR_Request(dirReq));
    EXPECT_EQ(dirReq.data, requestFrame().data);
    EXPECT_EQ(peer.receive(21), frame(0x2E, {}, 21));

    speed_data_t speed;
    ASSERT_TRUE(sdk.KV_VC_Get_Speed_Data(speed));
    EXPECT_EQ(speed.speed, 0x3C);
    EXPECT_EQ(speed.direction, 0x01);
    EXPECT_EQ(peer.receive(21), frame(0x30, {}, 21));
}

// Waits the whole two seconds by design.
TEST_F(AdrEngine, GetSpeedWithoutAnswerFailsAndLeavesTheRecord) {
    // Starting values other than zero make it visible if a failed read clears or overwrites the
    // record.
    speed_data_t speed{7, 8};
    EXPECT_FALSE(sdk.KV_VC_Get_Speed_Data(speed));
    EXPECT_EQ(speed.speed, 7);
    EXPECT_EQ(speed.direction, 8);
}

TEST(AdrClosed, OperationsFailAtOnceOnAClosedPort) {
    MivoSDK sdk;
    // Initialised but without KV_VC_OpenPort. The feed waits for no acknowledgement, so its
    // failure here has to come from the port being closed.
    sdk.KV_VC_Init();
    speed_data_t speed{7, 8};
    EXPECT_FALSE(sdk.KV_VC_Set_AdrSpeed(speed));
    EXPECT_FALSE(sdk.KV_VC_Set_RAWCAN_ADR_Info(speedSource()));
    EXPECT_FALSE(sdk.KV_VC_Get_Speed_Data(speed));
    EXPECT_EQ(speed.speed, 7);
}

}  // namespace
