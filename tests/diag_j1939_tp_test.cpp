// J1939 transport sessions between nodes on a bus whose clock the test drives: a sender, the
// addressed receiver and an observer that only listens.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "MivoDiag/J1939Tp.h"

using namespace mivo::diag;

namespace {

struct Sent {
    J1939Packet p;
    Micros at;
};

// Stores each report with its addresses, so a test can tell which session it belongs to. The data
// is copied and stays readable after the transport has dropped the session.
struct Events : J1939TpListener {
    struct Got {
        uint32_t pgn;
        uint8_t sa, da;
        std::vector<uint8_t> data;
    };
    struct Failed {
        bool sending;
        uint32_t pgn;
        uint8_t sa, da;
        TpFailure failure;
        uint8_t reason;
    };
    std::vector<Got> got;
    std::vector<Failed> failures;
    int sentCount = 0;
    void received(uint32_t pgn, uint8_t sa, uint8_t da, const uint8_t* d, std::size_t n) override {
        got.push_back({pgn, sa, da, std::vector<uint8_t>(d, d + n)});
    }
    void failed(bool sending, uint32_t pgn, uint8_t sa, uint8_t da, TpFailure f,
                uint8_t reason) override {
        failures.push_back({sending, pgn, sa, da, f, reason});
    }
    void sent(uint32_t, uint8_t) override { ++sentCount; }
};

// Declared ahead because `Bus` and `Node` refer to each other. `Bus::run` is defined below `Node`
// for the same reason: it calls into the transport of each node.
struct Node;

// Every packet reaches every node but its sender, unless `drop` keeps it off the bus.
struct Bus {
    // Not owned, and nothing takes a node off the list: a node must be declared after its bus,
    // stay at its address and live as long as the bus is run.
    std::vector<Node*> nodes;
    std::vector<Sent> log;
    // Keeps the sender beside the packet, so that delivery can leave it out.
    std::deque<std::pair<const Node*, J1939Packet>> pending;
    std::function<bool(const J1939Packet&)> drop;
    Micros now = 0;
    // A small `limit` stops the bus in the middle of a session, and a later call goes on from
    // there.
    void run(Micros limit = 30'000 * kMs);
    // The first data byte tells the kind of connection management packet: 16 RTS, 17 CTS, 19 end
    // of message acknowledge, 32 broadcast announcement, 255 abort. Packets lost through `drop`
    // are found too, because the log is written first.
    std::vector<Sent> cm(uint8_t control) const {
        std::vector<Sent> out;
        for (const Sent& s : log)
            if (s.p.pgn == kPgnTpCm && s.p.data[0] == control) out.push_back(s);
        return out;
    }
    std::vector<Sent> dts(uint8_t sa) const {
        std::vector<Sent> out;
        for (const Sent& s : log)
            if (s.p.pgn == kPgnTpDt && s.p.sa == sa) out.push_back(s);
        return out;
    }
};

struct Node : J1939Sink {
    Bus& bus;
    Events events;
    // Comes after `events` because it is constructed with it, and it sends through the node
    // itself.
    J1939Transport tp;
    Node(Bus& b, J1939TpParams params) : bus(b), tp(params, *this, events) {
        b.nodes.push_back(this);
    }
    // Only queues the packet, so a transport is never entered again while it is sending. It
    // reports success for a dropped packet too, as a real sender wouldn't notice the loss.
    bool send(const J1939Packet& p) override {
        bus.log.push_back({p, bus.now});
        if (!bus.drop || !bus.drop(p)) bus.pending.emplace_back(this, p);
        return true;
    }
};

void Bus::run(Micros limit) {
    for (;;) {
        while (!pending.empty()) {
            // A copy, not a reference: the entry is removed next, and the nodes' answers are added
            // to the same queue.
            const auto [from, p] = pending.front();
            pending.pop_front();
            for (Node* n : nodes)
                if (n != from) n->tp.onPacket(p, now);
        }
        Micros next = kNever;
        for (Node* n : nodes)
            next = std::min(next, n->tp.nextDeadline());
        // The clock stays at the last deadline served, not at `limit`, which lets tests compare
        // `now` with the exact moment of a timeout.
        if (next == kNever || next > limit) return;
        now = std::max(now, next);
        // All nodes are polled, not only the one whose deadline was the earliest, so two that fall
        // due together are both served.
        for (Node* n : nodes)
            n->tp.poll(now);
    }
}

// `perCts` is the most packets this node lets a sender send after one CTS, so it matters on the
// receiving side.
J1939TpParams at(uint8_t address, uint8_t perCts = 16) {
    J1939TpParams p;
    p.address = address;
    p.packetsPerCts = perCts;
    return p;
}

J1939Message message(std::size_t size, uint8_t da, uint32_t pgn = 0xFECA) {
    J1939Message m;
    m.pgn = pgn;
    m.da = da;
    m.data.resize(size);
    // The step of 13 is odd, so values repeat only after 256 bytes, and packets of 7 bytes next to
    // each other differ. A packet stored in the wrong place is noticed.
    for (std::size_t i = 0; i < size; ++i)
        m.data[i] = static_cast<uint8_t>(i * 13 + 1);
    return m;
}

// Sender 0x00, receiver 0xF9, observer 0x30.
struct Trio {
    // Must stay the first member: the constructors of the nodes enter themselves in its list.
    Bus bus;
    Node sender, receiver, observer;
    explicit Trio(uint8_t perCts = 16)
        : sender(bus, at(0x00)), receiver(bus, at(0xF9, perCts)), observer(bus, at(0x30)) {}
};

TEST(J1939Bam, SizesArriveWholeAtEveryListenerWithTheGapHeld) {
    // 9 bytes is the least that needs transport, 14 fills two packets exactly, 15 leaves one byte
    // for a third, and 1785 is the limit of 255 packets with 7 bytes each.
    for (const std::size_t size : {9, 14, 15, 100, 1785}) {
        Trio t;
        const J1939Message m = message(size, kGlobal);
        ASSERT_TRUE(t.sender.tp.send(m, 0));
        t.bus.run();
        for (Node* n : {&t.receiver, &t.observer}) {
            ASSERT_EQ(n->events.got.size(), 1u) << size;
            EXPECT_EQ(n->events.got[0].data, m.data) << size;
            EXPECT_EQ(n->events.got[0].da, kGlobal);
            EXPECT_TRUE(n->events.failures.empty());
        }
        EXPECT_EQ(t.sender.events.sentCount, 1);
        const auto dts = t.bus.dts(0x00);
        ASSERT_EQ(dts.size(), (size + 6) / 7);
        // The first gap runs from the announcement to the first packet, so it is held to the same
        // range as the gaps between packets.
        Micros prev = t.bus.cm(32).at(0).at;
        for (const Sent& s : dts) {
            EXPECT_GE(s.at - prev, 50 * kMs);
            EXPECT_LE(s.at - prev, 200 * kMs);
            prev = s.at;
        }
        // A size that isn't a multiple of 7 must end in 0xFF: with 15 bytes the third packet holds
        // one byte and six of padding. A full last packet ends in data, and the comparison with
        // itself then passes.
        EXPECT_EQ(dts.back().p.data[7], size % 7 == 0 ? dts.back().p.data[7] : 0xFF) << "padding";
        EXPECT_TRUE(t.bus.cm(17).empty()) << "nobody answers a broadcast";
    }
}

TEST(J1939Bam, GapIsHeldWithinItsRange) {
    // Pairs of the gap asked for and the gap kept: below 50 ms it is raised, above 200 ms it is
    // cut, between them it is left alone.
    for (const auto& [asked, held] : {std::pair<Micros, Micros>{10 * kMs, 50 * kMs},
                                      {120 * kMs, 120 * kMs},
                                      {900 * kMs, 200 * kMs}}) {
        J1939TpParams p = at(0x00);
        p.bamGap = asked;
        Bus bus;
        Node sender(bus, p);
        sender.tp.send(message(20, kGlobal), 0);
        bus.run();
        const auto dts = bus.dts(0x00);
        ASSERT_EQ(dts.size(), 3u);
        EXPECT_EQ(dts[2].at - dts[1].at, held);
    }
}

TEST(J1939Connection, ReceiverAnswersCtsAndAckObserverFollows) {
    struct Case {
        std::size_t size;
        uint8_t perCts;
    } cases[] = {{9, 16}, {100, 1}, {100, 16}, {1785, 255}, {1785, 7}};
    for (const Case& c : cases) {
        Trio t(c.perCts);
        const J1939Message m = message(c.size, 0xF9, 0xFECB);
        ASSERT_TRUE(t.sender.tp.send(m, 0));
        t.bus.run();
        const std::string what = std::to_string(c.size) + "/" + std::to_string(c.perCts);
        // The observer puts the message together from traffic meant for another node, and reports
        // it with the addresses of the two ends, not its own.
        for (Node* n : {&t.receiver, &t.observer}) {
            ASSERT_EQ(n->events.got.size(), 1u) << what;
            EXPECT_EQ(n->events.got[0].data, m.data) << what;
            EXPECT_EQ(n->events.got[0].sa, 0x00);
            EXPECT_EQ(n->events.got[0].da, 0xF9);
            EXPECT_EQ(n->events.got[0].pgn, 0xFECBu);
        }
        EXPECT_EQ(t.sender.events.sentCount, 1) << what;
        const std::size_t packets = (c.size + 6) / 7;
        const auto cts = t.bus.cm(17);
        // One CTS for each started block: 100 bytes are 15 packets, so 15 CTS at one packet each
        // but a single one at 16. 1785 bytes are 255 packets, which at 7 each need 37.
        EXPECT_EQ(cts.size(), (packets + c.perCts - 1) / c.perCts) << what;
        for (const Sent& s : cts) {
            EXPECT_EQ(s.p.sa, 0xF9);
            EXPECT_EQ(s.p.da, 0x00);
            EXPECT_LE(s.p.data[1], c.perCts);
        }
        const auto ack = t.bus.cm(19);
        ASSERT_EQ(ack.size(), 1u);
        // The acknowledge repeats the size, low byte first: 1785 is 0x06F9 and travels as F9 06.
        // The shift binds tighter than the `|`.
        EXPECT_EQ(ack[0].p.data[1] | ack[0].p.data[2] << 8, static_cast<int>(c.size));
        EXPECT_LE(cts.at(0).at - t.bus.cm(16).at(0).at, 200 * kMs) << "Tr";
        EXPECT_TRUE(t.bus.cm(255).empty());
    }
}

TEST(J1939Connection, ObserverDoesNotAnswer) {
    Bus bus;
    Node sender(bus, at(0x00));
    Node observer(bus, at(0x30));
    // No node on this bus has the address 0xF9, so a CTS could come only from the observer, which
    // must stay silent.
    sender.tp.send(message(30, 0xF9), 0);
    bus.run();
    EXPECT_TRUE(bus.cm(17).empty());
    ASSERT_EQ(sender.events.failures.size(), 1u);
    EXPECT_EQ(sender.events.failures[0].failure, TpFailure::Timeout);
    EXPECT_EQ(bus.now, 1250 * kMs) << "T3 after the RTS";
    EXPECT_EQ(bus.cm(255).size(), 1u) << "the sender says it gave up";
    EXPECT_TRUE(observer.events.got.empty());
    ASSERT_EQ(observer.events.failures.size(), 1u) << "the observer saw the abort";
}

// Timers: the session is given up exactly when its timer runs out, reported once, nothing
// handed over; the addressed receiver and the sender send an abort with reason 3.
TEST(J1939Timers, EachTimerEndsItsSession) {
    struct Case {
        const char* name;
        std::size_t size;
        uint8_t da;
        // The lambdas count in a captured copy. Assigning `drop` to the bus copies the lambda with
        // its counter still at 0, so the table itself is never used up.
        std::function<bool(const J1939Packet&)> drop;
        // A pointer to member, because the `Trio` it is applied to is created anew for each case.
        Node Trio::*reports;  // the node whose session times out
    } cases[] = {
        {"T1: broadcast stops after two packets", 40, kGlobal,
         [n = 0](const J1939Packet& p) mutable { return p.pgn == kPgnTpDt && ++n > 2; },
         &Trio::receiver},
        {"T1: connection stops mid-block", 40, 0xF9,
         [n = 0](const J1939Packet& p) mutable { return p.pgn == kPgnTpDt && ++n > 2; },
         &Trio::receiver},
        {"T2: no data after the CTS", 40, 0xF9,
         [](const J1939Packet& p) { return p.pgn == kPgnTpDt; }, &Trio::receiver},
        {"T3: no CTS after the block", 40, 0xF9,
         [n = 0](const J1939Packet& p) mutable {
             return p.pgn == kPgnTpCm && p.data[0] == 17 && ++n > 1;
         },
         &Trio::sender},
    };
    for (const Case& c : cases) {
        // 40 bytes are 6 packets, two blocks of 3. Losing the third packet therefore cuts a block
        // short, and losing the second CTS leaves the sender waiting after a complete block.
        Trio t(3);  // three packets a block
        t.bus.drop = c.drop;
        t.sender.tp.send(message(c.size, c.da), 0);
        t.bus.run();
        Node& n = t.*c.reports;
        ASSERT_EQ(n.events.failures.size(), 1u) << c.name;
        EXPECT_EQ(n.events.failures[0].failure, TpFailure::Timeout) << c.name;
        for (Node* each : {&t.receiver, &t.observer})
            EXPECT_TRUE(each->events.got.empty()) << c.name;
        // A broadcast has no partner to abort with, so only the connections are checked for it.
        if (c.da != kGlobal) {
            const auto aborts = t.bus.cm(255);
            // At least one, since the other end may add an abort of its own; the reason is read
            // from the first one sent.
            ASSERT_GE(aborts.size(), 1u) << c.name;
            EXPECT_EQ(aborts[0].p.data[1], kAbortTimeout) << c.name;
        }
    }
}

TEST(J1939Timers, TimeoutComesNeitherEarlyNorLate) {
    // A broadcast whose second packet never comes: T1 after the first one, to the microsecond.
    Bus bus;
    Node sender(bus, at(0x00)), receiver(bus, at(0xF9));
    int n = 0;
    // `n` is captured by reference and has to outlive the runs below. The second and the third of
    // the three packets are lost.
    bus.drop = [&](const J1939Packet& p) { return p.pgn == kPgnTpDt && ++n > 1; };
    sender.tp.send(message(20, kGlobal), 0);
    bus.run(50 * kMs);  // the first packet is through
    const Micros first = bus.dts(0x00).at(0).at;
    // Stops one microsecond before T1, so an early timeout would be seen here.
    bus.run(first + 750 * kMs - 1);
    EXPECT_TRUE(receiver.events.failures.empty());
    bus.run();
    ASSERT_EQ(receiver.events.failures.size(), 1u);
    // The sender is done long before, so the last deadline on the bus, where the clock stops, is
    // the receiver's.
    EXPECT_EQ(bus.now, first + 750 * kMs);
}

TEST(J1939Timers, HoldKeepsTheSenderWaitingUpToT4) {
    Bus bus;
    Node sender(bus, at(0x00));
    // The bus is never run and no node has the address 0x40: time passes only through the calls
    // below.
    sender.tp.send(message(30, 0x40), 0);
    J1939Packet hold;
    hold.pgn = kPgnTpCm;
    hold.sa = 0x40;
    hold.da = 0x00;
    hold.dlc = 8;
    // A CTS for 0 packets means "wait". The last three bytes are the PGN, low byte first: CA FE 00
    // is 0xFECA, and it must match the session.
    hold.data = {17, 0, 0xFF, 0xFF, 0xFF, 0xCA, 0xFE, 0x00};
    sender.tp.onPacket(hold, 1000 * kMs);
    // T3 from the RTS would have ended the session at 1250 ms. The hold at 1000 ms starts T4 of
    // 1050 ms instead, which gives 2050 ms.
    sender.tp.poll(2050 * kMs - 1);
    EXPECT_TRUE(sender.events.failures.empty()) << "past T3 from the RTS, but held";
    sender.tp.poll(2050 * kMs);  // the hold + T4
    ASSERT_EQ(sender.events.failures.size(), 1u);
    EXPECT_EQ(sender.events.failures[0].failure, TpFailure::Timeout);
}

TEST(J1939Aborts, ReceiverAbortEndsTheSenderAndTheObserver) {
    Trio t;
    t.bus.drop = [](const J1939Packet& p) { return p.pgn == kPgnTpDt; };
    t.sender.tp.send(message(50, 0xF9), 0);
    // With the limit at 0 only what happens at time 0 is done, so no timer can end the sessions
    // before the abort is handed in.
    t.bus.run(0);  // RTS and CTS through, the data lost
    J1939Packet abort;
    abort.pgn = kPgnTpCm;
    abort.sa = 0xF9;
    abort.da = 0x00;
    abort.dlc = 8;
    abort.data = {255, kAbortResources, 0xFF, 0xFF, 0xFF, 0xCA, 0xFE, 0x00};
    // Given straight to the two nodes instead of being sent over the bus, so the receiver, in
    // whose name it comes, doesn't see it.
    t.sender.tp.onPacket(abort, 1);
    t.observer.tp.onPacket(abort, 1);
    ASSERT_EQ(t.sender.events.failures.size(), 1u);
    EXPECT_EQ(t.sender.events.failures[0].failure, TpFailure::Aborted);
    EXPECT_EQ(t.sender.events.failures[0].reason, kAbortResources);
    ASSERT_EQ(t.observer.events.failures.size(), 1u);
    EXPECT_EQ(t.observer.events.failures[0].failure, TpFailure::Aborted);
    EXPECT_EQ(t.sender.tp.sessions(), 0u);
    EXPECT_EQ(t.observer.tp.sessions(), 0u);
}

TEST(J1939Aborts, OutOfOrderPacketAndBadAnnouncements) {
    // A packet out of order to us: abort with reason 7 and nothing handed over.
    Bus bus;
    Node sender(bus, at(0x00)), receiver(bus, at(0xF9));
    // Only the second data packet is lost, so the receiver gets number 3 while it waits for number
    // 2.
    bus.drop = [n = 0](const J1939Packet& p) mutable { return p.pgn == kPgnTpDt && ++n == 2; };
    sender.tp.send(message(30, 0xF9), 0);
    bus.run();
    EXPECT_TRUE(receiver.events.got.empty());
    ASSERT_EQ(receiver.events.failures.size(), 1u);
    EXPECT_EQ(receiver.events.failures[0].failure, TpFailure::BadPacket);
    ASSERT_FALSE(bus.cm(255).empty());
    EXPECT_EQ(bus.cm(255)[0].p.data[1], kAbortBadSequence);

    // Announcements with sizes and packet counts that do not fit: ignored, RTS to us refused.
    Bus quiet;
    Node us(quiet, at(0xF9));
    // Control byte, size with the low byte first, number of packets, and the most packets per CTS.
    // 0xFA, 6 is 0x06FA = 1786, one byte over the limit.
    const std::vector<std::array<uint8_t, 5>> bad = {
        {16, 8, 0, 2, 0xFF},       // 8 bytes need no transport
        {16, 0xFA, 6, 255, 0xFF},  // 1786 bytes
        {16, 20, 0, 2, 0xFF},      // 20 bytes are 3 packets
        {16, 20, 0, 3, 0},         // no packets per CTS
        {32, 20, 0, 4, 0xFF},      // broadcast with a wrong count
    };
    for (const auto& b : bad) {
        J1939Packet p;
        p.pgn = kPgnTpCm;
        p.sa = 0x00;
        p.da = b[0] == 32 ? kGlobal : 0xF9;
        p.dlc = 8;
        p.data = {b[0], b[1], b[2], b[3], b[4], 0xCA, 0xFE, 0};
        us.tp.onPacket(p, 0);
    }
    EXPECT_EQ(us.tp.sessions(), 0u);
    // Four of the five rows are RTS. The broadcast is passed over without an answer, since an
    // abort has no single sender-receiver pair to end.
    EXPECT_EQ(quiet.cm(255).size(), 4u) << "each bad RTS to us is refused";
    EXPECT_TRUE(us.events.got.empty());
}

TEST(J1939Sessions, SeveralAtOnceFromDifferentSources) {
    Bus bus;
    Node a(bus, at(0x00)), b(bus, at(0x03)), c(bus, at(0x0B)), us(bus, at(0xF9));
    const J1939Message ma = message(40, kGlobal, 0xFECA), mb = message(60, kGlobal, 0xFEEC),
                       mc = message(90, 0xF9, 0xFECB);
    // Each session is given its own start time. `send` only queues the announcements, so the
    // receiving node has no session until the bus runs.
    a.tp.send(ma, 0);
    b.tp.send(mb, 10 * kMs);
    c.tp.send(mc, 20 * kMs);
    EXPECT_EQ(us.tp.sessions(), 0u);
    bus.run();
    ASSERT_EQ(us.events.got.size(), 3u);
    for (const auto& g : us.events.got) {
        // The source address tells which message to expect, as the order of arrival depends on how
        // the packets interleave.
        const J1939Message& m = g.sa == 0x00 ? ma : g.sa == 0x03 ? mb : mc;
        EXPECT_EQ(g.data, m.data) << int(g.sa);
        EXPECT_EQ(g.pgn, m.pgn);
    }
    EXPECT_TRUE(us.events.failures.empty());
}

TEST(J1939Sessions, NewAnnouncementFromTheSameSourceSupersedes) {
    Bus bus;
    Node us(bus, at(0xF9));
    J1939Packet bam;
    bam.pgn = kPgnTpCm;
    bam.sa = 0x00;
    bam.da = kGlobal;
    bam.dlc = 8;
    bam.data = {32, 20, 0, 3, 0xFF, 0xCA, 0xFE, 0};
    us.tp.onPacket(bam, 0);
    // A source can have only one broadcast under way, so a repeated announcement means a fresh
    // start: the old session is reported as failed and the count stays at 1.
    us.tp.onPacket(bam, 10);
    ASSERT_EQ(us.events.failures.size(), 1u);
    EXPECT_EQ(us.events.failures[0].failure, TpFailure::Superseded);
    EXPECT_EQ(us.tp.sessions(), 1u);

    // Beyond the session limit: reported, refused.
    J1939TpParams one = at(0xF9);
    one.maxSessions = 1;
    Bus bus2;
    Node small(bus2, one);
    small.tp.onPacket(bam, 0);
    // Another source, so this announcement can't replace the open session and needs a second
    // place, which the limit of 1 denies.
    bam.sa = 0x01;
    small.tp.onPacket(bam, 0);
    ASSERT_EQ(small.events.failures.size(), 1u);
    EXPECT_EQ(small.events.failures[0].failure, TpFailure::NoRoom);
}

TEST(J1939Sending, RefusesSizesOutOfRangeAndASecondSessionToTheSameNode) {
    Bus bus;
    Node a(bus, at(0x00));
    // 8 bytes fit an ordinary frame, and 1786 would need a 256th packet, more than the one-byte
    // packet number can count.
    EXPECT_FALSE(a.tp.send(message(8, kGlobal), 0));
    EXPECT_FALSE(a.tp.send(message(1786, kGlobal), 0));
    EXPECT_TRUE(a.tp.send(message(9, 0x17), 0));
    EXPECT_FALSE(a.tp.send(message(9, 0x17), 0));
    // The broadcast is a session apart from the one to 0x17, which is still open because nothing
    // has answered it or moved the clock.
    EXPECT_TRUE(a.tp.send(message(9, kGlobal), 0));
}

}  // namespace
