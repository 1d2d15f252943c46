// ISO-TP channels talking to each other on a bus whose clock the test drives.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "MivoDiag/IsoTp.h"
#include "MivoDiag/Obd2.h"
#include "support/DiagSinks.h"

using namespace mivo::diag;
using mivo::test::CountingCanSink;
using mivo::test::isoTpIds;

namespace {

struct Sent {
    CanFrame frame;
    // Holds the bus clock at the moment of the send, so the difference between two entries is the
    // separation the sender kept.
    Micros at;
};

// A bus of two ends: what one end sends the other gets at the same time, unless `drop` says
// otherwise; every frame is kept with its time.
struct Bus : CanSink {
    std::vector<Sent> log;
    // Frames wait here until `Pair::run` hands them out, so no channel is called back from inside
    // its own `send`.
    std::deque<CanFrame> pending;
    // Left empty, it loses nothing. A test's function may count frames, because `send` calls it
    // once for each one.
    std::function<bool(const CanFrame&)> drop;
    Micros now = 0;
    // Logs before asking `drop` and returns true either way: a lost frame still shows in `log`,
    // and the sender can't tell that it was lost.
    bool send(const CanFrame& f) override {
        log.push_back({f, now});
        if (!drop || !drop(f)) pending.push_back(f);
        return true;
    }
    std::vector<Sent> from(uint32_t id) const {
        std::vector<Sent> out;
        for (const Sent& s : log)
            if (s.frame.id == id) out.push_back(s);
        return out;
    }
};

// Keeps what a channel reports, in order. The bytes are copied, so the checks don't depend on how
// long the channel keeps its buffer. In `failures`, the bool is true for the sending side.
struct Recorder : IsoTpListener {
    std::vector<std::vector<uint8_t>> messages;
    std::vector<std::pair<bool, IsoTpError>> failures;
    int sentCount = 0;
    void received(const uint8_t* d, std::size_t n) override { messages.emplace_back(d, d + n); }
    void failed(bool sending, IsoTpError e) override { failures.emplace_back(sending, e); }
    void sent() override { ++sentCount; }
};

// The step of 7 is odd, so the values (3, 10, 17, ...) repeat only after 256 bytes. Consecutive
// frames carry 7 bytes each, so the content of neighbouring frames differs and a lost or swapped
// one shows in the comparison.
std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// A tester (0x7E0 -> 0x7E8) and a controller on one bus.
struct Pair {
    // The bus and both recorders stand before the channels because the channels are constructed
    // with them, and members are built in the order of declaration.
    Bus bus;
    Recorder testerEvents, ecuEvents;
    IsoTpChannel tester, ecu;
    // The two ends get mirrored identifiers: what one sends on is what the other listens to. The
    // controller's parameters come first, the tester's second.
    explicit Pair(IsoTpParams ecuParams = {}, IsoTpParams testerParams = {})
        : tester(isoTpIds(0x7E0, 0x7E8, testerParams), bus, testerEvents),
          ecu(isoTpIds(0x7E8, 0x7E0, ecuParams), bus, ecuEvents) {}
    // Delivers frames and advances the clock to the next deadline until both are idle or
    // `limit` passed.
    void run(Micros limit = 600'000 * kMs) {
        for (;;) {
            while (!bus.pending.empty()) {
                // Copied and popped before delivery, because a channel may answer at once and so
                // add to the queue. Both channels see each frame, their own included, and pick by
                // identifier.
                const CanFrame f = bus.pending.front();
                bus.pending.pop_front();
                tester.onFrame(f, bus.now);
                ecu.onFrame(f, bus.now);
            }
            // The minimum is right only because `kNever` compares above every real deadline: it
            // comes out when both ends are idle.
            const Micros next = std::min(tester.nextDeadline(), ecu.nextDeadline());
            if (next == kNever || next > limit) return;
            // A deadline may already lie behind the clock, and the clock must not run backwards.
            bus.now = std::max(bus.now, next);
            tester.poll(bus.now);
            ecu.poll(bus.now);
        }
    }
};

// `blockSize` 0 means one flow control for the whole message. `stMin` is the coded byte, not a
// time; `stMinMicros` turns it into microseconds.
struct TransferCase {
    std::size_t size;
    uint8_t blockSize;
    uint8_t stMin;
};

class Transfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(Transfer, ArrivesWholeWithFlowControlAndSeparationHonoured) {
    const TransferCase c = GetParam();
    // Only the receiver is configured: its flow control tells the sender the block size and the
    // separation, so the tester must take them from the bus.
    IsoTpParams receiver;
    receiver.blockSize = c.blockSize;
    receiver.stMin = c.stMin;
    Pair p(receiver);
    const auto data = pattern(c.size);
    ASSERT_TRUE(p.tester.send(data.data(), data.size(), 0));
    p.run();

    ASSERT_EQ(p.ecuEvents.messages.size(), 1u);
    EXPECT_EQ(p.ecuEvents.messages[0], data);
    EXPECT_TRUE(p.ecuEvents.failures.empty());
    EXPECT_EQ(p.testerEvents.sentCount, 1);

    const auto data_frames = p.bus.from(0x7E0);
    const auto fcs = p.bus.from(0x7E8);
    // Up to 7 bytes fit a single frame. Above that the first frame takes 6 and each consecutive
    // frame 7, rounded up: 13 bytes leave 7, so one frame; 14 leave 8, so two.
    const std::size_t cfs = c.size <= 7 ? 0 : (c.size - 6 + 6) / 7;
    ASSERT_EQ(data_frames.size(), 1 + cfs);
    for (const Sent& s : p.bus.log)
        EXPECT_EQ(s.frame.dlc, 8);  // padded
    if (cfs == 0) {
        EXPECT_TRUE(fcs.empty());
        return;
    }
    // One flow control after the first frame and one after each full block but the last.
    const std::size_t blocks = c.blockSize == 0 ? 1 : (cfs + c.blockSize - 1) / c.blockSize;
    EXPECT_EQ(fcs.size(), blocks);
    // Index 0 is the first frame and 1 the first consecutive one, which waits for flow control
    // rather than for the separation, so gaps count from 2. The index is also the frame's number:
    // frame 15 carries 0x2F, frame 16 wraps to 0x20.
    for (std::size_t i = 2; i < data_frames.size(); ++i) {
        EXPECT_GE(data_frames[i].at - data_frames[i - 1].at, stMinMicros(c.stMin)) << i;
        EXPECT_EQ(data_frames[i].frame.data[0], 0x20 | (i % 16)) << "sequence number";
    }
}

// Sizes sit on the edges: 7 and 8 around the single frame, 13 and 14 around one consecutive frame,
// 4095 as the largest length. The last case has 585 consecutive frames up to 127 ms apart, about
// 74 s of bus time, well inside the default limit of `run`.
INSTANTIATE_TEST_SUITE_P(SizesBlocksSeparation, Transfer,
                         ::testing::Values(TransferCase{1, 0, 0}, TransferCase{7, 0, 0},
                                           TransferCase{8, 0, 0}, TransferCase{13, 0, 0},
                                           TransferCase{14, 1, 0}, TransferCase{62, 8, 0},
                                           TransferCase{111, 3, 0x05}, TransferCase{112, 0, 0xF3},
                                           TransferCase{500, 15, 0x01}, TransferCase{4095, 0, 0},
                                           TransferCase{4095, 1, 0xF9},
                                           TransferCase{4095, 255, 0x7F}));

TEST(IsoTpSeparation, CodedValues) {
    // Up to 0x7F the code counts milliseconds, and 0xF1 to 0xF9 count steps of 100 microseconds.
    // The codes on either side of those ranges must give the longest separation, 127 ms, so an
    // unknown code slows the sender down instead of rushing the receiver.
    const std::pair<uint8_t, Micros> table[] = {{0x00, 0},      {0x01, 1000},   {0x7F, 127000},
                                                {0xF1, 100},    {0xF9, 900},    {0x80, 127000},
                                                {0xF0, 127000}, {0xFA, 127000}, {0xFF, 127000}};
    for (const auto& [coded, micros] : table)
        EXPECT_EQ(stMinMicros(coded), micros) << int(coded);
}

TEST(IsoTpReception, LostOrMisnumberedConsecutiveFrameHandsNothingOver) {
    struct Case {
        const char* name;
        int dropCf;  // 1-based consecutive frame that never arrives
        IsoTpError expected;
    } cases[] = {{"middle frame lost", 3, IsoTpError::WrongSequence},
                 {"last frame lost", 5, IsoTpError::Timeout}};
    for (const Case& c : cases) {
        Pair p;
        int cf = 0;
        // The order of the conditions matters: `cf` is raised only for consecutive frames from the
        // tester, so flow controls and the first frame don't shift the count.
        p.bus.drop = [&](const CanFrame& f) {
            return f.id == 0x7E0 && (f.data[0] >> 4) == 2 && ++cf == c.dropCf;
        };
        const auto data = pattern(40);  // first frame + 5 consecutive frames
        p.tester.send(data.data(), data.size(), 0);
        p.run();
        EXPECT_TRUE(p.ecuEvents.messages.empty()) << c.name;
        // Exactly one failure: with frame 3 lost, frame 4 breaks the sequence and frame 5 then
        // finds no reception under way, which must not be reported again.
        ASSERT_EQ(p.ecuEvents.failures.size(), 1u) << c.name;
        EXPECT_EQ(p.ecuEvents.failures[0].second, c.expected) << c.name;
        EXPECT_FALSE(p.ecu.receiving());
        if (c.expected == IsoTpError::Timeout) {
            // The lost frame is in the log too, so `back()` is the fifth consecutive frame. The
            // sender is finished by then, and the receiver's timeout is the last thing to move the
            // clock.
            EXPECT_EQ(p.bus.now, p.bus.from(0x7E0).back().at + 1000 * kMs) << "N_Cr";
        }
    }
}

TEST(IsoTpReception, NewMessageInTheMiddleReplacesTheBrokenOne) {
    CountingCanSink sink;
    Recorder r;
    IsoTpChannel ch(isoTpIds(0x7E0, 0x7E8), sink, r);
    // Announces 0x014 = 20 bytes and brings 6 of them, so the reception is still open when the
    // single frame arrives.
    CanFrame ff{0x7E8, false, 8, {0x10, 0x14, 1, 2, 3, 4, 5, 6}};
    CanFrame sf{0x7E8, false, 8, {0x03, 0x41, 0x0D, 0x20}};
    ch.onFrame(ff, 0);
    ch.onFrame(sf, 10);
    // One frame causes two reports: the open reception fails, and the new message of 3 bytes is
    // still handed over.
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].second, IsoTpError::Interrupted);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], (std::vector<uint8_t>{0x41, 0x0D, 0x20}));
}

TEST(IsoTpReception, MalformedFramesAreIgnoredAndCounted) {
    CountingCanSink sink;
    Recorder r;
    IsoTpChannel ch(isoTpIds(0x7E0, 0x7E8), sink, r);
    const CanFrame bad[] = {
        {0x7E8, false, 0, {}},                              // no PCI byte
        {0x7E8, false, 3, {0x05, 1, 2}},                    // single frame longer than its dlc
        {0x7E8, false, 8, {0x00}},                          // single frame of length 0
        {0x7E8, false, 8, {0x08}},                          // single frame of length 8
        {0x7E8, false, 8, {0x10, 0x05, 1, 2, 3, 4, 5, 6}},  // first frame of 5 bytes
        {0x7E8, false, 7, {0x10, 0x20, 1, 2, 3, 4, 5}},     // first frame short
        {0x7E8, false, 8, {0x21, 1, 2, 3, 4, 5, 6, 7}},     // consecutive, nothing under way
        {0x7E8, false, 8, {0x30, 0, 0}},                    // flow control, nothing sent
        {0x7E8, false, 8, {0x40}},                          // undefined frame type
    };
    // All go to the same channel, so a frame wrongly taken would also leave a state behind that
    // disturbs the ones after it.
    for (const CanFrame& f : bad)
        ch.onFrame(f, 0);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(r.failures.empty());
    // Not even the malformed first frames may be answered with a flow control.
    EXPECT_EQ(sink.sent, 0u);
    EXPECT_EQ(ch.ignored(), std::size(bad));
}

TEST(IsoTpReception, TooLongMessageGetsOverflowOnBothSides) {
    IsoTpParams small;
    // The message is one byte over this limit, and the receiver can tell so from the length in the
    // first frame.
    small.maxLength = 100;
    Pair p(small);
    const auto data = pattern(101);
    p.tester.send(data.data(), data.size(), 0);
    p.run();
    const auto fcs = p.bus.from(0x7E8);
    ASSERT_EQ(fcs.size(), 1u);
    // High nibble 3 marks a flow control, low nibble 2 the overflow status.
    EXPECT_EQ(fcs[0].frame.data[0], 0x32);
    ASSERT_EQ(p.testerEvents.failures.size(), 1u);
    EXPECT_EQ(p.testerEvents.failures[0], std::make_pair(true, IsoTpError::Overflow));
    ASSERT_EQ(p.ecuEvents.failures.size(), 1u);
    EXPECT_EQ(p.ecuEvents.failures[0], std::make_pair(false, IsoTpError::Overflow));
    EXPECT_EQ(p.bus.from(0x7E0).size(), 1u) << "no consecutive frame after the overflow";
}

TEST(IsoTpSending, FlowControlTimeoutsWaitsAndBadStatus) {
    struct Case {
        const char* name;
        std::vector<uint8_t> fcStatuses;  // flow controls the receiver answers, one per wait
        IsoTpError expected;
    } cases[] = {
        {"no flow control (N_Bs)", {}, IsoTpError::Timeout},
        {"waits, then silence", {0x31, 0x31}, IsoTpError::Timeout},
        {"too many waits", std::vector<uint8_t>(11, 0x31), IsoTpError::TooManyWaits},
        {"undefined status", {0x37}, IsoTpError::BadFlowControl},
    };
    for (const Case& c : cases) {
        CountingCanSink sink;
        Recorder r;
        IsoTpChannel ch(isoTpIds(0x7E0, 0x7E8), sink, r);
        // 20 bytes need more than a single frame, so the channel stops after the first frame and
        // waits for flow control.
        const auto data = pattern(20);
        ch.send(data.data(), data.size(), 0);
        Micros t = 0;
        for (uint8_t status : c.fcStatuses) {
            // Once the channel has given up, further flow controls would reach an idle channel and
            // test something else.
            if (!r.failures.empty()) break;
            ch.onFrame({0x7E8, false, 3, {status, 0, 0}}, t);
            t += status == 0x31 ? 10 * kMs : 0;
        }
        if (c.fcStatuses.empty() || c.fcStatuses.back() == 0x31) {
            // `t` has already moved 10 ms beyond the last wait, hence the step back. With two
            // waits, at 0 and 10 ms, `t` is 20 ms, silence starts at 10 ms and the timeout falls
            // at 1010 ms: each wait restarts the timer.
            const Micros silentFrom = c.fcStatuses.empty() ? 0 : t - 10 * kMs;
            ch.poll(silentFrom + 1000 * kMs - 1);
            if (c.expected == IsoTpError::Timeout) {
                EXPECT_TRUE(r.failures.empty()) << c.name;
            }
            // The case with too many waits is polled here as well: a transmission already given up
            // must not report a timeout on top.
            ch.poll(silentFrom + 1000 * kMs);
        }
        ASSERT_EQ(r.failures.size(), 1u) << c.name;
        EXPECT_EQ(r.failures[0], std::make_pair(true, c.expected)) << c.name;
        EXPECT_FALSE(ch.sending()) << c.name;
        EXPECT_EQ(sink.sent, 1u) << c.name << ": only the first frame went out";
        EXPECT_EQ(sink.last.data[0], 0x10) << c.name;
    }
}

TEST(IsoTpSending, RefusesWhileBusyAndOutOfRangeLengths) {
    CountingCanSink sink;
    Recorder r;
    IsoTpChannel ch({}, sink, r);
    // As long as the largest length asked for, so the pointer is valid for each call even if a
    // length were wrongly accepted. The length field has 12 bits, so 4095 is the most that can be
    // sent.
    const auto data = pattern(4096);
    EXPECT_FALSE(ch.send(data.data(), 0, 0));
    EXPECT_FALSE(ch.send(data.data(), 4096, 0));
    EXPECT_TRUE(ch.send(data.data(), 100, 0));
    EXPECT_FALSE(ch.send(data.data(), 10, 0)) << "a transmission is under way";
    EXPECT_EQ(sink.sent, 1u);
}

// ---- Several controllers answering one request ------------------------------------------

// Controllers answering from `answers` (response id -> frames in order) while the test
// delivers them interleaved; the exchange's flow control releases each one's next frames.
TEST(Obd2ExchangeTest, FunctionalRequestCollectsInterleavedAnswersFromSeveralControllers) {
    // The same exchange runs with 11-bit and 29-bit identifiers; only the identifiers and the
    // frame flag differ.
    for (const bool extended : {false, true}) {
        Bus bus;
        Obd2Target t;
        t.extended = extended;
        Obd2Exchange ex(t, bus);
        ASSERT_TRUE(ex.start({0x09, 0x02}, 0));
        ASSERT_EQ(bus.log.size(), 1u);
        EXPECT_EQ(bus.log[0].frame.id, extended ? 0x18DB33F1u : 0x7DFu);
        EXPECT_EQ(bus.log[0].frame.extended, extended);

        // In the 29-bit form the last byte is the controller's address and the one before it the
        // tester's. The flow control swaps them: 0x18DAF110 is answered on 0x18DA10F1.
        const uint32_t e1 = extended ? 0x18DAF110 : 0x7E8, e2 = extended ? 0x18DAF118 : 0x7E9;
        const std::string vin = "1HGCM82633A004352";
        std::vector<uint8_t> answer = {0x49, 0x02, 0x01};
        answer.insert(answer.end(), vin.begin(), vin.end());
        // 20 bytes: first frame and three consecutive frames from each controller
        auto frames = [&](uint32_t id) {
            std::vector<CanFrame> out;
            CanFrame ff{id, extended, 8, {0x10, 20}};
            std::copy(answer.begin(), answer.begin() + 6, ff.data.begin() + 2);
            out.push_back(ff);
            // The first frame takes bytes 0 to 5 of the answer, these two take 6 to 12 and 13 to
            // 19, which uses up the 20 bytes without padding.
            for (int i = 0; i < 2; ++i) {
                CanFrame cf{id, extended, 8, {static_cast<uint8_t>(0x21 + i)}};
                std::copy(answer.begin() + 6 + 7 * i, answer.begin() + 13 + 7 * i,
                          cf.data.begin() + 1);
                out.push_back(cf);
            }
            return out;
        };
        const auto a = frames(e1), b = frames(e2);
        // Each controller needs a reception of its own: frame 0x21 comes from both in turn, and a
        // shared sequence counter would reject the second one.
        ex.onFrame(a[0], 1 * kMs);
        ex.onFrame(b[0], 2 * kMs);
        ex.onFrame(a[1], 3 * kMs);
        ex.onFrame(b[1], 4 * kMs);
        ex.onFrame(b[2], 5 * kMs);
        EXPECT_FALSE(ex.done(5 * kMs)) << "one controller is in the middle of its answer";
        ex.onFrame(a[2], 6 * kMs);
        // Flow control went to each controller's own request identifier.
        ASSERT_EQ(bus.log.size(), 3u);
        EXPECT_EQ(bus.log[1].frame.id, extended ? 0x18DA10F1u : 0x7E0u);
        EXPECT_EQ(bus.log[2].frame.id, extended ? 0x18DA18F1u : 0x7E1u);
        EXPECT_FALSE(ex.done(6 * kMs + 99 * kMs)) << "others may still answer";
        // The wait for further controllers is 100 ms from the last frame taken, here the one at 6
        // ms, so it ends at 106 ms.
        EXPECT_TRUE(ex.done(6 * kMs + 100 * kMs));
        ASSERT_EQ(ex.answers().size(), 2u);
        // Answers stand in the order they were completed: the second controller started later but
        // finished first.
        EXPECT_EQ(ex.answers()[0].id, e2);
        EXPECT_EQ(ex.answers()[1].id, e1);
        for (const auto& ans : ex.answers()) {
            EXPECT_EQ(ans.data, answer);
            EXPECT_EQ(decodeVin(ans.data)->text, vin);
        }
    }
}

TEST(Obd2ExchangeTest, ResponsePendingExtendsTheWaitAndNegativeAnswersAreKept) {
    Bus bus;
    Obd2Target t;
    t.ecu = 0;  // physical: 0x7E0
    Obd2Exchange ex(t, bus);
    ex.start({0x04}, 0);
    EXPECT_EQ(bus.log[0].frame.id, 0x7E0u);
    // Comes 100 ms before the first timeout of 1000 ms and grants 5000 ms from its own arrival, so
    // the deadline becomes 5900 ms.
    ex.onFrame({0x7E8, false, 8, {0x03, 0x7F, 0x04, 0x78}}, 900 * kMs);
    ex.poll(1500 * kMs);
    EXPECT_FALSE(ex.done(1500 * kMs)) << "0x78 moved the deadline past the first timeout";
    EXPECT_EQ(ex.nextDeadline(), 5900 * kMs);
    ex.onFrame({0x7E8, false, 8, {0x03, 0x7F, 0x04, 0x22}}, 3000 * kMs);
    EXPECT_TRUE(ex.done(3000 * kMs)) << "the one controller asked has answered";
    // "Pending" is not an answer of its own: it leaves only the `pendingSeen` mark on the one that
    // follows.
    ASSERT_EQ(ex.answers().size(), 1u);
    EXPECT_EQ(ex.answers()[0].nrc, 0x22);
    EXPECT_TRUE(ex.answers()[0].pendingSeen);
    EXPECT_STREQ(nrcWords(0x22), "conditions not correct");

    // Pending without the answer ever coming: reported once the extended wait is over.
    Bus bus2;
    Obd2Exchange late(t, bus2);
    late.start({0x04}, 0);
    late.onFrame({0x7E8, false, 8, {0x03, 0x7F, 0x04, 0x78}}, 10 * kMs);
    late.poll(5010 * kMs);
    ASSERT_EQ(late.answers().size(), 1u);
    EXPECT_FALSE(late.answers()[0].transportError.empty());
    EXPECT_TRUE(late.done(5010 * kMs));

    // A controller that says "pending" for ever does not keep the exchange going for ever.
    Bus bus3;
    Obd2Exchange endless(t, bus3);
    endless.start({0x04}, 0);
    Micros now = 0;
    // Steps of 4 s stay below the 5 s extension, so each "pending" comes in time. At 28 s the
    // extension would reach 33 s but is held at 30 s, so the look at 32 s ends the loop. The 60 s
    // bound stops the test if the exchange never ends.
    for (; now < 60'000 * kMs && !endless.done(now); now += 4000 * kMs) {
        endless.onFrame({0x7E8, false, 8, {0x03, 0x7F, 0x04, 0x78}}, now);
        endless.poll(now);
        EXPECT_LE(endless.nextDeadline(), 30'000 * kMs);
    }
    EXPECT_EQ(now, 32'000 * kMs) << "the first look after the 30 s limit";
}

TEST(Obd2ExchangeTest, IgnoresOtherTrafficAndEndsAfterTheTimeoutWithoutAnswers) {
    Bus bus;
    Obd2Exchange ex({}, bus);
    ex.start({0x01, 0x00}, 0);
    ex.onFrame({0x123, false, 8, {0x02, 0x41, 0x00}}, 1);             // not a response id
    ex.onFrame({0x7E8, true, 8, {0x06, 0x41, 0x00, 1, 2, 3, 4}}, 2);  // 29-bit, not asked
    ex.onFrame({0x7E8, false, 8, {0x03, 0x49, 0x02, 0x01}}, 3);       // another service
    ex.onFrame({0x7E8, false, 8, {0x03, 0x7F, 0x09, 0x11}}, 4);       // negative, other service
    EXPECT_FALSE(ex.done(999 * kMs));
    // The timeout still counts from the start: the frames passed over above must not have extended
    // it.
    EXPECT_TRUE(ex.done(1000 * kMs));
    EXPECT_TRUE(ex.answers().empty());
    // The length byte takes one of the 8 bytes of the frame, which leaves 7 for the request.
    EXPECT_FALSE(ex.start({1, 2, 3, 4, 5, 6, 7, 8}, 0)) << "longer than a single frame";
}

}  // namespace
