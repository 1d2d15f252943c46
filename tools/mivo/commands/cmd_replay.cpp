// mivo can replay: sends the frames of a candump log through the box, keeping their timing.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "box/Connection.h"
#include "box/Interrupt.h"
#include "commands/Commands.h"
#include "core/messages/can/CanFrames.h"
#include "log/AscLog.h"
#include "log/CanLog.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

using Clock = std::chrono::steady_clock;

struct ReplayOptions {
    ConnectionOptions link;
    std::string file;
    int channel = -1;
    bool fast = false;
    bool verbose = false;
    double maxGap = 5;
    int loops = 1;
    std::vector<std::string> maps;  // "can1=can0": frames logged on can0 go to port 1
};

// --map's "PORT=LOG" pairs (as canplayer's write-if=log-if): the box's port of each log
// interface named. BadCommandLine for a pair of another form or a log interface named twice.
std::map<std::string, uint8_t> portMap(const std::vector<std::string>& pairs) {
    std::map<std::string, uint8_t> out;
    for (const std::string& pair : pairs) {
        const std::size_t eq = pair.find('=');
        const auto port = portOfInterface(pair.substr(0, eq == std::string::npos ? 0 : eq));
        if (eq == std::string::npos || eq + 1 == pair.size() || !port ||
            pair.find_first_of("= \t", eq + 1) != std::string::npos) {
            throw BadCommandLine("--map " + pair +
                                 ": not PORT=LOG, e.g. can1=can0 (the frames logged on can0 "
                                 "sent on the box's can1)");
        }
        if (!out.emplace(pair.substr(eq + 1), *port).second) {
            throw BadCommandLine("--map: " + pair.substr(eq + 1) + " is mapped twice");
        }
    }
    return out;
}

// Longer than any candump log line (a CAN FD one with a comment fits in a few hundred).
constexpr std::size_t kMaxLine = 4096;

struct LoggedFrame {
    int64_t micros;
    int line;
    can_message_t m;
    int64_t wait = 0;  // microseconds after the frame before, gaps over --max-gap cut to it
};

struct Log {
    std::vector<LoggedFrame> frames;
    std::size_t errorFrames = 0;  // lines of CAN error frames, which no box can send
    int firstErrorLine = 0;
    std::size_t cutGaps = 0;    // gaps longer than --max-gap
    std::size_t backwards = 0;  // time stamps before the one of the frame before
    int64_t waits = 0;          // the sum of the waits, microseconds
    std::size_t unmapped = 0;   // frames of interfaces --map does not name
    std::size_t fdFrames = 0;   // CAN FD frames, which the box cannot send
    int firstFdLine = 0;
    std::size_t events = 0;  // an ASC log's other events (statistics, chip states ...)
};

// The next line of `in` into `text`, at most kMaxLine characters; false at the end. A longer
// line is read to its end without being kept, and `tooLong` says so.
bool nextLine(std::istream& in, std::string& text, bool& tooLong) {
    text.clear();
    tooLong = false;
    std::streambuf* buf = in.rdbuf();
    bool any = false;
    for (int c = buf->sbumpc(); c != std::char_traits<char>::eof(); c = buf->sbumpc()) {
        any = true;
        if (c == '\n') return true;
        if (text.size() < kMaxLine) {
            text += static_cast<char>(c);
        } else {
            tooLong = true;
        }
    }
    return any;
}

// The whole file is read before anything is sent, so a bad line further down never leaves a
// replay half done.
Log readLog(const ReplayOptions& o) {
    if (!std::isfinite(o.maxGap) || o.maxGap < 0) {
        throw BadCommandLine("--max-gap: not a number of seconds from 0 to 86400");
    }
    const std::map<std::string, uint8_t> map = portMap(o.maps);
    std::ifstream in(o.file, std::ios::binary);
    if (!in) throw Failure("cannot read " + o.file + ": " + std::strerror(errno));
    Log log;
    std::vector<LoggedFrame>& frames = log.frames;
    std::string text;
    bool tooLong = false;
    int number = 0;
    const bool asc = isAscPath(o.file);
    const char* const kind = asc ? "a line of a Vector ASC log" : "a candump log line";
    AscReader ascReader;
    const auto maxGap = static_cast<int64_t>(std::llround(o.maxGap * 1e6));
    while (nextLine(in, text, tooLong)) {
        ++number;
        const std::string where = o.file + ":" + std::to_string(number) + ": ";
        if (tooLong) {
            throw Failure(where + "a line of more than " + std::to_string(kMaxLine) +
                          " characters: not " + kind);
        }
        std::optional<CanLogLine> parsed;
        bool canFd = false;
        if (asc) {
            const auto line = ascReader.read(text);
            if (!line) throw Failure(where + "not " + kind);
            if (line->kind == AscReader::Kind::Skip) continue;
            if (line->kind == AscReader::Kind::Event) {
                ++log.events;
                continue;
            }
            canFd = line->kind == AscReader::Kind::CanFd;
            if (!canFd) parsed = line->frame;
        } else {
            const std::size_t first = text.find_first_not_of(" \t\r");
            if (first == std::string::npos || text[first] == '#') continue;
            parsed = parseLogLine(text);
            // candump writes a CAN FD frame as 123##<flags><data>.
            canFd = !parsed && text.find("##") != std::string::npos;
            if (!parsed && !canFd) throw Failure(where + "not " + kind);
        }
        if (canFd) {
            if (log.fdFrames++ == 0) log.firstFdLine = number;
            continue;
        }
        if (parsed->error) {
            if (log.errorFrames++ == 0) log.firstErrorLine = number;
            continue;
        }
        uint8_t port = 0;
        if (!map.empty()) {
            const auto it = map.find(parsed->interface);
            if (it == map.end()) {
                ++log.unmapped;
                continue;
            }
            port = it->second;
        } else if (o.channel >= 0) {
            port = static_cast<uint8_t>(o.channel);
        } else if (const auto logged = portOfInterface(parsed->interface)) {
            port = *logged;
        } else {
            throw Failure(where + "interface " + parsed->interface +
                          " is neither port 0 nor port 1 of the box (use --channel or --map)");
        }
        LoggedFrame f{parsed->micros, number, parsed->frame};
        f.m.port = port;
        if (!frames.empty()) {
            const int64_t gap = f.micros - frames.back().micros;  // both below 10^18
            if (gap < 0) ++log.backwards;
            if (gap > maxGap) ++log.cutGaps;
            f.wait = std::clamp<int64_t>(gap, 0, maxGap);
            log.waits += f.wait;
        }
        frames.push_back(f);
    }
    if (in.bad()) throw Failure("cannot read " + o.file + ": " + std::strerror(errno));
    return log;
}

// The data commands a simulated box has taken in, once all `expected` are there (or after a
// second): lets a replay against --simulate show what arrived at the other end. `count` is
// every one the box counted, also beyond those it keeps.
std::vector<can_message_t> simulatedArrivals(sim::SimBox& box, std::size_t expected,
                                             uint64_t& count) {
    box.waitForCount(0x01, expected, std::chrono::seconds(1));
    count = box.receivedCount(0x01);
    std::vector<can_message_t> out;
    for (const sim::Command& c : box.received()) {
        if (c.code() == 0x01) out.push_back(can::decodeRawCan(c.payload()));
    }
    return out;
}

int runReplay(const ReplayOptions& o) {
    const Log log = readLog(o);
    const std::vector<LoggedFrame>& frames = log.frames;
    Connection link(o.link);
    MivoSDK& sdk = link.sdk();
    if (log.errorFrames > 0) {
        note("skipped " + std::to_string(log.errorFrames) + " CAN error frames (the first at " +
             o.file + ":" + std::to_string(log.firstErrorLine) + "): a box cannot send them");
    }
    if (log.fdFrames > 0) {
        note("skipped " + std::to_string(log.fdFrames) + " CAN FD frames (the first at " + o.file +
             ":" + std::to_string(log.firstFdLine) + "): CAN FD frames cannot be sent by the box");
    }
    if (log.events > 0) {
        note("skipped " + std::to_string(log.events) +
             " events of the ASC log that are not CAN frames");
    }
    if (log.unmapped > 0) {
        note("skipped " + std::to_string(log.unmapped) +
             " frames of interfaces that --map does not name");
    }
    if (!frames.empty()) {
        char text[160];
        std::snprintf(text, sizeof text, "replaying %zu frames (%.2f s of log)%s%s", frames.size(),
                      static_cast<double>(log.waits) / 1e6,
                      o.loops > 1 ? (" " + std::to_string(o.loops) + " times").c_str() : "",
                      o.fast ? " without waiting" : "");
        note(text);
    }
    if (!o.fast && log.cutGaps > 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "%zu gaps longer than %.2f s between frames cut to it "
                      "(--max-gap)",
                      log.cutGaps, o.maxGap);
        note(text);
    }
    if (log.backwards > 0) {
        note(std::to_string(log.backwards) +
             " time stamps earlier than the frame before them: those frames follow without a "
             "wait");
    }

    InterruptFlag interrupted;  // Ctrl-C cuts a wait short at once
    CandumpScreen screen;       // identifiers aligned as can dump aligns them
    const auto start = Clock::now();
    auto due = start;
    std::size_t sent = 0;
    int passes = 0;
    // Each pass follows the last frame of the one before at once.
    for (; passes < o.loops && !interrupted.raised(); ++passes) {
        for (const LoggedFrame& f : frames) {
            // Every frame is due relative to the first one, so delays do not add up.
            due += std::chrono::microseconds(f.wait);
            if (!o.fast && interrupted.waitUntil(due)) break;
            if (interrupted.raised()) break;
            if (!sdk.KV_VC_CAN_Write(f.m)) {
                throw Failure(o.file + ":" + std::to_string(f.line) +
                              ": the frame could not be written");
            }
            ++sent;
            if (o.verbose) {
                JsonLine record;
                record.addSeconds("timestamp", wallMicros()).add("result", "sent");
                printRecord(o.link.json, addCanFrame(record, f.m), screen.line(0, f.m));
            }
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
        .add("interrupted", interrupted.raised())
        .add("passes", passes)
        .add("unmapped_frames", log.unmapped)
        .add("skipped_fd_frames", log.fdFrames)
        .add("skipped_events", log.events)
        .add("skipped_error_frames", log.errorFrames)
        .add("cut_gaps", log.cutGaps)
        .add("backward_stamps", log.backwards);
    printRecord(o.link.json, record, summary);
    if (sim::SimBox* box = link.simulator()) {
        uint64_t count = 0;
        const std::vector<can_message_t> arrived = simulatedArrivals(*box, sent, count);
        const uint64_t commands = box->receivedCount();
        const std::size_t kept = box->received().size();
        JsonLine received;
        received.add("result", "received").add("frames", count);
        std::string text = "the simulated box received " + std::to_string(count) + " frames";
        if (kept < commands) {
            received.add("kept_commands", kept).add("commands", commands);
            text +=
                " (kept " + std::to_string(kept) + " of " + std::to_string(commands) + " commands)";
        }
        printRecord(o.link.json, received, text);
        if (o.verbose) {
            CandumpScreen arrivals;
            for (const can_message_t& m : arrived) {
                JsonLine frame;
                frame.add("result", "received");
                printRecord(o.link.json, addCanFrame(frame, m), "received" + arrivals.line(0, m));
            }
        }
    }
    return interrupted.raised() ? 130 : 0;
}

}  // namespace

void addCanReplay(CLI::App* can, Action& action) {
    auto* cmd =
        can->add_subcommand("replay", "send the frames of a candump log file, with their timing");
    cmd->footer(
        "Reads lines like \"(1700000000.123456) can0 123#DEADBEEF\" (candump -L, mivo can dump "
        "--log),\nor a Vector ASC log when the name ends in .asc (its channel 1 is can0).\nFrames "
        "of can0/vcan0/... go to port 0, of can1/vcan1/... to port 1, unless "
        "--channel\nsends them all on one port. Gaps over --max-gap are cut to it, a time stamp\n"
        "before the one above is sent without a wait, error frames (20000004#...) and\n"
        "CAN FD frames are skipped; each is counted in a note. Ctrl-C stops the "
        "replay.\nExamples:\n"
        "  mivo can replay --simulate --verbose trip.log\n"
        "  mivo can replay --port /dev/ttyUSB0 --channel 1 --fast trip.log\n"
        "  mivo can replay --simulate --loop 3 --map can1=can0 trip.log   # can0's frames to "
        "can1");
    auto o = std::make_shared<ReplayOptions>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("file", o->file, "candump log file")->required();
    auto* channel = addChannelOption(cmd, o->channel, "send every frame on this CAN port");
    cmd->add_option("--map", o->maps,
                    "PORT=LOG, e.g. can1=can0: send the frames logged on LOG on the box's PORT "
                    "(as canplayer); repeat for more; frames of interfaces not named are "
                    "skipped")
        ->type_name("PORT=LOG")
        ->excludes(channel);
    cmd->add_option("--loop", o->loops, "play the log N times (default 1)")
        ->type_name("N")
        ->check(wholeNumber(1, kMaxCount));
    cmd->add_flag("--fast", o->fast, "send the frames one after another, without the log's gaps");
    cmd->add_option("--max-gap", o->maxGap,
                    "cut longer gaps between frames to this many seconds (default 5)")
        ->check(CLI::Range(0.0, 86400.0));
    cmd->add_flag("--verbose,-v", o->verbose, "print each frame as it is sent");
    cmd->callback([&action, o] { action = [o] { return runReplay(*o); }; });
}

}  // namespace mivo::cli
