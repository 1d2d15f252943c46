// Cost of one raw CAN frame from KV_VC_CAN_Write to the wire: queueing, the transmit thread's
// wake-up and the serial write, until the far end of a pseudo-terminal has read all 21 bytes;
// beside it, a plain write of 21 bytes on the same kind of pseudo-terminal.
#include <benchmark/benchmark.h>

#include <MivoSDK_New/MivoSDK_New.h>

#include "QuietStdout.h"
#include "RawPty.h"
#include "support/PtyPeer.h"

namespace {

using mivo::bench::QuietStdout;

void BM_NativeCanWriteToWire(benchmark::State& state) {
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = nullptr;
    bool open = false;
    {
        QuietStdout quiet;
        h = CreateKVSDKClass();
        open = h && KV_VC_Init(h, peer.path().c_str(), 921600);
    }
    if (!open) {
        QuietStdout quiet;
        DisposeKVSDKClass(h);
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    const auto start = mivo::bench::Clock::now();
    can_message_t m{};
    m.port = 0;
    m.id = 0x18FEF100;
    m.mode = 1;
    m.dlc = 8;
    for (auto _ : state) {
        m.data[0] = static_cast<uint8_t>(m.data[0] + 1);
        if (!KV_VC_CAN_Write(h, m) || peer.receive(21).size() != 21) {
            state.SkipWithError("frame did not arrive");
            break;
        }
    }
    const double us =
        std::chrono::duration<double, std::micro>(mivo::bench::Clock::now() - start).count() /
        static_cast<double>(state.iterations());
    mivo::bench::reportBeside(state, us, mivo::bench::plainWriteMicros(2000), "us");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 21);
    QuietStdout quiet;
    DisposeKVSDKClass(h);
}
BENCHMARK(BM_NativeCanWriteToWire)->UseRealTime();

}  // namespace
