// mivo can stats: frames per second on each CAN port and for each identifier, the bus load
// from the port's bit rate, the box's CAN error reports and the error state they tell.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "box/BitRates.h"
#include "box/BusStats.h"
#include "box/Connection.h"
#include "box/Stream.h"
#include "commands/Commands.h"
#include "log/CanLog.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

// runStats gets these values after the command line is parsed; a `channel` below 0 counts both
// ports.
struct StatsOptions {
    ConnectionOptions link;
    StreamLimits limits;
    int channel = -1;
    double every = 0;  // seconds between reports; 0: one report at the end
};

// The ports' rates as the box reports them; none for a port whose code is unknown or when the
// box does not answer.
std::array<std::optional<CanBitRate>, 2> portRates(MivoSDK& sdk) {
    // Asked once, before the counting starts, so a bit rate that changes during the run does not
    // reach the load figures. A failure here is not fatal: frames are still counted, and both
    // ports carry an empty rate.
    setting_info_t info;
    if (!sdk.KV_VC_Get_Setting_Info(info)) {
        note("the box did not report its CAN bit rates: no bus load");
        return {};
    }
    return {bitRateOfCode(info.port0_baudRate), bitRateOfCode(info.port1_baudRate)};
}

// Builds the text lines and the JSON record side by side from the same counts and prints only one
// of them at the end. `seconds` is the length of the stretch that `stats` covers and divides each
// rate; `totalSeconds` is the time from the start of the run to the end of that stretch.
void report(const StatsOptions& o, const BusStats& stats,
            const std::array<std::optional<CanBitRate>, 2>& rates, double seconds,
            double totalSeconds, bool final) {
    JsonLine record;
    record.add("result", final ? "total" : "interval").add("seconds", seconds);
    if (!final) record.add("at", totalSeconds);
    std::vector<JsonLine> ports;
    std::vector<JsonLine> ids;
    char text[160];
    // With --every 1 the third report has seconds 1 and totalSeconds 3, which gives "2.00 s to
    // 3.00 s". The total's format uses only the first value; printf ignores the one left over.
    std::snprintf(text, sizeof text, final ? "total over %.2f s" : "%.2f s to %.2f s",
                  final ? seconds : totalSeconds - seconds, totalSeconds);
    std::vector<std::string> lines{text};
    for (uint8_t port = 0; port < 2; ++port) {
        if (o.channel >= 0 && port != o.channel) continue;
        const BusStats::Port& p = stats.ports()[port];
        // 0 stands for an unknown rate here; the JSON does not show it as a number but writes
        // null, so that a reader can tell "unknown" from a measured value.
        const int rate = rates[port] ? rates[port]->bitsPerSecond : 0;
        const auto load = BusStats::loadPercent(p.bits, rate, seconds);
        // 250 frames in 2 s give 125.0. The guard keeps a stretch of no length from dividing by
        // zero, which would put inf or nan into the output.
        const double perSecond = seconds > 0 ? static_cast<double>(p.frames) / seconds : 0;
        JsonLine j;
        j.add("interface", interfaceName(port)).add("port", port);
        if (rates[port]) {
            j.add("bitrate", rate);
        } else {
            j.addNull("bitrate");
        }
        j.add("frames", p.frames).add("frames_per_second", perSecond);
        if (load) {
            j.add("bus_load", *load);
        } else {
            j.addNull("bus_load");
        }
        j.add("error_reports", p.errorReports);
        std::string state = "no error report";
        if (p.state) {
            // One word, as SocketCAN names the state: "error-passive".
            std::string name = busStateWords(p.state->state());
            std::replace(name.begin(), name.end(), ' ', '-');
            j.add("error_state", name)
                .add("tx_errors", p.state->txErrors)
                .add("rx_errors", p.state->rxErrors);
            state = name + " (tx " + std::to_string(p.state->txErrors) + ", rx " +
                    std::to_string(p.state->rxErrors) + ")";
        } else {
            // The keys are written even without a value, so each port's object has the same fields
            // whether or not an error report came.
            j.addNull("error_state").addNull("tx_errors").addNull("rx_errors");
        }
        ports.push_back(j);
        char loadText[32] = "load unknown";
        if (load) std::snprintf(loadText, sizeof loadText, "load %5.1f %%", *load);
        std::snprintf(text, sizeof text, "  %s  %-10s %9.1f frames/s  %s  errors %llu  %s",
                      interfaceName(port).c_str(),
                      rates[port] ? bitRateWords(*rates[port]).c_str() : "rate ?", perSecond,
                      loadText, static_cast<unsigned long long>(p.errorReports), state.c_str());
        lines.emplace_back(text);
        for (const auto& [key, frames] : p.ids) {
            // The key holds the frame format as well as the number, so the 11-bit 123 and the
            // 29-bit 00000123 are counted and listed apart.
            const auto [extended, id] = key;
            const double idPerSecond = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
            JsonLine i;
            i.add("interface", interfaceName(port))
                .add("port", port)
                .add("id", id)
                .add("extended", extended)
                .add("frames", frames)
                .add("frames_per_second", idPerSecond);
            ids.push_back(i);
            // Both formats fill ten columns between the interface and the rate's gap, two spaces
            // and eight digits or seven spaces and three, so the rates line up. A change to one
            // needs the same change to the other.
            std::snprintf(text, sizeof text,
                          extended ? "  %s  %08X   %9.1f frames/s  %llu frames"
                                   : "  %s       %03X   %9.1f frames/s  %llu frames",
                          interfaceName(port).c_str(), static_cast<unsigned>(id), idPerSecond,
                          static_cast<unsigned long long>(frames));
            lines.emplace_back(text);
        }
    }
    // The identifiers form one flat list beside the ports, which is why each entry repeats its
    // interface and port. In the text they follow their port's line instead.
    record.add("ports", ports).add("ids", ids);
    if (o.link.json) {
        printLine(record.str());
        return;
    }
    for (const std::string& line : lines)
        printLine(line);
}

// Each pass of the loop does one thing and starts over: a report that is due, else one frame, else
// one error report, else a wait. The report comes first so that a busy bus, which always has
// another frame waiting, cannot hold it back.
int runStats(const StatsOptions& o) {
    Connection link(o.link);
    MivoSDK& sdk = link.sdk();
    const auto rates = portRates(sdk);
    enterRawCanMode(sdk, o.channel);
    Stream stream(link, o.limits, "CAN frames from the box");
    using Clock = Stream::Clock;
    const auto start = Clock::now();
    const auto every =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.every));
    auto intervalStart = start;
    // Each frame and error report goes into both counters; only this one is emptied after a
    // report, so the total covers the whole run.
    BusStats interval;  // since the last report
    BusStats total;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    while (stream.running()) {
        const auto now = Clock::now();
        if (o.every > 0 && now - intervalStart >= every) {
            // The next stretch starts where this one should have ended, not at `now`: with --every
            // 1 and a check at 1.03 s, the report covers 0 to 1 s and the next starts at 1.00 s,
            // so delays do not add up. After a stall of several stretches the loop reports them
            // one after another; what is still unread counts in the stretch that is open when it
            // is read.
            const auto end = intervalStart + every;  // reports on the steady beat
            report(o, interval, rates, seconds(end - intervalStart), seconds(end - start), false);
            interval.restart();
            intervalStart = end;
            continue;
        }
        can_message_t m;
        int64_t micros = 0;
        if (sdk.KV_VC_CAN_Read(m, micros)) {
            // Frames of the other port are dropped before stream.shown(), so only counted frames
            // are told to the stream.
            if (o.channel >= 0 && m.port != o.channel) continue;
            interval.frame(m);
            total.frame(m);
            stream.shown();
            continue;
        }
        can_error_t e;
        if (sdk.KV_VC_CAN_Error_Read(e, micros)) {
            if (o.channel >= 0 && e.port != o.channel) continue;
            interval.error(e);
            total.error(e);
            continue;
        }
        // Reached only when neither a frame nor an error report was waiting. The deadline is the
        // end of the open stretch, so a silent bus still gets its reports on time.
        stream.await(o.every > 0 ? intervalStart + every : Clock::time_point::max());
    }
    // The total divides by the time really taken. A last stretch cut short by the end of the run
    // gets no interval report and appears only here.
    const double took = seconds(Clock::now() - start);
    report(o, total, rates, took, took, true);
    return 0;
}

}  // namespace

void addCanStats(CLI::App* can, Action& action) {
    auto* cmd = can->add_subcommand(
        "stats", "frames per second per port and identifier, bus load, error reports");
    cmd->footer(
        "Counts the raw CAN traffic until --seconds or Ctrl-C, then reports the totals; with\n"
        "--every also a report for each stretch of that many seconds. The bus load is the\n"
        "frames' bits (without stuff bits, which add up to a fifth more) against the port's\n"
        "bit rate as the box reports it. The error state is the one the box's last CAN error\n"
        "report told. --json: one object a report, {\"result\":\"interval\"|\"total\","
        "\"seconds\",\n\"ports\":[{\"interface\",\"port\",\"bitrate\",\"frames\","
        "\"frames_per_second\",\"bus_load\",\n\"error_reports\",\"error_state\",\"tx_errors\","
        "\"rx_errors\"}],\"ids\":[{\"interface\",\"port\",\n\"id\",\"extended\",\"frames\","
        "\"frames_per_second\"}]}.\n"
        "Examples:\n  mivo can stats --simulate --seconds 3\n"
        "  mivo can stats --port /dev/ttyUSB0 --every 1 --json");
    // The parser fills this object through the bindings below, and runStats reads it only later,
    // when the action runs. Both lambdas hold a share of it, so it outlives this function.
    auto o = std::make_shared<StatsOptions>();
    addConnectionOptions(cmd, o->link);
    addSecondsOption(cmd, o->limits.seconds, "count for this many seconds (default: Ctrl-C)");
    addChannelOption(cmd, o->channel, "only this CAN port (default: both)");
    addSecondsOption(cmd, o->every, "also report every S seconds", "--every")->type_name("S");
    cmd->callback([&action, o] { action = [o] { return runStats(*o); }; });
}

}  // namespace mivo::cli
