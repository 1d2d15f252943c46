// J1939 messages per second into the engine queue: the 0x83 decoder alone, and the whole
// receive path (state machine, dispatch, decoder) over a stream of frames.
#include <benchmark/benchmark.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <vector>

namespace {

// Times J1939 decoding at two depths, a batch of 1000 messages per iteration. One benchmark hands
// the same payload straight to the decoder and stops the clock while it drains the queue; the
// other feeds whole frames as bytes and times the reads too. Both empty the queue after every
// batch, so messages never pile up from one iteration to the next.
constexpr int kBatch = 1000;

std::vector<uint8_t> j1939Frame(int i) {
    return {0x10, 0x02, 0x83, 0x18, 0xFE, 0xF1, static_cast<uint8_t>(i),
            0x00, 0xFE, 0xF1, 0x08, 1,    2,    3,
            4,    5,    6,    7,    8,    0x10, 0x03};
}

void BM_DecodeJ1939(benchmark::State& state) {
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    const auto frame = j1939Frame(0x17);
    // Skips the opening 0x10 0x02; without the closing 0x10 0x03 as well, 17 of the 21 bytes
    // remain, code 0x83 first.
    const uint8_t* payload = frame.data() + 2;
    KorvelMivoSDK::J1939_message_t m;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(sdk.GotPort0J1939Data(payload, 17));
        state.PauseTiming();
        while (sdk.KV_VC_J1939_Read(m)) {
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DecodeJ1939);

void BM_ReceiveJ1939(benchmark::State& state) {
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    std::vector<uint8_t> stream;
    for (int i = 0; i < kBatch; ++i) {
        const auto f = j1939Frame(i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    KorvelMivoSDK::J1939_message_t m;
    for (auto _ : state) {
        sdk.processReceivedBytes(stream.data(), static_cast<int>(stream.size()));
        while (sdk.KV_VC_J1939_Read(m)) {
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ReceiveJ1939);

}  // namespace
