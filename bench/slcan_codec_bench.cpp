// The slcan gateway's work per frame against a plain reader's: a frame from the bus checked
// against the acceptance filter and written as an slcan line with its time stamp, beside the
// candump screen line that `mivo can dump` writes for the same frame (the baseline); and a
// client's send commands parsed.
#include <benchmark/benchmark.h>

#include <vector>

#include "log/CanLog.h"
#include "slcan/Slcan.h"

namespace {

using KorvelMivoSDK::can_message_t;
using namespace mivo::cli;

std::vector<can_message_t> traffic() {
    std::vector<can_message_t> frames(1000);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        can_message_t& m = frames[i];
        m.mode = i % 2;
        m.id = m.mode ? 0x18FEF100 + static_cast<uint32_t>(i)
                      : 0x100 + static_cast<uint32_t>(i % 0x700);
        m.dlc = static_cast<uint8_t>(i % 9);
        for (int b = 0; b < 8; ++b)
            m.data[b] = static_cast<uint8_t>(i + b);
    }
    return frames;
}

struct NoBox : slcan::Port {
    bool open(std::optional<KorvelMivoSDK::CAN_SPEED_E>, bool, const slcan::Acceptance&) override {
        return true;
    }
    void close() override {}
    bool send(const can_message_t&) override { return true; }
};

void BM_CandumpScreenLine_Baseline(benchmark::State& state) {
    const auto frames = traffic();
    CandumpScreen screen;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const can_message_t& m : frames)
            bytes += screen.line(1700000000000000, m).size();
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}
BENCHMARK(BM_CandumpScreenLine_Baseline);

void BM_SlcanFrameLine(benchmark::State& state) {
    const auto frames = traffic();
    NoBox box;
    slcan::Channel channel(box, {"1014", "0104", "MV00"});
    std::string out;
    for (const char* c : {"Z1", "M24600000", "mFFFFFFFF", "O"})
        channel.command(c, out);
    for (auto _ : state) {
        out.clear();  // the gateway's pending buffer, written to the terminal in one go
        for (const can_message_t& m : frames)
            channel.frame(m, 1700000000000000, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}
BENCHMARK(BM_SlcanFrameLine);

void BM_SlcanSendCommand(benchmark::State& state) {
    std::vector<std::string> commands;
    for (const can_message_t& m : traffic()) {
        std::string line;
        slcan::appendFrame(line, m);
        line.pop_back();  // the CR ends the command; the channel gets what is before it
        commands.push_back(line);
    }
    NoBox box;
    slcan::Channel channel(box, {"1014", "0104", "MV00"});
    std::string out;
    channel.command("O", out);
    for (auto _ : state) {
        out.clear();
        for (const std::string& c : commands)
            channel.command(c, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(commands.size()));
}
BENCHMARK(BM_SlcanSendCommand);

}  // namespace
