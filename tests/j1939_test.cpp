// J1939: message frames and decoding, filter commands, the removal plan, and the engine's
// mirror, counts and queues.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <future>
#include <vector>

#include "core/messages/can/CanFrames.h"
#include "core/messages/j1939/J1939Frames.h"
#include "support/EngineSeam.h"
#include "support/FrameBytes.h"
#include "support/PtyPeer.h"

namespace {

using namespace KorvelMivoSDK;
namespace j1939 = mivo::j1939;
using mivo::test::Bytes;
using mivo::test::bytesOf;
using mivo::test::frame;
using mivo::test::payload;

// The payload of an answer frame (code first), as the dispatch hands it to a decoder.
Bytes payloadOf(const Bytes& wholeFrame) {
    // A frame has two bytes before the code and two after the fields, so a 21-byte frame leaves
    // 17: the code at index 0 and 16 field bytes. That is why the decoders below are handed a
    // length of 17.
    return Bytes(wholeFrame.begin() + 2, wholeFrame.end() - 2);
}

// Leaves id, dp, pf and ps unset, since the encoder takes the identifier from p, pgn and sa. The
// eight data bytes are filled whatever dlc says.
J1939_message_t message(uint8_t port, uint8_t p, uint32_t pgn, uint8_t sa, uint8_t dlc) {
    J1939_message_t m;
    m.port = port;
    m.p = p;
    m.pgn = pgn;
    m.sa = sa;
    m.dlc = dlc;
    m.data = {1, 2, 3, 4, 5, 6, 7, 8};
    return m;
}

// Filter read answer naming table row `row`.
Bytes filterAnswer(uint8_t port, uint16_t row) {
    // The row goes high byte first: row 1014 is 0x03F6 and is sent as 0x03, 0xF6. The four bytes
    // between port and row are filler that must not affect the decoded result.
    return frame(0xA3, {port, 0xAA, 0xBB, 0xCC, 0xDD, static_cast<uint8_t>(row >> 8),
                        static_cast<uint8_t>(row)});
}

// The count is also high byte first, so 0x0102 travels as 0x01, 0x02.
Bytes countAnswer(uint8_t port, uint16_t count) {
    return frame(0x88, {port, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
}

// ---- Pure layouts -----------------------------------------------------------------------------

TEST(J1939Frames, DataFrameBuildsTheIdentifierFromPriorityPgnAndSource) {
    // The fields set next contradict pgn 0xF004, whose own split would be pf 0xF0 and ps 0x04. The
    // expected bytes hold only if the encoder ignores them.
    J1939_message_t noisy = message(1, 3, 0xF004, 0x00, 8);
    noisy.id = 0xFFFFFFFF;  // never read when sending
    noisy.dp = 1;
    noisy.pf = 0x12;
    noisy.ps = 0x34;
    struct Case {
        J1939_message_t m;
        Bytes idAndAfter;  // frame bytes 3 .. 10
    };
    // The first identifier byte is the priority shifted left by two, plus the top two bits of the
    // 18-bit pgn. Priority 3 gives 0x0C and priority 6 gives 0x18; priority 7 with pgn 0x3FFFF
    // gives 0x1C + 0x03 = 0x1F.
    const Case cases[] = {
        {noisy, {0x01, 0x0C, 0xF0, 0x04, 0x00, 0x01, 0x00, 0x08}},
        // PDU1: the destination travels in the low byte of pgn.
        {message(0, 6, 0xEA17, 0xF9, 3), {0x00, 0x18, 0xEA, 0x17, 0xF9, 0x01, 0x00, 0x03}},
        // The largest values the identifier carries.
        {message(1, 7, 0x3FFFF, 0xFF, 8), {0x01, 0x1F, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x08}},
    };
    for (const auto& c : cases) {
        // All eight data bytes are expected even for the case with dlc 3: the length byte tells
        // the box how many count, and the encoder does not blank the rest.
        Bytes fields = c.idAndAfter;
        fields.insert(fields.end(), c.m.data.begin(), c.m.data.end());
        for (int length : {21, 27}) {
            EXPECT_EQ(bytesOf(j1939::encodeData(c.m, length)), frame(0x01, fields, length))
                << "pgn " << std::hex << c.m.pgn << " length " << std::dec << length;
        }
    }
}

TEST(J1939Frames, DecoderSplitsTheIdentifierAndKeepsTheBoxPgn) {
    struct Case {
        Bytes fields;  // payload bytes 1 ..
        uint32_t id;
        uint8_t p, dp, pf, ps, sa;
        uint32_t pgn;
        uint8_t dlc;
    };
    // In 0x18FEF117 the first byte 0x18 gives priority 6 and data page 0, and the next three are
    // pf, ps and sa. The pgn is read from the three bytes after the identifier, not rebuilt from
    // it. The last case sends a length of 0x0C, which is capped at 8, the size of the data array.
    const Case cases[] = {
        {{0x18, 0xFE, 0xF1, 0x17, 0x00, 0xFE, 0xF1, 0x08},
         0x18FEF117,
         6,
         0,
         0xFE,
         0xF1,
         0x17,
         0xFEF1,
         8},
        {{0x1F, 0x01, 0x02, 0x03, 0x01, 0x23, 0x45, 0x02},
         0x1F010203,
         7,
         1,
         0x01,
         0x02,
         0x03,
         0x12345,
         2},
        // Bit 1 (extended data page) shows only in id; a pgn unlike the identifier is kept.
        {{0x02, 0xEA, 0x00, 0xF9, 0x00, 0x00, 0x00, 0x00},
         0x02EA00F9,
         0,
         0,
         0xEA,
         0x00,
         0xF9,
         0,
         0},
        {{0x0C, 0xF0, 0x04, 0x00, 0x00, 0xF0, 0x04, 0x0C},
         0x0CF00400,
         3,
         0,
         0xF0,
         0x04,
         0x00,
         0xF004,
         8},
    };
    for (const auto& c : cases) {
        // Eight header fields and eight data bytes fill the 16 field bytes exactly, so a decoder
        // that starts the data one byte off gives a visibly shifted array.
        Bytes fields = c.fields;
        for (uint8_t d = 0xD0; d < 0xD8; ++d)
            fields.push_back(d);
        const Bytes pl = payloadOf(frame(0x83, fields));
        // The port comes from the second argument, not from the payload: code 0x83 is the one the
        // engine maps to port 0, yet the result here must say 1.
        const auto m = j1939::decodeMessage(mivo::Payload(pl.data(), 17), 1);
        EXPECT_EQ(m.port, 1);
        EXPECT_EQ(m.id, c.id);
        EXPECT_EQ(m.p, c.p);
        EXPECT_EQ(m.dp, c.dp);
        EXPECT_EQ(m.pf, c.pf);
        EXPECT_EQ(m.ps, c.ps);
        EXPECT_EQ(m.sa, c.sa);
        EXPECT_EQ(m.pgn, c.pgn);
        EXPECT_EQ(m.dlc, c.dlc);
        EXPECT_EQ(m.data, (std::array<uint8_t, 8>{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}));
    }
}

TEST(J1939Frames, FilterAddNamesBankMaskAndRowOfThePgn) {
    struct Case {
        uint32_t pgn;
        Bytes fields;  // frame bytes 3 .. 15
    };
    // The second field is the bank and the last two are the row, high byte first: 0x00, 0x92 is
    // row 146 and 0x06, 0x7F is row 1663, the table's last. The encoder itself does not refuse an
    // absent PGN; KV_VC_J1939Filter_Config does that before anything is sent.
    const Case cases[] = {
        {0xF004, {1, 3, 0x01, 0, 0, 0, 0, 0xF3, 0x0F, 0xFB, 0x01, 0x00, 0x92}},
        {0xFEF1, {1, 2, 0x01, 0, 0, 0, 0, 0xE7, 0x01, 0x0E, 0x01, 0x03, 0xF6}},
        // Absent from the table: row 0 stands in, with bank 13.
        {0xFC00, {1, 13, 0x01, 0, 0, 0, 0, 0xF3, 0xFF, 0x00, 0x01, 0x00, 0x00}},
        {0x1FFFF, {1, 13, 0x01, 0, 0, 0, 0, 0xE6, 0x00, 0x00, 0x01, 0x06, 0x7F}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytesOf(j1939::encodeFilterAdd(1, c.pgn, 21)), frame(0x09, c.fields))
            << std::hex << c.pgn;
    }
}

TEST(J1939Frames, ResetCountAndReadRequests) {
    // 0xFC00 is not in the table and gets group 1, the same as PGN 0x0000 in row 0, so this lookup
    // falls back just as the filter add does.
    const std::pair<uint32_t, uint8_t> groups[] = {
        {0x0000, 1}, {0xFEF1, 0}, {0xFC00, 1}, {0xF02B, 7}, {0xF031, 6}, {0xF062, 5}, {0xF007, 3}};
    for (const auto& [pgn, group] : groups)
        EXPECT_EQ(j1939::priorityGroupOfPgn(pgn), group) << std::hex << pgn;

    EXPECT_EQ(bytesOf(j1939::encodeFilterReset(1, 5, 21)), frame(0x05, {1, 5, 0x01}));
    EXPECT_EQ(bytesOf(j1939::encodeFilterCountRequest(1, 27)), frame(0x08, {1}, 27));
    // The read request has room for 16 bits of the index: 0x12345 goes out as 0x23, 0x45, and -1
    // as 0xFF, 0xFF.
    EXPECT_EQ(bytesOf(j1939::encodeFilterRead(1, 0x12345, 21)), frame(0x07, {1, 0, 0x23, 0x45}));
    EXPECT_EQ(bytesOf(j1939::encodeFilterRead(0, -1, 21)), frame(0x07, {0, 0, 0xFF, 0xFF}));

    // J1939 has no configuration frame of its own; portConfig fills the CAN configuration and the
    // CAN encoder lays it out.
    const can_config_t cfg = j1939::portConfig(1);
    EXPECT_EQ(bytesOf(mivo::can::encodeConfig(cfg, 21)), frame(0x02, {1, 0x03, 0x00}));
}

TEST(J1939Frames, FilterAnswersGiveCountAndRowPgn) {
    // The two count bytes differ, so reading them in the wrong order would give 0x0201 and fail.
    const Bytes cnt = payloadOf(countAnswer(1, 0x0102));
    const auto c = j1939::decodeFilterCount(mivo::Payload(cnt.data(), 17));
    EXPECT_EQ(c.port, 1);
    EXPECT_EQ(c.count, 0x0102);

    // The first and last rows are both covered. Row 0 decodes to PGN 0, a real value, which is why
    // the decoder reports a bad row with an empty result and not with a zero PGN.
    const std::pair<uint16_t, uint32_t> rows[] = {{0, 0x0000}, {146, 0xF004}, {1663, 0x1FFFF}};
    for (const auto& [row, pgn] : rows) {
        const Bytes pl = payloadOf(filterAnswer(1, row));
        const auto e = j1939::decodeFilter(mivo::Payload(pl.data(), 17));
        ASSERT_TRUE(e) << row;
        EXPECT_EQ(e->port, 1);
        EXPECT_EQ(e->row, row);
        EXPECT_EQ(e->pgn, pgn);
    }
    // 1664 is the first row past the table, one more than the last valid row above.
    for (uint16_t row : {1664, 0xFFFF}) {
        const Bytes pl = payloadOf(filterAnswer(0, row));
        EXPECT_FALSE(j1939::decodeFilter(mivo::Payload(pl.data(), 17))) << row;
    }
}

// ---- Removal plan -------------------------------------------------------------------------------

j1939::FilterTable mirrorWith(std::initializer_list<std::pair<int, uint32_t>> rows) {
    j1939::FilterTable t;
    // Unused rows need the empty mark because 0 is a real PGN, the one in row 0.
    t.fill(j1939::kEmpty);
    for (const auto& [row, pgn] : rows)
        t[static_cast<std::size_t>(row)] = pgn;
    return t;
}

// planRemoval works on the mirror and count alone and sends nothing. It returns the new count,
// lowered by one only if the PGN is mirrored, and the PGNs to add again after the reset.
TEST(J1939Removal, ResetsThenReaddsTheOthersInRowOrderUntilTheCount) {
    const auto three = mirrorWith({{146, 0xF004}, {1014, 0xFEF1}, {1285, 0x1ED00}});
    const auto withRow0 = mirrorWith({{0, 0x0000}, {146, 0xF004}, {1014, 0xFEF1}});
    struct Case {
        const char* name;
        j1939::FilterTable mirror;
        uint16_t count;
        uint32_t pgn;
        uint16_t newCount;
        std::vector<uint32_t> readds;
    };
    // The new count is compared after a row is handled, empty rows included. With count 0, an
    // empty row 0 ends the walk with nothing to add, while a mirrored row 0 gets in before the
    // comparison. When a held PGN takes the count from 0 to 65535, the table is too short to reach
    // it, so all the other mirrored PGNs are added again.
    const Case cases[] = {
        {"held", three, 3, 0xFEF1, 2, {0xF004, 0x1ED00}},
        {"not held", three, 3, 0xF003, 3, {0xF004, 0xFEF1, 0x1ED00}},
        {"not held, count reached early", three, 2, 0xF003, 2, {0xF004, 0xFEF1}},
        {"count above the mirror", three, 9, 0xF004, 8, {0xFEF1, 0x1ED00}},
        {"count 0, not held", three, 0, 0xF003, 0, {}},
        {"count 0, not held, row 0 mirrored", withRow0, 0, 0xF003, 0, {0x0000}},
        {"count 0, held wraps", three, 0, 0xF004, 65535, {0xFEF1, 0x1ED00}},
        {"empty mark is never held", three, 3, j1939::kEmpty, 3, {0xF004, 0xFEF1, 0x1ED00}},
    };
    for (const auto& c : cases) {
        const auto plan = j1939::planRemoval(c.mirror, c.count, c.pgn);
        EXPECT_EQ(plan.count, c.newCount) << c.name;
        EXPECT_EQ(plan.readds, c.readds) << c.name;
    }
}

// ---- Engine without a port
// ------------------------------------------------------------------------

// The mirror is process-wide; clearing it lets the cases also run in one process.
using Sdk = MivoSDK;
using KorvelMivoSDK::EngineSeam;

// Drives the receive path by hand with no port open, so results can be checked as soon as a call
// returns. The per-port filter totals are process-wide as well and are not assumed to be zero: a
// case sets them first or compares with the value before.
class J1939Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        sdk.KV_VC_Init();
        EngineSeam::clearJ1939Mirrors();
    }
    // Takes whole frames, header and trailer included, so the bytes pass through the frame parser
    // before they are dispatched.
    void feed(const Bytes& bytes) {
        sdk.processReceivedBytes(bytes.data(), static_cast<int>(bytes.size()));
    }
    static bool mirrorIsEmpty() {
        for (uint8_t port : {0, 1})
            for (int row = 0; row < kJ1939TableRows; ++row)
                if (console::J1939FilterMirror(port, row) != kJ1939FilterEmpty) return false;
        return true;
    }
    Sdk sdk;
};

TEST_F(J1939Engine, MessagesTakeTheirPortFromTheCodeAndRaiseTheEvent) {
    std::vector<int> counts;
    // The callback has already run when feed returns, so the counts need no waiting. Nothing is
    // read between the two frames, so the count passed goes from 1 to 2 with the queue.
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E type, int cnt) {
        EXPECT_EQ(type, SDK_EVENT_J1939);
        counts.push_back(cnt);
        return 0;
    });
    const Bytes fields{0x18, 0xFE, 0xF1, 0x17, 0x00, 0xFE, 0xF1, 0x08};
    // The fields are identical and only the code differs: 0x83 means port 0 and 0x89 means port 1.
    // Both ports share one message queue, read in order of arrival.
    feed(frame(0x83, fields));
    feed(frame(0x89, fields));
    EXPECT_EQ(counts, (std::vector<int>{1, 2}));
    ASSERT_EQ(sdk.KV_VC_J1939_Read_Count(), 2);

    J1939_message_t m;
    ASSERT_TRUE(sdk.KV_VC_J1939_Read(m));
    EXPECT_EQ(m.port, 0);
    EXPECT_EQ(m.pgn, 0xFEF1u);
    ASSERT_TRUE(sdk.KV_VC_J1939_Read(m));
    EXPECT_EQ(m.port, 1);
    EXPECT_EQ(m.sa, 0x17);
    EXPECT_FALSE(sdk.KV_VC_J1939_Read(m));
}

TEST_F(J1939Engine, DataQueueFollowsItsCapacity) {
    Queue_buffer_t q;
    // The current capacities are fetched first so that the set call changes j1939Buf and hands the
    // other queues' values back as they were.
    sdk.KV_VC_GetQueueBuffer(q);
    q.j1939Buf = 2;
    sdk.KV_VC_SetQueueBuffer(q);
    for (uint8_t sa = 1; sa <= 3; ++sa)
        feed(frame(0x83, {0x18, 0xFE, 0xF1, sa}));
    // With room for two, the third message pushes out the oldest: sources 2 and 3 remain, and the
    // next read gives 2.
    EXPECT_EQ(sdk.KV_VC_J1939_Read_Count(), 2);
    J1939_message_t m;
    ASSERT_TRUE(sdk.KV_VC_J1939_Read(m));
    EXPECT_EQ(m.sa, 2);
}

TEST_F(J1939Engine, FilterAnswerQueuesThePgnAndSetsThePortsMirror) {
    feed(filterAnswer(1, 146));
    EXPECT_EQ(sdk.GotQJ1939filterData_count(1), 1);
    EXPECT_EQ(sdk.GotQJ1939filterData_count(0), 0);
    EXPECT_EQ(console::J1939FilterMirror(1, 146), 0xF004u);
    EXPECT_EQ(console::J1939FilterMirror(0, 146), kJ1939FilterEmpty);
    // The queue and the mirror are separate: looking at the mirror above did not consume the
    // queued PGN. An empty queue gives the empty mark, as 0 would be a valid PGN.
    EXPECT_EQ(sdk.GotQJ1939filterData(1), 0xF004u);
    EXPECT_EQ(sdk.GotQJ1939filterData(1), kJ1939FilterEmpty);  // drained

    // Any port other than 0 is port 1.
    feed(filterAnswer(7, 1014));
    EXPECT_EQ(console::J1939FilterMirror(1, 1014), 0xFEF1u);
    EXPECT_EQ(sdk.GotQJ1939filterData_count(1), 1);
}

TEST_F(J1939Engine, FilterAnswerBeyondTheTableIsIgnored) {
    feed(filterAnswer(0, 1664));
    feed(filterAnswer(1, 0xFFFF));
    EXPECT_EQ(sdk.GotQJ1939filterData_count(0), 0);
    EXPECT_EQ(sdk.GotQJ1939filterData_count(1), 0);
    EXPECT_TRUE(mirrorIsEmpty());
    EXPECT_EQ(console::J1939FilterMirror(0, 1664), kJ1939FilterEmpty);  // no read past the end
}

TEST_F(J1939Engine, CountAnswerIsQueuedAndBecomesThePortsCount) {
    // Port 0's total may be left from an earlier case in the same process, so it is compared with
    // itself and not with zero.
    const uint16_t before = console::J1939FilterTotal(0);
    feed(countAnswer(1, 0x0102));
    EXPECT_EQ(sdk.GotQJ1939filter_QCnt(1), 1);
    EXPECT_EQ(sdk.GotQJ1939filter_QCnt(0), 0);
    EXPECT_EQ(console::J1939FilterTotal(1), 0x0102);
    EXPECT_EQ(console::J1939FilterTotal(0), before);
    // Reading the total above took nothing from the queue. An empty queue gives 0 here, which
    // looks the same as a count of zero, so a caller has to ask GotQJ1939filter_QCnt first.
    EXPECT_EQ(sdk.GotQJ1939filterTotal(1), 0x0102);
    EXPECT_EQ(sdk.GotQJ1939filterTotal(1), 0);  // drained
}

TEST_F(J1939Engine, OperationsFailWithoutAPort) {
    J1939_message_t m = message(0, 6, 0xFEF1, 0, 8);
    EXPECT_FALSE(sdk.KV_VC_J1939_Write(m));
    EXPECT_FALSE(sdk.KV_VC_J1939Port_Config(0));
    EXPECT_FALSE(sdk.KV_VC_J1939Filter_Config(1, 0, 0xFEF1));
    EXPECT_EQ(sdk.KV_VC_J1939_get_filter_count(0), 0);  // returns at once: nothing was written

    // A removal ends at its first failed add, and still lowers the count of a mirrored PGN.
    feed(filterAnswer(0, 146));
    feed(filterAnswer(0, 1014));
    feed(countAnswer(0, 2));
    // Rows 146 and 1014 are mirrored and the count is 2. The planned count of 1 is stored although
    // the sending fails, so a false result does not mean the total is unchanged.
    EXPECT_FALSE(sdk.KV_VC_J1939Filter_Config(2, 0, 0xF004));
    EXPECT_EQ(console::J1939FilterTotal(0), 1);
}

// ---- Engine on a port
// -----------------------------------------------------------------------------

class J1939Port : public J1939Engine {
  protected:
    // The base set-up comes first because the SDK has to be initialised before it opens the port.
    void SetUp() override {
        J1939Engine::SetUp();
        ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    }
    // Goes through the pseudo-terminal and the SDK's receive thread, unlike answer(). Status 0 is
    // success; another value makes the waiting request return false.
    void ack(uint8_t status = 0) { peer.send(frame(0xA0, {status})); }
    // Hands an answer straight to the dispatch; the port's receive thread owns the state machine.
    void answer(const Bytes& wholeFrame) {
        // The dispatch expects the code first, so the framing is stripped here. It runs on the
        // test's own thread, and its effects are there when the call returns.
        const Bytes p = payloadOf(wholeFrame);
        sdk.console_Analysize(p.data(), static_cast<int>(p.size()));
    }

    mivo::test::PtyPeer peer;
};

TEST_F(J1939Port, WriteAndPortConfigSendTheirFrames) {
    // A message write waits for no acknowledgement, so it can be called directly. Requests that do
    // wait run in std::async below, leaving this thread free to play the box.
    ASSERT_TRUE(sdk.KV_VC_J1939_Write(message(1, 3, 0xF004, 0x00, 8)));
    EXPECT_EQ(peer.receive(21), frame(0x01, {0x01, 0x0C, 0xF0, 0x04, 0x00, 0x01, 0x00, 0x08, 1, 2,
                                             3, 4, 5, 6, 7, 8}));

    auto config = std::async(std::launch::async, [&] { return sdk.KV_VC_J1939Port_Config(1); });
    EXPECT_EQ(peer.receive(21), frame(0x02, {0x01, 0x03, 0x00}));
    ack(1);
    EXPECT_FALSE(config.get());  // status other than 0
}

TEST_F(J1939Port, OpenAndCloseEmptyTheMirrorButKeepTheCounts) {
    answer(filterAnswer(0, 146));
    answer(countAnswer(0, 4));
    ASSERT_EQ(console::J1939FilterMirror(0, 146), 0xF004u);
    // The closing and the reopening are checked separately: the answer dispatched while the port
    // is closed fills the mirror again, so finding it empty after the open shows that opening
    // clears it too. The total of 4 survives both.
    sdk.KV_VC_ClosePort();
    EXPECT_TRUE(mirrorIsEmpty());
    answer(filterAnswer(1, 1014));
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    EXPECT_TRUE(mirrorIsEmpty());
    EXPECT_EQ(console::J1939FilterTotal(0), 4);
}

TEST_F(J1939Port, AddAndResetRequestsWaitForOneAck) {
    struct Case {
        uint8_t type;
        uint32_t pgn;
        Bytes frame;
    };
    // Type 1 adds and type 3 resets. A reset sends the priority group of the given PGN, not the
    // PGN itself: 0x0000 gives group 1 and 0xFEF1 gives group 0.
    const Case cases[] = {
        {1, 0xF004, frame(0x09, {0, 3, 0x01, 0, 0, 0, 0, 0xF3, 0x0F, 0xFB, 0x01, 0x00, 0x92})},
        {3, 0x0000, frame(0x05, {0, 1, 0x01})},
        {3, 0xFEF1, frame(0x05, {0, 0, 0x01})},
    };
    for (const auto& c : cases) {
        auto done = std::async(std::launch::async,
                               [&] { return sdk.KV_VC_J1939Filter_Config(c.type, 0, c.pgn); });
        // The request is read before the acknowledgement is sent, so the answer cannot arrive
        // ahead of the request it belongs to.
        EXPECT_EQ(peer.receive(21), c.frame) << int(c.type) << " " << std::hex << c.pgn;
        ack();
        EXPECT_TRUE(done.get());
    }
}

// The command names a PGN by its row in the box's table; one the table lacks would go out as
// row 0, a filter for another PGN.
TEST_F(J1939Port, AddOfAPgnOutsideTheTableIsRefusedAndSendsNothing) {
    // Called without std::async since no acknowledgement will come: the refusal has to happen
    // before any wait.
    EXPECT_FALSE(sdk.KV_VC_J1939Filter_Config(1, 0, 0x12345));
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(50)).empty());
}

// The removal plans from the mirror and total, so both are filled first, as they would be by the
// box's own answers.
TEST_F(J1939Port, RemovalResetsAndReaddsTheRestLeavingTheMirror) {
    answer(filterAnswer(0, 146));
    answer(filterAnswer(0, 1014));
    answer(filterAnswer(0, 1285));
    answer(countAnswer(0, 3));

    auto done =
        std::async(std::launch::async, [&] { return sdk.KV_VC_J1939Filter_Config(2, 0, 0xFEF1); });
    // Group 0 from the removed PGN's row, then the two others in row order.
    EXPECT_EQ(peer.receive(21), frame(0x05, {0, 0, 0x01}));
    // The reset and both adds arrive before any acknowledgement is sent, so the removal does not
    // wait between frames; the single one below completes it.
    EXPECT_EQ(peer.receive(21), bytesOf(j1939::encodeFilterAdd(0, 0xF004, 21)));
    EXPECT_EQ(peer.receive(21), bytesOf(j1939::encodeFilterAdd(0, 0x1ED00, 21)));
    ack();
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(50)).empty());

    // The total drops from 3 to 2 while the removed PGN stays in its mirror row, so a mirrored PGN
    // is not proof of a filter still set in the box.
    EXPECT_EQ(console::J1939FilterTotal(0), 2);
    EXPECT_EQ(console::J1939FilterMirror(0, 1014), 0xFEF1u);
}

TEST_F(J1939Port, FilterGetSendsTheIndexAndGivesThePgn) {
    uint32_t pgn = 0;
    auto done =
        std::async(std::launch::async, [&] { return sdk.KV_VC_J1939Filter_Get(1, 0x10005, pgn); });
    // Index 0x10005 loses its upper bits and goes out as 0x0005. The PGN returned comes from the
    // row in the answer, here 1014, and that row is also the one mirrored.
    EXPECT_EQ(peer.receive(21), frame(0x07, {1, 0, 0x00, 0x05}));
    peer.send(filterAnswer(1, 1014));
    EXPECT_TRUE(done.get());
    EXPECT_EQ(pgn, 0xFEF1u);
    EXPECT_EQ(console::J1939FilterMirror(1, 1014), 0xFEF1u);
}

// Waits out the whole 2-second poll.
TEST_F(J1939Port, FilterCountReturnsTheLaterOfTwoAnswers) {
    auto count =
        std::async(std::launch::async, [&] { return sdk.KV_VC_J1939_get_filter_count(1); });
    EXPECT_EQ(peer.receive(21), frame(0x08, {1}));
    // Both answers are joined into one write so that they arrive together well within the poll.
    // The call must not stop at the first value, 4, but return the last one received, 7.
    Bytes both = countAnswer(1, 4);
    const Bytes second = countAnswer(1, 7);
    both.insert(both.end(), second.begin(), second.end());
    peer.send(both);
    EXPECT_EQ(count.get(), 7);
    EXPECT_EQ(console::J1939FilterTotal(1), 7);
}

}  // namespace
