// OBD-II answers per second through the decoder: the pure decode (both conversions), the
// engine's GotObd2Data (decode, queue, event) with the queue drained, and whole 0x82 frames
// through the receive path.
#include <benchmark/benchmark.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <array>
#include <vector>

#include "core/messages/obd2/Obd2Frames.h"

namespace {

using KorvelMivoSDK::OBD2_message_t;
namespace obd2 = mivo::obd2;

constexpr int kBatch = 1000;

// Answer payloads (code first, 17 bytes) cycling through the converted PIDs and a few others,
// on services 1 and 3, 11- and 29-bit.
std::vector<std::array<uint8_t, 17>> answerPayloads() {
    static const uint8_t pids[] = {0x04, 0x0A, 0x0C, 0x0E, 0x0F, 0x10, 0x2F, 0x42,
                                   0x05, 0x0D, 0x01, 0x20, 0x5F, 0x00, 0x31, 0x4F};
    std::vector<std::array<uint8_t, 17>> out;
    for (int i = 0; i < kBatch; ++i) {
        const uint8_t pid = pids[i % 16];
        const uint8_t service = (i / 16) % 4 == 3 ? 3 : 1;
        const uint8_t mode = (i / 64) % 2;
        out.push_back({0x82, static_cast<uint8_t>(i & 1), 0xDA, 0xF1, 0x10, service, pid, mode,
                       static_cast<uint8_t>(i % 9), static_cast<uint8_t>(i), 0xF8,
                       static_cast<uint8_t>(i >> 3), 0x44, 0x55, 0x66, 0x77, 0x88});
    }
    return out;
}

void decodeBatch(benchmark::State& state, obd2::Conversion conv) {
    const auto payloads = answerPayloads();
    for (auto _ : state) {
        for (const auto& p : payloads) {
            OBD2_message_t m = obd2::decodeAnswer(mivo::Payload(p.data(), 17), conv);
            benchmark::DoNotOptimize(m);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Obd2DecodeClassic(benchmark::State& state) {
    decodeBatch(state, obd2::Conversion::Classic);
}
BENCHMARK(BM_Obd2DecodeClassic);

void BM_Obd2DecodeInteger(benchmark::State& state) {
    decodeBatch(state, obd2::Conversion::Integer);
}
BENCHMARK(BM_Obd2DecodeInteger);

// GotObd2Data with a listener on CanEvent; the queue is drained after every batch so it never
// reaches its bound.
void BM_Obd2EngineGotObd2Data(benchmark::State& state) {
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    int last = 0;
    sdk.pCanE->add_CanEvent([&last](KorvelMivoSDK::MIVOSDK_CAN_EVENT_E, int cnt) {
        last = cnt;
        return 0;
    });
    const auto payloads = answerPayloads();
    OBD2_message_t m;
    for (auto _ : state) {
        for (const auto& p : payloads)
            sdk.GotObd2Data(p.data(), 17);
        state.PauseTiming();
        while (sdk.KV_VC_OBD2_Read(m)) {
        }
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(last);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Obd2EngineGotObd2Data);

// Whole 21-byte frames through state machine, dispatch and decoder; drained by reads, which
// are timed too (as an application reading on its callback would be).
void BM_Obd2ReceivePath(benchmark::State& state) {
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    std::vector<uint8_t> stream;
    for (const auto& p : answerPayloads()) {
        stream.push_back(0x10);
        stream.push_back(0x02);
        stream.insert(stream.end(), p.begin(), p.end());
        stream.push_back(0x10);
        stream.push_back(0x03);
    }
    OBD2_message_t m;
    for (auto _ : state) {
        sdk.processReceivedBytes(stream.data(), static_cast<int>(stream.size()));
        while (sdk.KV_VC_OBD2_Read(m)) {
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_Obd2ReceivePath);

}  // namespace
