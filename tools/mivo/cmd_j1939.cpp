// mivo j1939 dump|send|filter: J1939 messages and the box's J1939 filter lists.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "CanLog.h"
#include "Commands.h"
#include "Connection.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

// Turns option text into a number and throws Failure, naming the option through `what`, when the
// text does not parse or exceeds max. Callers narrow the result afterwards, so max must fit their
// target type: a source address of 1FF is refused against 0xFF rather than cut down to FF.
uint32_t hexOption(const std::string& text, const char* what, uint32_t max) {
    const auto v = parseHexNumber(text);
    if (!v || *v > max) throw Failure(std::string("not a valid ") + what + ": " + text);
    return *v;
}

// J1939 mode and the J1939 port set-up (250 kbit/s) on each chosen port.
void enterJ1939(MivoSDK& sdk, int channel) {
    for (uint8_t ch = 0; ch < 2; ++ch) {
        // A negative channel selects both ports; otherwise just the matching one is touched.
        if (channel >= 0 && ch != channel) continue;
        // The mode switch comes first and the port set-up is skipped if it fails. With both ports
        // chosen, a failure on port 1 leaves port 0 already switched.
        if (!sdk.KV_VC_ModeActive(ch, ACT_MOD_J1939) || !sdk.KV_VC_J1939Port_Config(ch)) {
            throw Failure("the box did not set up " + interfaceName(ch) + " for J1939");
        }
    }
}

// The engine speed and vehicle speed the dump spells out; others stay bytes.
std::string meaningOf(const J1939_message_t& m) {
    // An unlisted PGN, or a listed one with too few bytes, leaves this buffer empty, so the caller
    // can append the result to its line without a test.
    char buf[64] = "";
    // Bytes 3 and 4 hold the value, low byte first, hence at least 5 bytes. Data[3] = 0x80 and
    // data[4] = 0x25 give 0x2580 = 9600, times 0.125 is 1200.0 rpm.
    if (m.pgn == 0xF004 && m.dlc >= 5) {
        std::snprintf(buf, sizeof buf, "  engine speed %.1f rpm",
                      (m.data[4] << 8 | m.data[3]) * 0.125);
    } else if (m.pgn == 0xFEF1 && m.dlc >= 3) {
        // Bytes 1 and 2, low byte first, in steps of 1/256 km/h. The data FF00320000000000 from
        // the help of `send` gives 0x3200 = 12800, so 50.0 km/h.
        std::snprintf(buf, sizeof buf, "  vehicle speed %.1f km/h",
                      (m.data[2] << 8 | m.data[1]) / 256.0);
    }
    return buf;
}

// Repacks a J1939 message as a plain CAN frame for the candump log line. It takes the identifier
// the library delivered instead of rebuilding it from priority, PGN and source address; mode 1
// goes with the 29-bit identifiers that --log promises.
can_message_t asCan(const J1939_message_t& m) {
    can_message_t c;
    c.port = m.port;
    c.id = m.id;
    c.mode = 1;
    c.dlc = m.dlc;
    c.data = m.data;
    return c;
}

void addDump(CLI::App* j1939, Action& action) {
    auto* cmd = j1939->add_subcommand("dump", "show the J1939 messages the box forwards");
    cmd->footer(
        "One line per message: port, priority, PGN, source address, length, data.\n"
        "Ctrl-C ends the dump.\nExamples:\n  mivo j1939 dump --simulate --count 10\n"
        "  mivo j1939 dump --port /dev/ttyUSB0 --channel 1 --log truck.log");
    // The defaults stand for no restriction: a count or seconds of 0 sets no limit, and channel -1
    // takes both ports.
    struct Options {
        ConnectionOptions link;
        int count = 0;
        double seconds = 0;
        std::string log;
        int channel = -1;
    };
    auto o = std::make_shared<Options>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("--count,-n", o->count, "stop after this many messages");
    cmd->add_option("--seconds,-s", o->seconds, "stop after this many seconds");
    cmd->add_option("--log,-l", o->log, "also write a candump log file (29-bit identifiers)");
    cmd->add_option("--channel,-c", o->channel, "only this CAN port (default: both)")
        ->check(CLI::Range(0, 1));
    cmd->callback([&action, o] {
        action = [o] {
            Connection link(o->link);
            MivoSDK& sdk = link.sdk();
            enterJ1939(sdk, o->channel);
            std::ofstream log;
            if (!o->log.empty()) {
                // Truncation replaces an earlier log of the same name; nothing is appended to it.
                log.open(o->log, std::ios::out | std::ios::trunc);
                if (!log) throw Failure("cannot write " + o->log);
            }
            InterruptFlag interrupted;
            // The steady clock keeps the limit right when the system time is changed. 2.5 seconds
            // become 2500000 microseconds; with 0 the deadline has already passed, but the loop
            // condition then ignores it.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::microseconds(static_cast<int64_t>(o->seconds * 1e6));
            int shown = 0;
            // The loop ends at whichever comes first: Ctrl-C, the message count or the deadline.
            // All three lead to the same return value 0.
            while (!interrupted.raised() && (o->count <= 0 || shown < o->count) &&
                   (o->seconds <= 0 || std::chrono::steady_clock::now() < until)) {
                J1939_message_t m;
                if (!sdk.KV_VC_J1939_Read(m)) {
                    // The pause keeps an idle bus from using a whole processor core. Continuing
                    // then tests the stop conditions again, so the dump also ends on time when no
                    // message arrives.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                // Messages of the other port are dropped before they are counted or logged, so
                // --count 10 means ten messages shown.
                if (o->channel >= 0 && m.port != o->channel) continue;
                std::string bytes;
                // Room for a space, two hex digits and the terminating zero.
                char byte[4];
                // The second bound keeps the index within 0 to 7 even if a message claims a
                // greater length.
                for (int i = 0; i < m.dlc && i < 8; ++i) {
                    std::snprintf(byte, sizeof byte, " %02X", m.data[static_cast<std::size_t>(i)]);
                    bytes += byte;
                }
                std::printf("  %s  prio %u  pgn 0x%05X  sa 0x%02X  [%u] %s%s\n",
                            interfaceName(m.port).c_str(), m.p, static_cast<unsigned>(m.pgn), m.sa,
                            m.dlc, bytes.c_str(), meaningOf(m).c_str());
                // Output to a pipe is buffered in blocks; flushing lets a reader see each message
                // as it comes.
                std::fflush(stdout);
                if (log) {
                    // The log line carries wall-clock time since the epoch, taken when the message
                    // is printed, whereas the deadline above uses the steady clock. The two must
                    // not be mixed.
                    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
                    log << candumpLogLine(micros, asCan(m)) << '\n' << std::flush;
                }
                ++shown;
            }
            return 0;
        };
    });
}

void addSend(CLI::App* j1939, Action& action) {
    auto* cmd = j1939->add_subcommand("send", "send one J1939 message");
    cmd->footer(
        "PGN, source address and data are hex. For a PDU1 PGN the low byte is the destination.\n"
        "Example:\n  mivo j1939 send --simulate --pgn 0xFEF1 --sa 0x00 --priority 6 "
        "--data FF00320000000000");
    struct Options {
        ConnectionOptions link;
        // The hex values stay text here because CLI11 would read a number by its own rules; the
        // action converts them with hexOption and parseHexBytes.
        std::string pgn, sa = "0", data;
        int priority = 6;
        int channel = 0;
    };
    auto o = std::make_shared<Options>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("--pgn", o->pgn, "parameter group number, hex")->required();
    cmd->add_option("--sa", o->sa, "source address, hex (default 00)");
    cmd->add_option("--priority", o->priority, "priority 0-7 (default 6)")->check(CLI::Range(0, 7));
    cmd->add_option("--data,-d", o->data, "data bytes, hex (up to 8)");
    cmd->add_option("--channel,-c", o->channel, "CAN port (default 0)")->check(CLI::Range(0, 1));
    cmd->callback([&action, o] {
        action = [o] {
            // The whole message is built and checked before the connection is opened, so a
            // mistyped argument fails without involving the box.
            J1939_message_t m;
            m.port = static_cast<uint8_t>(o->channel);
            // 0x3FFFF is the largest 18-bit value, the width of a PGN including its two page bits.
            m.pgn = hexOption(o->pgn, "PGN", 0x3FFFF);
            m.sa = static_cast<uint8_t>(hexOption(o->sa, "source address", 0xFF));
            m.p = static_cast<uint8_t>(o->priority);
            const auto bytes = parseHexBytes(o->data);
            // Text that does not parse and a ninth byte end in the same Failure. The check has to
            // stay ahead of the copy, which then writes no index above 7.
            if (!bytes || bytes->size() > 8) throw Failure("data must be up to 8 hex bytes");
            m.dlc = static_cast<uint8_t>(bytes->size());
            for (std::size_t i = 0; i < bytes->size(); ++i)
                m.data[i] = (*bytes)[i];
            Connection link(o->link);
            if (!link.sdk().KV_VC_J1939_Write(m)) throw Failure("the message could not be written");
            std::printf("sent pgn 0x%05X from 0x%02X on %s\n", static_cast<unsigned>(m.pgn), m.sa,
                        interfaceName(m.port).c_str());
            std::fflush(stdout);
            return 0;
        };
    });
}

// Shared by the five filter subcommands, each with its own instance; pgn stays empty for those
// that take no --pgn.
struct FilterOptions {
    ConnectionOptions link;
    int channel = 0;
    std::string pgn;
};

// Count, then each filter by index; the reads also fill the library's mirror, which a removal
// rebuilds the box's list from.
std::vector<uint32_t> readFilters(MivoSDK& sdk, uint8_t port) {
    // A count of 0 skips the loop and gives an empty list. A filter that cannot be read throws, so
    // callers never get a partial list.
    const int count = sdk.KV_VC_J1939_get_filter_count(port);
    std::vector<uint32_t> pgns;
    for (int i = 0; i < count; ++i) {
        uint32_t pgn = 0;
        if (!sdk.KV_VC_J1939Filter_Get(port, i, pgn)) {
            throw Failure("the box did not answer for filter " + std::to_string(i));
        }
        pgns.push_back(pgn);
    }
    return pgns;
}

// Builds one filter subcommand around `run`: options, connection and J1939 mode are handled here,
// and run does just the list operation and gives the exit value. Since run is a plain function
// pointer, the lambdas passed in cannot capture anything; what they need arrives as parameters.
void addFilterCommand(CLI::App* filter, Action& action, const char* name, const char* what,
                      bool takesPgn, int (*run)(MivoSDK&, uint8_t, uint32_t)) {
    auto* cmd = filter->add_subcommand(name, what);
    cmd->footer(std::string("Example:\n  mivo j1939 filter ") + name + " --simulate --channel 0" +
                (takesPgn ? " --pgn 0xFEF1" : ""));
    auto o = std::make_shared<FilterOptions>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("--channel,-c", o->channel, "CAN port (default 0)")->check(CLI::Range(0, 1));
    if (takesPgn) cmd->add_option("--pgn", o->pgn, "parameter group number, hex")->required();
    cmd->callback([&action, o, takesPgn, run] {
        action = [o, takesPgn, run] {
            // The PGN is checked before the connection opens. Subcommands without --pgn receive 0,
            // which their run functions ignore.
            const uint32_t pgn = takesPgn ? hexOption(o->pgn, "PGN", 0x3FFFF) : 0;
            Connection link(o->link);
            const auto port = static_cast<uint8_t>(o->channel);
            // The port is 0 or 1 here, never negative, so enterJ1939 sets up that one port and
            // leaves the other alone.
            enterJ1939(link.sdk(), port);
            return run(link.sdk(), port, pgn);
        };
    });
}

// The number before each PGN is its position in the vector, which is also the index readFilters
// used to ask the box for it.
void printList(uint8_t port, const std::vector<uint32_t>& pgns) {
    std::printf("%s: %zu J1939 filter%s\n", interfaceName(port).c_str(), pgns.size(),
                pgns.size() == 1 ? "" : "s");
    for (std::size_t i = 0; i < pgns.size(); ++i)
        std::printf("  %zu: pgn 0x%05X\n", i, static_cast<unsigned>(pgns[i]));
    std::fflush(stdout);
}

void addFilter(CLI::App* j1939, Action& action) {
    auto* filter = j1939->add_subcommand("filter", "manage the box's J1939 filter list of a port");
    // Exactly one subcommand must be given; a bare `filter` is a usage error, so no command runs
    // without an action.
    filter->require_subcommand(1);
    filter->footer(
        "While a port's list is not empty the box forwards only the PGNs on it.\n"
        "Example: mivo j1939 filter add --simulate --pgn 0xF004");
    addFilterCommand(filter, action, "add", "add a PGN to the list", true,
                     [](MivoSDK& sdk, uint8_t port, uint32_t pgn) {
                         // The first argument selects the operation: in the calls below 1 adds, 2
                         // removes and 3 clears the list.
                         if (!sdk.KV_VC_J1939Filter_Config(1, port, pgn))
                             throw Failure("the box refused the filter");
                         std::printf("%s: pgn 0x%05X added\n", interfaceName(port).c_str(),
                                     static_cast<unsigned>(pgn));
                         std::fflush(stdout);
                         return 0;
                     });
    addFilterCommand(filter, action, "remove",
                     "remove a PGN (reads the list first, about 2 s, to rebuild it)", true,
                     [](MivoSDK& sdk, uint8_t port, uint32_t pgn) {
                         // Called for its side effect, so the returned list is dropped. It must
                         // run before the removal, which relies on the mirror it fills; if a read
                         // fails it throws and no removal is sent.
                         readFilters(sdk, port);
                         if (!sdk.KV_VC_J1939Filter_Config(2, port, pgn))
                             throw Failure("the box refused the removal");
                         std::printf("%s: pgn 0x%05X removed\n", interfaceName(port).c_str(),
                                     static_cast<unsigned>(pgn));
                         std::fflush(stdout);
                         return 0;
                     });
    addFilterCommand(filter, action, "reset", "clear the port's list", false,
                     [](MivoSDK& sdk, uint8_t port, uint32_t) {
                         // Clearing concerns the whole list, so the PGN argument is just a filler
                         // 0.
                         if (!sdk.KV_VC_J1939Filter_Config(3, port, 0))
                             throw Failure("the box refused the reset");
                         std::printf("%s: J1939 filters cleared\n", interfaceName(port).c_str());
                         std::fflush(stdout);
                         return 0;
                     });
    addFilterCommand(filter, action, "count", "show how many filters the list holds (about 2 s)",
                     false, [](MivoSDK& sdk, uint8_t port, uint32_t) {
                         // Asks for the number alone and skips the reads of the single filters
                         // that `list` makes.
                         std::printf("%s: %d J1939 filters\n", interfaceName(port).c_str(),
                                     sdk.KV_VC_J1939_get_filter_count(port));
                         std::fflush(stdout);
                         return 0;
                     });
    addFilterCommand(filter, action, "list", "show the PGNs of the list (about 2 s)", false,
                     [](MivoSDK& sdk, uint8_t port, uint32_t) {
                         printList(port, readFilters(sdk, port));
                         return 0;
                     });
}

}  // namespace

// The three helpers hang their subcommands under one parent and share the same action; the
// callback of the subcommand chosen on the command line is the one that fills it.
void addJ1939Commands(CLI::App& app, Action& action) {
    auto* j1939 = app.add_subcommand("j1939", "J1939: dump and send messages, filter lists");
    j1939->require_subcommand(1);
    j1939->footer("Example: mivo j1939 dump --simulate --count 10");
    addDump(j1939, action);
    addSend(j1939, action);
    addFilter(j1939, action);
}

}  // namespace mivo::cli
