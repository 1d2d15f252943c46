// What reassembly adds to receiving: the class library's receive path over a stream of
// frames (state machine, dispatch, queue, read back), alone and with every frame read handed
// to the ISO-TP channel or the J1939 transport. The runs use the same process and frames:
// compare each "WithIsoTp" / "WithJ1939Tp" line to the "Plain" line (the records read and
// dropped unseen) and to the "Looked" line (each record's identifier, length and data read, as
// any user of the frames does, reassembler or not). Run with
// --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true on a busy machine.
#include <benchmark/benchmark.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <cstring>
#include <vector>

#include "MivoDiag/IsoTp.h"
#include "MivoDiag/J1939Tp.h"
#include "MivoDiag/SdkBus.h"
#include "core/messages/can/CanFrames.h"
#include "core/messages/j1939/J1939Frames.h"
#include "support/DiagSinks.h"

namespace {

using namespace mivo::diag;

void append(std::vector<uint8_t>& stream, const mivo::Frame& f) {
    stream.insert(stream.end(), f.data(), f.data() + f.length());
}

// One 4095-byte ISO-TP message from 0x7E8: a first frame and 584 consecutive frames (0x81).
std::vector<uint8_t> isoTpStream(int& frames) {
    std::vector<uint8_t> stream;
    KorvelMivoSDK::can_message_t m;
    m.id = 0x7E8;
    m.dlc = 8;
    m.data = {0x1F, 0xFF, 1, 2, 3, 4, 5, 6};
    append(stream, mivo::can::encodeMessageAnswer(m, mivo::kShortFrame));
    frames = 1;
    for (int seq = 1, left = 4095 - 6; left > 0; ++seq, left -= 7, ++frames) {
        m.data = {static_cast<uint8_t>(0x20 | (seq & 0xF)), 1, 2, 3, 4, 5, 6, 7};
        append(stream, mivo::can::encodeMessageAnswer(m, mivo::kShortFrame));
    }
    return stream;
}

// One 1785-byte BAM from 0x00: the announcement and 255 packets (0x83).
std::vector<uint8_t> bamStream(int& frames) {
    std::vector<uint8_t> stream;
    KorvelMivoSDK::J1939_message_t m;
    m.p = 7;
    m.sa = 0x00;
    m.dlc = 8;
    m.pgn = 0xECFF;
    m.id = 0x1CECFF00;
    m.data = {32, 0xF9, 0x06, 255, 0xFF, 0xCA, 0xFE, 0x00};
    append(stream, mivo::j1939::encodeMessageAnswer(m, mivo::kShortFrame));
    m.pgn = 0xEBFF;
    m.id = 0x1CEBFF00;
    for (int seq = 1; seq <= 255; ++seq) {
        m.data = {static_cast<uint8_t>(seq), 1, 2, 3, 4, 5, 6, 7};
        append(stream, mivo::j1939::encodeMessageAnswer(m, mivo::kShortFrame));
    }
    frames = 256;
    return stream;
}

struct CountIsoTp : IsoTpListener {
    int64_t messages = 0;
    void received(const uint8_t*, std::size_t) override { ++messages; }
    void failed(bool, IsoTpError) override {}
};
struct CountJ1939 : J1939TpListener {
    int64_t messages = 0;
    void received(uint32_t, uint8_t, uint8_t, const uint8_t*, std::size_t) override { ++messages; }
    void failed(bool, uint32_t, uint8_t, uint8_t, TpFailure, uint8_t) override {}
};

bool readOne(KorvelMivoSDK::MivoSDK& sdk, KorvelMivoSDK::can_message_t& m) {
    return sdk.KV_VC_CAN_Read(m);
}
bool readOne(KorvelMivoSDK::MivoSDK& sdk, KorvelMivoSDK::J1939_message_t& m) {
    return sdk.KV_VC_J1939_Read(m);
}

// The receive path over `stream` (of `frames` frames) as often as the benchmark asks, each
// record read handed to `take`.
template <typename Record, typename Take>
void receive(benchmark::State& state, const std::vector<uint8_t>& stream, int frames, Take take) {
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    Record m;
    for (auto _ : state) {
        sdk.processReceivedBytes(stream.data(), static_cast<int>(stream.size()));
        while (readOne(sdk, m))
            take(m);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

// What every reader of a frame pays: its fields, read back from the record just written.
uint64_t look(const KorvelMivoSDK::can_message_t& m) {
    uint64_t data;
    std::memcpy(&data, m.data.data(), 8);
    return data ^ m.id ^ m.dlc ^ m.mode;
}
uint64_t look(const KorvelMivoSDK::J1939_message_t& m) {
    uint64_t data;
    std::memcpy(&data, m.data.data(), 8);
    return data ^ m.id ^ m.dlc;
}

template <typename Record>
void plain(benchmark::State& state, const std::vector<uint8_t>& stream, int frames) {
    receive<Record>(state, stream, frames, [](const Record& m) { benchmark::DoNotOptimize(m); });
}

template <typename Record>
void looked(benchmark::State& state, const std::vector<uint8_t>& stream, int frames) {
    uint64_t seen = 0;
    receive<Record>(state, stream, frames,
                    [&seen](const Record& m) { benchmark::DoNotOptimize(seen += look(m)); });
}

void BM_RawCan_Plain(benchmark::State& state) {
    int frames = 0;
    plain<KorvelMivoSDK::can_message_t>(state, isoTpStream(frames), frames);
}
BENCHMARK(BM_RawCan_Plain);

void BM_RawCan_Looked(benchmark::State& state) {
    int frames = 0;
    looked<KorvelMivoSDK::can_message_t>(state, isoTpStream(frames), frames);
}
BENCHMARK(BM_RawCan_Looked);

void BM_RawCan_WithIsoTp(benchmark::State& state) {
    int frames = 0;
    const auto stream = isoTpStream(frames);
    mivo::test::CountingCanSink sink;
    CountIsoTp count;
    IsoTpChannel channel(mivo::test::isoTpIds(0x7E0, 0x7E8), sink, count);
    Micros now = 0;
    receive<KorvelMivoSDK::can_message_t>(
        state, stream, frames, [&](const auto& m) { channel.onFrame(frameOf(m), ++now); });
    state.counters["messages"] = static_cast<double>(count.messages);
}
BENCHMARK(BM_RawCan_WithIsoTp);

void BM_J1939_Plain(benchmark::State& state) {
    int frames = 0;
    plain<KorvelMivoSDK::J1939_message_t>(state, bamStream(frames), frames);
}
BENCHMARK(BM_J1939_Plain);

void BM_J1939_Looked(benchmark::State& state) {
    int frames = 0;
    looked<KorvelMivoSDK::J1939_message_t>(state, bamStream(frames), frames);
}
BENCHMARK(BM_J1939_Looked);

void BM_J1939_WithJ1939Tp(benchmark::State& state) {
    int frames = 0;
    const auto stream = bamStream(frames);
    mivo::test::CountingJ1939Sink sink;
    CountJ1939 count;
    J1939Transport tp({}, sink, count);
    Micros now = 0;
    receive<KorvelMivoSDK::J1939_message_t>(
        state, stream, frames, [&](const auto& m) { tp.onPacket(packetOf(m), ++now); });
    state.counters["messages"] = static_cast<double>(count.messages);
}
BENCHMARK(BM_J1939_WithJ1939Tp);

}  // namespace
