// Frames per second through the receive path: state machine, dispatch, decoder, queue.
#include <benchmark/benchmark.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <vector>

namespace {

// Measures how fast bytes pass through the receive path, first as 21-byte raw CAN frames, then as
// noise. The frame benchmark empties the queue inside the timed loop, so its rate includes the
// reads. The noise benchmark reads nothing back and reports bytes only.
std::vector<uint8_t> rawCanStream(int frames) {
    std::vector<uint8_t> out;
    for (int i = 0; i < frames; ++i) {
        const uint8_t f[21] = {
            0x10, 0x02, 0x81, 0x00, 0x18, 0xFE, 0xF1, 0x00, 1,   0, 8, static_cast<uint8_t>(i),
            2,    3,    4,    5,    6,    7,    8,    0x10, 0x03};
        out.insert(out.end(), f, f + 21);
    }
    return out;
}

void BM_ReceiveRawCan(benchmark::State& state) {
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    const int frames = 1000;
    const auto stream = rawCanStream(frames);
    KorvelMivoSDK::can_message_t m;
    for (auto _ : state) {
        sdk.processReceivedBytes(stream.data(), static_cast<int>(stream.size()));
        while (sdk.KV_VC_CAN_Read(m)) {
        }
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ReceiveRawCan);

void BM_ReceiveGarbage(benchmark::State& state) {
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    std::vector<uint8_t> junk(64 * 1024);
    // Each byte is 131 more than the last, modulo 256, so 0x10 is followed by 0x93 and the 0x10
    // 0x02 that opens a frame never occurs, not even between passes, where 0x7D meets 0x00.
    for (std::size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<uint8_t>(i * 131);
    for (auto _ : state)
        sdk.processReceivedBytes(junk.data(), static_cast<int>(junk.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(junk.size()));
}
BENCHMARK(BM_ReceiveGarbage);

}  // namespace
