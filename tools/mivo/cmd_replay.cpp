// mivo can replay: sends the frames of a candump log through the box, keeping their timing.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "CanLog.h"
#include "Commands.h"
#include "Connection.h"
#include "Output.h"
#include "core/messages/can/CanFrames.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

using Clock = std::chrono::steady_clock;

struct ReplayOptions {
    ConnectionOptions link;
    std::string file;
    // -1 leaves the choice of port to the interface name on each log line.
    int channel = -1;
    bool fast = false;
    bool verbose = false;
};

// A frame ready to send, with its port already decided. The line number is kept so that a failed
// write can still point to its place in the file.
struct LoggedFrame {
    int64_t micros;
    int line;
    can_message_t m;
};

// The whole file is read before anything is sent, so a bad line further down never leaves a
// replay half done.
std::vector<LoggedFrame> readLog(const ReplayOptions& o) {
    std::ifstream in(o.file);
    if (!in) throw Failure("cannot read " + o.file + ": " + std::strerror(errno));
    std::vector<LoggedFrame> frames;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        // Counting the carriage return as blank lets empty lines of files with Windows line ends
        // be skipped as well. Skipped lines still raise the number, so messages match what an
        // editor shows.
        const std::size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos || text[first] == '#') continue;
        const std::string where = o.file + ":" + std::to_string(number) + ": ";
        const auto parsed = parseLogLine(text);
        if (!parsed) throw Failure(where + "not a candump log line");
        LoggedFrame f{parsed->micros, number, parsed->frame};
        // An explicit --channel wins and the interface name is not looked at, so logs from an
        // interface such as can7 can be replayed too. Without it, a name that maps to neither port
        // ends the command.
        if (o.channel >= 0) {
            f.m.port = static_cast<uint8_t>(o.channel);
        } else if (const auto port = portOfInterface(parsed->interface)) {
            f.m.port = *port;
        } else {
            throw Failure(where + "interface " + parsed->interface +
                          " is neither port 0 nor port 1 of the box (use --channel)");
        }
        frames.push_back(f);
    }
    // getline stops in the same way at the end of the file and on a read error; without this test
    // a log cut short by an error would pass for a complete one.
    if (in.bad()) throw Failure("cannot read " + o.file + ": " + std::strerror(errno));
    return frames;
}

// Sleeps until `due` in short steps, so Ctrl-C is seen during a long gap in the log.
bool waitUntil(Clock::time_point due, const InterruptFlag& interrupted) {
    // Returns true once the time has come and false on Ctrl-C. The flag is tested first, so an
    // interrupt wins even over a frame that is already due.
    while (!interrupted.raised()) {
        const auto now = Clock::now();
        if (now >= due) return true;
        // A frame due in 120 ms is waited for in steps of 50, 50 and 20 ms, so an interrupt is
        // noticed within about 50 ms.
        std::this_thread::sleep_until(std::min(due, now + std::chrono::milliseconds(50)));
    }
    return false;
}

// The data commands a simulated box has taken in, once all `expected` are there (or after a
// second): lets a replay against --simulate show what arrived at the other end.
std::vector<can_message_t> simulatedArrivals(sim::SimBox& box, std::size_t expected) {
    std::vector<can_message_t> out;
    const auto until = Clock::now() + std::chrono::seconds(1);
    do {
        // Each pass goes through the complete list of received commands again, so the result must
        // start empty or frames would be counted twice.
        out.clear();
        for (const sim::Command& c : box.received()) {
            // The simulated box also records commands other than data; those are left out of the
            // comparison.
            if (c.code() == 0x01) out.push_back(can::decodeRawCan(c.payload()));
        }
        if (out.size() >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < until);
    // After the timeout this may hold fewer frames than expected, and the caller simply reports
    // the number found.
    return out;
}

int runReplay(const ReplayOptions& o) {
    // Reading comes before the connection, so a missing or malformed log fails without opening the
    // box.
    const std::vector<LoggedFrame> frames = readLog(o);
    Connection link(o.link);
    MivoSDK& sdk = link.sdk();
    // front and back need at least one frame. With an empty log the sending loop does not run
    // either, and the summary reports 0 frames.
    if (!frames.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "replaying %zu frames (%.2f s of log)%s", frames.size(),
                      static_cast<double>(frames.back().micros - frames.front().micros) / 1e6,
                      o.fast ? " without waiting" : "");
        note(text);
    }

    InterruptFlag interrupted;
    const auto start = Clock::now();
    std::size_t sent = 0;
    for (const LoggedFrame& f : frames) {
        // Every frame is due relative to the first one, so delays do not add up.
        const auto due = start + std::chrono::microseconds(f.micros - frames.front().micros);
        // A frame logged 250 ms after the first is due 250 ms after the start, however late its
        // predecessor was. One whose time has passed, or whose timestamp lies before the first,
        // goes out at once.
        if (!o.fast && !waitUntil(due, interrupted)) break;
        // Needed for --fast, where waitUntil is not called and nothing else would notice Ctrl-C.
        if (interrupted.raised()) break;
        if (!sdk.KV_VC_CAN_Write(f.m)) {
            throw Failure(o.file + ":" + std::to_string(f.line) +
                          ": the frame could not be written");
        }
        // Counts successful writes, so the summary stays right after an interrupt and the
        // simulator check below expects just these frames.
        ++sent;
        if (o.verbose) {
            JsonLine record;
            // The record bears the time of sending, not the timestamp from the log.
            record.addSeconds("timestamp", wallMicros()).add("result", "sent");
            printRecord(o.link.json, addCanFrame(record, f.m), candumpLine(f.m));
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    char summary[96];
    std::snprintf(summary, sizeof summary, "replayed %zu frames in %.2f s%s", sent, took,
                  interrupted.raised() ? " (interrupted)" : "");
    JsonLine record;
    record.add("result", "replayed")
        .add("frames", sent)
        .add("seconds", took)
        .add("interrupted", interrupted.raised());
    printRecord(o.link.json, record, summary);
    // The pointer is null unless the box is simulated, so this check of the far end is skipped
    // with a real one.
    if (sim::SimBox* box = link.simulator()) {
        const std::vector<can_message_t> arrived = simulatedArrivals(*box, sent);
        JsonLine received;
        received.add("result", "received").add("frames", arrived.size());
        printRecord(o.link.json, received,
                    "the simulated box received " + std::to_string(arrived.size()) + " frames");
        if (o.verbose) {
            for (const can_message_t& m : arrived) {
                JsonLine frame;
                frame.add("result", "received");
                printRecord(o.link.json, addCanFrame(frame, m), "received" + candumpLine(m));
            }
        }
    }
    // 130 is the shell convention for a program ended by Ctrl-C, 128 plus signal number 2, and
    // lets scripts tell a broken-off replay from a complete one.
    return interrupted.raised() ? 130 : 0;
}

}  // namespace

void addCanReplay(CLI::App* can, Action& action) {
    auto* cmd =
        can->add_subcommand("replay", "send the frames of a candump log file, with their timing");
    cmd->footer(
        "Reads lines like \"(1700000000.123456) can0 123#DEADBEEF\" (candump -L, mivo can dump "
        "--log).\nFrames of can0/vcan0/... go to port 0, of can1/vcan1/... to port 1, unless "
        "--channel\nsends them all on one port. Ctrl-C stops the replay.\nExamples:\n"
        "  mivo can replay --simulate --verbose trip.log\n"
        "  mivo can replay --port /dev/ttyUSB0 --channel 1 --fast trip.log");
    auto o = std::make_shared<ReplayOptions>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("file", o->file, "candump log file")->required();
    cmd->add_option("--channel,-c", o->channel, "send every frame on this CAN port")
        ->check(wholeNumber(0, 1));
    cmd->add_flag("--fast", o->fast, "send the frames one after another, without the log's gaps");
    cmd->add_flag("--verbose,-v", o->verbose, "print each frame as it is sent");
    cmd->callback([&action, o] { action = [o] { return runReplay(*o); }; });
}

}  // namespace mivo::cli
