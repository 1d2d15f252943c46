// The web console's share of the receive path at line rate (about 4,389 raw CAN frames a
// second at 921600 baud): raw CAN frames through the receive path into the queue and out
// (the baseline), the same frames then gathered by the console's hub, and the cost of one
// update to a browser when every row of a full table changed (the console sends at most ten
// a second).
#include <benchmark/benchmark.h>

#include <KorvelMivoSDK/MivoSDK.h>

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

}  // namespace
