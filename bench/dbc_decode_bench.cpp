// The DBC library: signal values decoded per second with the layouts compiled at load, beside a
// decoder that walks each signal bit by bit from the same database (what a reader without
// compiled layouts does), in the same run; and the load time of the largest file of the corpus
// in ../shared/dbc (skipped without it) beside reading its bytes.
#include <MivoDbc/Dbc.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace mivo::dbc;

// Eight messages of eight signals each, Intel or Motorola, signed and unsigned, scaled, one with
// a value table.
const Database& database() {
    static const Database db = [] {
        std::string text = "VERSION \"\"\nNS_ :\nBS_:\nBU_: ECU\n";
        for (int m = 0; m < 8; ++m) {
            text += "BO_ " + std::to_string(0x100 + m) + " M" + std::to_string(m) + ": 8 ECU\n";
            // Lengths of 1 to 16 bits filling the frame, most across byte boundaries.
            const int lengths[8] = {16, 12, 4, 8, 1, 7, 11, 5};
            const bool intel = m % 2 == 0;
            int at = 0;  // in the frame's bits read in order, most significant first
            for (int s = 0; s < 8; ++s) {
                const int start = intel ? at : at / 8 * 8 + 7 - at % 8;
                text += " SG_ S" + std::to_string(s) + " : " + std::to_string(start) + "|" +
                        std::to_string(lengths[s]) + "@" + (intel ? "1" : "0") +
                        (s % 3 == 0 ? "-" : "+") + " (0.5,-10) [0|0] \"u\" ECU\n";
                at += lengths[s];
            }
        }
        text += "VAL_ 256 S1 0 \"off\" 1 \"on\";\n";
        return Database::parse(text);
    }();
    return db;
}

std::vector<std::vector<uint8_t>> frames() {
    std::mt19937 random(1);
    std::vector<std::vector<uint8_t>> out(64, std::vector<uint8_t>(8));
    for (auto& f : out) {
        for (auto& b : f)
            b = static_cast<uint8_t>(random());
    }
    return out;
}

void BM_DbcDecodeCompiled(benchmark::State& state) {
    const Database& db = database();
    const auto data = frames();
    Decoded out;
    out.values.reserve(64);
    std::size_t values = 0, k = 0;
    for (auto _ : state) {
        const auto& f = data[k % data.size()];
        db.decode(0x100 + static_cast<uint32_t>(k % 8), false, f.data(), f.size(), out);
        values += out.values.size();
        benchmark::DoNotOptimize(out.values.data());
        ++k;
    }
    state.counters["signal_values/s"] =
        benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DbcDecodeCompiled);

// The baseline: each signal's bits one at a time from its start bit, then the same scaling.
double bitByBit(const Signal& s, const uint8_t* data) {
    uint64_t raw = 0;
    for (unsigned i = 0; i < s.length; ++i) {
        const auto [byte, bit] = bitPlace(s, i);
        raw |= static_cast<uint64_t>((data[byte] >> bit) & 1) << i;
    }
    if (s.isSigned && s.length < 64 && (raw >> (s.length - 1)) & 1) raw |= ~uint64_t{0} << s.length;
    const double v =
        s.isSigned ? static_cast<double>(static_cast<int64_t>(raw)) : static_cast<double>(raw);
    return v * s.factor + s.offset;
}

void BM_DbcDecodeBitByBit(benchmark::State& state) {
    const Database& db = database();
    const auto data = frames();
    std::vector<double> out;
    out.reserve(64);
    std::size_t values = 0, k = 0;
    for (auto _ : state) {
        const auto& f = data[k % data.size()];
        const Message* m = db.find(0x100 + static_cast<uint32_t>(k % 8), false);
        out.clear();
        for (const Signal& s : m->signals)
            out.push_back(bitByBit(s, f.data()));
        values += out.size();
        benchmark::DoNotOptimize(out.data());
        ++k;
    }
    state.counters["signal_values/s"] =
        benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DbcDecodeBitByBit);

// The largest DBC file of the corpus, or empty.
std::string largestCorpusFile() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(MIVO_SOURCE_DIR) / ".." / "shared" / "dbc" / "cantools-tests";
    std::string best;
    std::uintmax_t size = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (entry.is_regular_file() && entry.file_size() > size && entry.path().extension() != "") {
            size = entry.file_size();
            best = entry.path().string();
        }
    }
    return best;
}

void BM_DbcLoadLargestCorpusFile(benchmark::State& state) {
    const std::string path = largestCorpusFile();
    if (path.empty()) {
        state.SkipWithError("no corpus in ../shared/dbc");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Database::load(path).messages.size());
    state.SetLabel(std::filesystem::path(path).filename().string());
}
BENCHMARK(BM_DbcLoadLargestCorpusFile)->Unit(benchmark::kMillisecond);

// The baseline: reading the same file's bytes.
void BM_DbcReadLargestCorpusFile(benchmark::State& state) {
    const std::string path = largestCorpusFile();
    if (path.empty()) {
        state.SkipWithError("no corpus in ../shared/dbc");
        return;
    }
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        benchmark::DoNotOptimize(text.str().size());
    }
}
BENCHMARK(BM_DbcReadLargestCorpusFile)->Unit(benchmark::kMillisecond);

}  // namespace
