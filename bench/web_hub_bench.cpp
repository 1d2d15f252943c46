// The web console's share of the receive path at line rate (about 4,389 raw CAN frames a
// second at 921600 baud): raw CAN frames through the receive path into the queue and out
// (the baseline), the same frames then gathered by the console's hub, and the cost of one
// update to a browser when every row of a full table changed (the console sends at most ten
// a second). Then one tick of line rate (439 frames, a tenth of a second) with the updates of
// one stream (the baseline), of 16 streams sharing the tick's update, and of 16 streams that
// each get an update built for them alone (as every stream once did).
#include <benchmark/benchmark.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <chrono>
#include <vector>

#include "core/messages/can/CanFrames.h"
#include "web/WebHub.h"

namespace {

constexpr int kBatch = 1000;
constexpr int kIdentifiers = 40;  // a busy vehicle bus

std::vector<uint8_t> rawStream() {
    std::vector<uint8_t> stream;
    for (int i = 0; i < kBatch; ++i) {
        KorvelMivoSDK::can_message_t m;
        m.id = 0x100 + static_cast<uint32_t>(i % kIdentifiers);
        m.dlc = 8;
        m.data = {static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, static_cast<uint8_t>(i >> 8)};
        const mivo::Frame f = mivo::can::encodeMessageAnswer(m, mivo::kShortFrame);
        stream.insert(stream.end(), f.data(), f.data() + f.length());
    }
    return stream;
}

template <bool kIntoHub>
void BM_RawCan(benchmark::State& state) {
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    const std::vector<uint8_t> stream = rawStream();
    mivo::cli::WebHub hub;
    KorvelMivoSDK::can_message_t m;
    int64_t micros = 0;
    for (auto _ : state) {
        sdk.processReceivedBytes(stream.data(), static_cast<int>(stream.size()));
        while (sdk.KV_VC_CAN_Read(m)) {
            if constexpr (kIntoHub) hub.addCan(micros += 228, m);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawCan<false>)->Name("BM_RawCanIntoQueue");
BENCHMARK(BM_RawCan<true>)->Name("BM_RawCanIntoQueueAndHub");

void BM_UpdateOfAFullTable(benchmark::State& state) {
    mivo::cli::WebHub hub;
    KorvelMivoSDK::can_message_t m;
    m.dlc = 8;
    uint64_t seen = 0;
    int64_t micros = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t id = 0; id < mivo::cli::WebHub::kMaxRows; ++id) {
            m.id = id;
            ++m.data[0];
            hub.addCan(++micros, m);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(hub.updateSince(seen));
    }
    state.SetItemsProcessed(state.iterations() * mivo::cli::WebHub::kMaxRows);
}
BENCHMARK(BM_UpdateOfAFullTable);

constexpr int kTickFrames = 439;

// One tick of line rate into the hub, then the update of each of `streams` streams.
template <bool kShared>
void BM_Tick(benchmark::State& state) {
    const auto streams = static_cast<std::size_t>(state.range(0));
    mivo::cli::WebHub hub{std::chrono::milliseconds(0)};
    std::vector<mivo::cli::WebHub::Stream> cursors(streams);
    std::vector<uint64_t> seen(streams);
    std::vector<mivo::cli::WebHub::Piece> pieces;
    KorvelMivoSDK::can_message_t m;
    m.dlc = 8;
    int64_t micros = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTickFrames; ++i) {
            m.id = 0x100 + static_cast<uint32_t>(i % kIdentifiers);
            ++m.data[0];
            hub.addCan(micros += 228, m);
        }
        for (std::size_t s = 0; s < streams; ++s) {
            if constexpr (kShared) {
                hub.nextUpdate(cursors[s],
                               std::chrono::steady_clock::now() + std::chrono::seconds(1), pieces);
                for (const auto& p : pieces)
                    bytes += p->size();
            } else {
                bytes += hub.updateSince(seen[s]).size();
            }
        }
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * kTickFrames);
}
BENCHMARK(BM_Tick<true>)->Name("BM_TickSharedByStreams")->Arg(1)->Arg(16);
BENCHMARK(BM_Tick<false>)->Name("BM_TickBuiltForEachStream")->Arg(16);

}  // namespace
