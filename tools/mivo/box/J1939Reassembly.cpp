/*
 * Gives each of the two ports its own transport, feeds it the frames that arrive there and passes
 * each joined message to one shared callback. Time moves only through the caller: take and poll
 * read the steady clock, and next says when poll is due. J1939Signals builds on this, sending
 * joined messages and plain single frames through the same DBC lookup into one reused result.
 */
#include "box/J1939Reassembly.h"

#include <MivoDiag/J1939Tp.h>
#include <MivoDiag/SdkBus.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/messages/j1939/PgnTable.h"
#include "log/CanLog.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace mivo::diag;

struct J1939Reassembly::Port : J1939Sink, J1939TpListener {
    // tp is declared last, so port and whole are already set when it is given this object as both
    // sink and listener.
    Port(uint8_t port, const Whole& whole) : port(port), whole(whole), tp(params(), *this, *this) {}
    static J1939TpParams params() {
        J1939TpParams p;
        p.address = kNullAddress;  // nobody's: every connection is followed, none answered
        p.answerConnections = false;
        return p;
    }
    bool send(const J1939Packet&) override { return false; }  // a dump never sends
    void received(uint32_t pgn, uint8_t sa, uint8_t da, const uint8_t* d, std::size_t n) override {
        WholeJ1939 w;
        w.port = port;
        const int row = j1939::rowOfPgn(pgn);
        // The row found may belong to another PGN, so its priority counts only on an exact match;
        // otherwise w keeps 6.
        if (j1939::pgnOfRow(row) == pgn) w.priority = j1939::priorityOfRow(row);
        w.pgn = pgn;
        w.sa = sa;
        w.da = da;
        w.data.assign(d, d + n);
        whole(w);
    }
    void failed(bool, uint32_t pgn, uint8_t sa, uint8_t, TpFailure f, uint8_t) override {
        char text[96];
        std::snprintf(text, sizeof text, "%s: multi-packet pgn 0x%05X from 0x%02X %s",
                      interfaceName(port).c_str(), static_cast<unsigned>(pgn), sa, describe(f));
        note(text);
    }

    uint8_t port;
    const Whole& whole;
    J1939Transport tp;
};

J1939Reassembly::J1939Reassembly(Whole whole) : whole_(std::move(whole)) {
    for (uint8_t p = 0; p < 2; ++p)
        ports_.push_back(std::make_unique<Port>(p, whole_));
}

J1939Reassembly::~J1939Reassembly() = default;

bool J1939Reassembly::take(const KorvelMivoSDK::J1939_message_t& m) {
    // The mask keeps the index within the two ports made by the constructor.
    return ports_[m.port & 1]->tp.onPacket(packetOf(m), steadyMicros());
}

void J1939Reassembly::poll() {
    for (auto& p : ports_)
        p->tp.poll(steadyMicros());
}

std::chrono::steady_clock::time_point J1939Reassembly::next() const {
    Micros next = kNever;
    for (const auto& p : ports_)
        next = std::min(next, p->tp.nextDeadline());
    if (next == kNever) return std::chrono::steady_clock::time_point::max();
    // Holds only while steadyMicros counts from the steady clock's own epoch.
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(next));
}

uint32_t pgnWithoutDestination(const KorvelMivoSDK::J1939_message_t& m) {
    return packetOf(m).pgn;
}

uint32_t WholeJ1939::id() const {
    J1939Packet p;
    p.priority = priority;
    p.pgn = pgn;
    p.sa = sa;
    p.da = da;
    // For example, priority 6, PGN 0xFECA and source 0x00 give 0x18FECA00.
    return idOfPacket(p);
}

J1939Signals::J1939Signals(const DbcFiles& files, Decoded decoded)
    : files_(files), decoded_(std::move(decoded)), whole_([this](const WholeJ1939& w) {
          if (files_.decode(w.port, w.id(), true, w.data.data(), w.data.size(), out_))
              decoded_(micros_, w.port, out_);
      }) {}

void J1939Signals::take(int64_t micros, const KorvelMivoSDK::J1939_message_t& m) {
    if (files_.empty()) return;
    // Set before whole_.take, because the callback reads it for a message this frame completes,
    // which thus bears its last piece's time.
    micros_ = micros;
    whole_.poll();
    if (whole_.take(m)) return;
    if (files_.decode(m, out_)) decoded_(micros, m.port, out_);
}

}  // namespace mivo::cli
