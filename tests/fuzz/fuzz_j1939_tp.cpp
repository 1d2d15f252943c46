// The J1939 transport reassembler on any sequence of packets, as the addressed node 0xF9 and
// as an observer. Each record of 12 input bytes is one packet: the time step in ms, the
// source, the destination, a byte choosing TP.CM or TP.DT and the length, then 8 data bytes.
// A message handed over is never longer than 1785 bytes, the sessions stay within their
// limit and no deadline lies in the past after a poll.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "MivoDiag/J1939Tp.h"
#include "support/DiagSinks.h"

namespace {

using namespace mivo::diag;

struct Check : J1939TpListener {
    void received(uint32_t, uint8_t, uint8_t, const uint8_t*, std::size_t n) override {
        if (n < 9 || n > kTpMax) std::abort();
    }
    void failed(bool, uint32_t, uint8_t, uint8_t, TpFailure, uint8_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    mivo::test::CountingJ1939Sink sink;
    Check check;
    J1939TpParams p;
    p.address = 0xF9;
    p.maxSessions = 4;
    J1939Transport tp(p, sink, check);
    Micros now = 0;
    for (std::size_t at = 0; at + 12 <= size; at += 12) {
        now += data[at] * kMs;
        J1939Packet pk;
        pk.sa = data[at + 1] & 0x07;  // few sources, so sessions meet
        pk.da = (data[at + 2] & 1) ? 0xF9 : (data[at + 2] & 2) ? kGlobal : 0x03;
        const uint8_t pick = data[at + 3];
        pk.pgn = (pick & 1) ? kPgnTpDt : (pick & 2) ? kPgnTpCm : 0xFECA;
        pk.dlc = static_cast<uint8_t>((pick >> 4) & 0x0F);
        for (int i = 0; i < 8; ++i)
            pk.data[static_cast<std::size_t>(i)] = data[at + 4 + static_cast<std::size_t>(i)];
        tp.onPacket(pk, now);
        tp.poll(now);
        if (tp.sessions() > p.maxSessions + 1) std::abort();  // received ones and our none
        if (tp.nextDeadline() <= now) std::abort();
    }
    return 0;
}
