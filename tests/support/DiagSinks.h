// What the diagnostics layers send, taken without a bus behind it, for the tests, the fuzz
// targets and the benchmarks: a sink that counts frames and keeps the last one, and the
// identifiers of an ISO-TP channel.
#pragma once

#include <cstdint>

#include "MivoDiag/Bus.h"
#include "MivoDiag/IsoTp.h"

namespace mivo::test {

// Counts what a layer sends and keeps the last of it; with `accept` false every send is
// refused, as by a port that went away.
template <class Sink, class Sent>
struct CountingSinkOf : Sink {
    uint64_t sent = 0;
    Sent last{};
    bool accept = true;
    bool send(const Sent& s) override {
        ++sent;
        last = s;
        return accept;
    }
};
using CountingCanSink = CountingSinkOf<diag::CanSink, diag::CanFrame>;
using CountingJ1939Sink = CountingSinkOf<diag::J1939Sink, diag::J1939Packet>;

// `p` for a channel that sends on `tx` and takes the frames of `rx`.
inline diag::IsoTpParams isoTpIds(uint32_t tx, uint32_t rx, diag::IsoTpParams p = {}) {
    p.txId = tx;
    p.rxId = rx;
    return p;
}

}  // namespace mivo::test
