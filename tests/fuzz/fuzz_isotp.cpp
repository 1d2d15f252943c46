// The ISO-TP reassembler (and the OBD-II exchange around it) on any sequence of frames. Each
// record of 10 input bytes is one frame: the time step in ms, a byte choosing the identifier
// and length, then the 8 data bytes. Whatever comes, a message handed over is never longer
// than the channel takes, the channel sends at most one flow control per frame, and its
// deadline never lies in the past after a poll.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "MivoDiag/IsoTp.h"
#include "MivoDiag/Obd2.h"
#include "support/DiagSinks.h"

namespace {

using namespace mivo::diag;

struct Check : IsoTpListener {
    std::size_t max = 0;
    void received(const uint8_t*, std::size_t n) override {
        if (n == 0 || n > max) std::abort();
    }
    void failed(bool, IsoTpError) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    mivo::test::CountingCanSink sink, exchangeSink;
    Check check;
    IsoTpParams p = mivo::test::isoTpIds(0x7E0, 0x7E8);
    p.maxLength = 300;
    p.blockSize = 4;
    check.max = p.maxLength;
    IsoTpChannel channel(p, sink, check);
    Obd2Exchange exchange({}, exchangeSink);
    exchange.start({0x09, 0x02}, 0);
    Micros now = 0;
    for (std::size_t at = 0; at + 10 <= size; at += 10) {
        now += data[at] * kMs;
        const uint8_t pick = data[at + 1];
        CanFrame f;
        static const uint32_t ids[] = {0x7E8, 0x7E9, 0x7EF, 0x7E0};
        f.id = ids[pick & 3];
        f.extended = (pick & 4) != 0;
        if (f.extended) f.id = 0x18DAF100 | (pick & 0x18);
        f.dlc = static_cast<uint8_t>((pick >> 5) + 1);  // 1..8; no-PCI frames are a unit case
        for (int i = 0; i < 8; ++i)
            f.data[static_cast<std::size_t>(i)] = data[at + 2 + static_cast<std::size_t>(i)];
        const uint64_t before = sink.sent;
        channel.onFrame(f, now);
        exchange.onFrame(f, now);
        if (sink.sent - before > 1) std::abort();
        channel.poll(now);
        exchange.poll(now);
        if (channel.nextDeadline() <= now) std::abort();
        (void)exchange.done(now);
    }
    return 0;
}
