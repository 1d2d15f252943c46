// mivo j1939 dump|send|filter: J1939 messages and the box's J1939 filter lists.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <MivoDiag/J1939Diag.h>

#include "box/Connection.h"
#include "box/DbcFiles.h"
#include "box/J1939Reassembly.h"
#include "box/Stream.h"
#include "commands/Commands.h"
#include "core/messages/j1939/PgnTable.h"
#include "log/CanFilter.h"
#include "log/CanLog.h"
#include "log/FrameLog.h"
#include "output/Fields.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

// J1939 mode and the J1939 port set-up (250 kbit/s) on each chosen port.
void enterJ1939(MivoSDK& sdk, int channel) {
    for (uint8_t ch = 0; ch < 2; ++ch) {
        if (channel >= 0 && ch != channel) continue;
        if (!sdk.KV_VC_ModeActive(ch, ACT_MOD_J1939) || !sdk.KV_VC_J1939Port_Config(ch)) {
            throw Failure("the box did not set up " + interfaceName(ch) + " for J1939");
        }
    }
}

// The short name of a PGN the tool knows ("EEC1", "DM1", "TP.CM"), for the end of a text line.
std::string pgnNameText(uint32_t pgn) {
    const diag::PgnName* n = diag::pgnName(pgn);
    return n ? std::string("  ") + n->acronym : std::string();
}

std::string hexBytes(const uint8_t* data, std::size_t size) {
    std::string bytes;
    bytes.reserve(3 * size);
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, " %02X", data[i]);
        bytes += byte;
    }
    return bytes;
}

// `column`: the time column before the text line (candump's -t), or empty. With DBC files, the
// message's signals follow.
void printMessage(bool json, int64_t micros, const J1939_message_t& m,
                  const std::string& column = {}, const DbcFiles* signals = nullptr) {
    const J1939Meaning meaning = j1939Meaning(m);
    const uint32_t pgn = pgnWithoutDestination(m);
    dbc::Decoded decoded;
    if (signals) signals->decode(m, decoded);
    if (json) {
        JsonLine record;
        record.addSeconds("timestamp", micros).add("id", m.id);
        addJ1939Meaning(addJ1939Message(record, m), m);
        if (signals) addSignals(record, decoded);
        printLine(record.str());
        return;
    }
    char text[160];
    std::snprintf(text, sizeof text, "  %s  prio %u  pgn 0x%05X  sa 0x%02X  [%u] ",
                  interfaceName(m.port).c_str(), m.p, static_cast<unsigned>(m.pgn), m.sa, m.dlc);
    std::string line = column + text + hexBytes(m.data.data(), m.dlc > 8 ? 8 : m.dlc);
    line += pgnNameText(pgn);
    if (meaning.name) {
        std::snprintf(text, sizeof text, "  %s %.1f %s", meaning.name, meaning.value, meaning.unit);
        line += text;
    }
    if (decoded.message) line += "  " + signalsText(decoded);
    printLine(line);
}

// A reassembled message: the same fields as printMessage's, all its bytes, and "da".
void printWhole(bool json, int64_t micros, const WholeJ1939& w, const std::string& column,
                const DbcFiles* signals) {
    dbc::Decoded decoded;
    if (signals) signals->decode(w.port, w.id(), true, w.data.data(), w.data.size(), decoded);
    if (json) {
        JsonLine record;
        record.addSeconds("timestamp", micros)
            .add("interface", interfaceName(w.port))
            .add("port", w.port)
            .add("priority", w.priority)
            .add("pgn", w.pgn)
            .add("sa", w.sa)
            .add("da", w.da)
            .add("dlc", w.data.size())
            .addHex("data", w.data.data(), w.data.size())
            .add("multipacket", true);
        addPgnName(record, w.pgn);
        if (signals) addSignals(record, decoded);
        printLine(record.str());
        return;
    }
    char text[96];
    std::snprintf(text, sizeof text, "  %s  prio %u  pgn 0x%05X  sa 0x%02X  da 0x%02X  [%zu]",
                  interfaceName(w.port).c_str(), w.priority, static_cast<unsigned>(w.pgn), w.sa,
                  w.da, w.data.size());
    std::string line = column + text + hexBytes(w.data.data(), w.data.size());
    line += pgnNameText(w.pgn);
    if (decoded.message) line += "  " + signalsText(decoded);
    printLine(line);
}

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
        "One line per message: port, priority, PGN, source address, length, data, and the\n"
        "PGN's short name when the tool knows it (EEC1, CCVS, DM1, TP.CM, RQST, AC, ...).\n"
        "A multi-packet message (TP.CM BAM or RTS/CTS and its TP.DT packets) is shown as one\n"
        "record with all its bytes once it is whole; --tp-frames, --log and -L show the pieces\n"
        "instead, as a candump log holds frames. --pgn keeps only the PGNs given (hex, the\n"
        "destination left out of a PDU1 PGN), on the screen and in the log. Ctrl-C ends it.\n"
        "--json: "
        "{\"timestamp\",\"interface\",\"port\",\"id\",\"priority\",\"pgn\",\"sa\",\"dlc\",\n"
        "\"data\",\"name\",\"value\",\"unit\",\"pgn_name\",\"pgn_title\"}: name, value and unit\n"
        "null for other PGNs than engine and vehicle speed, pgn_name (\"EEC1\") and pgn_title\n"
        "(\"Electronic Engine Controller 1\") null for a PGN the tool has no name for. With\n"
        "--dbc a multi-packet message is decoded whole.\n"
        "Examples:\n  mivo j1939 dump --simulate --count 10\n"
        "  mivo j1939 dump --simulate -t a -n 5   # absolute time column, as candump -ta\n"
        "  mivo j1939 dump --simulate -f 18FEF100:03FFFF00   # PGN FEF1 only\n"
        "  mivo j1939 dump --port /dev/ttyUSB0 --channel 1 --log truck.log");
    struct Options {
        ConnectionOptions link;
        StreamLimits limits;
        std::string log;
        int channel = -1;
        ScreenOptions screen;
        std::vector<std::string> filters;
        std::vector<std::string> pgns;
        bool tpFrames = false;
        std::vector<std::string> dbc;
    };
    auto o = std::make_shared<Options>();
    addConnectionOptions(cmd, o->link);
    addDbcOption(cmd, o->dbc);
    addStreamLimits(cmd, o->limits, "messages");
    addScreenOptions(cmd, o->screen);
    cmd->add_option("--log,-l", o->log,
                    "also write a log file (29-bit identifiers): candump's, or Vector ASC for "
                    "*.asc");
    addFilterOption(cmd, o->filters);
    cmd->add_option("--channel,-c", o->channel, "only this CAN port (default: both)")
        ->check(wholeNumber(0, 1));
    cmd->add_option("--pgn", o->pgns, "only these PGNs, hex (repeat or separate with commas)")
        ->delimiter(',');
    cmd->add_flag("--tp-frames", o->tpFrames,
                  "show the TP.CM and TP.DT pieces of multi-packet messages, not the whole");
    cmd->callback([&action, o] {
        action = [o] {
            const CanFilters filters = CanFilters::parse(o->filters);
            std::vector<uint32_t> pgns;
            for (const std::string& p : o->pgns)
                pgns.push_back(hexOption(p, "PGN", 0x3FFFF));
            const auto wanted = [&pgns](uint32_t pgn) {
                return pgns.empty() || std::find(pgns.begin(), pgns.end(), pgn) != pgns.end();
            };
            std::optional<FrameLog> log;  // before the port: a bad path need not wait
            if (!o->log.empty()) log.emplace(o->log);
            const DbcFiles signals(o->dbc);
            Connection link(o->link);
            MivoSDK& sdk = link.sdk();
            enterJ1939(sdk, o->channel);
            Stream stream(link, o->limits, "J1939 messages from the box");
            CandumpScreen screen(stampOf(o->screen.stamp).value_or(Stamp::None));
            int64_t micros = 0;
            J1939Reassembly whole([&](const WholeJ1939& w) {
                if (!wanted(w.pgn) || !stream.running()) return;
                printWhole(o->link.json, micros, w, screen.column(micros),
                           signals.empty() ? nullptr : &signals);
                stream.shown();
            });
            // A candump log holds frames: with one, the screen shows the pieces it holds.
            const bool reassemble = !o->tpFrames && !o->screen.logLines && !log;
            while (stream.running()) {
                J1939_message_t m;
                if (!sdk.KV_VC_J1939_Read(m, micros)) {
                    whole.poll();
                    stream.await(whole.next());
                    continue;
                }
                if ((o->channel >= 0 && m.port != o->channel) ||
                    !filters.passes(m.id, true, false)) {
                    continue;
                }
                if (reassemble && whole.take(m)) continue;
                if (!wanted(pgnWithoutDestination(m))) continue;
                if (log) log->write(micros, asCan(m));
                if (o->screen.logLines) {
                    printLine(candumpLogLine(micros, asCan(m)));
                } else {
                    printMessage(o->link.json, micros, m, screen.column(micros),
                                 signals.empty() ? nullptr : &signals);
                }
                stream.shown();
            }
            return 0;
        };
    });
}

void addSend(CLI::App* j1939, Action& action) {
    auto* cmd = j1939->add_subcommand("send", "send one J1939 message");
    cmd->footer(
        "PGN, source address and data are hex. For a PDU1 PGN (PF below F0) the low byte is the\n"
        "destination, or --da gives it.\n"
        "Example:\n  mivo j1939 send --simulate --pgn 0xFEF1 --sa 0x00 --priority 6 "
        "--data FF00320000000000");
    struct Options {
        ConnectionOptions link;
        std::string pgn, sa = "0", data, da;
        int priority = 6;
        int channel = 0;
    };
    auto o = std::make_shared<Options>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("--pgn", o->pgn, "parameter group number, hex")->required();
    cmd->add_option("--sa", o->sa, "source address, hex (default 00)");
    cmd->add_option("--da", o->da, "destination address of a PDU1 PGN, hex (FF: everybody)");
    cmd->add_option("--priority", o->priority, "priority 0-7 (default 6)")
        ->check(wholeNumber(0, 7));
    cmd->add_option("--data,-d", o->data, "data bytes, hex (up to 8)");
    cmd->add_option("--channel,-c", o->channel, "CAN port (default 0)")->check(wholeNumber(0, 1));
    cmd->callback([&action, o] {
        action = [o] {
            J1939_message_t m;
            m.port = static_cast<uint8_t>(o->channel);
            m.pgn = hexOption(o->pgn, "PGN", 0x3FFFF);
            if (!o->da.empty()) {
                if (((m.pgn >> 8) & 0xFF) >= 0xF0)
                    throw BadCommandLine("--da: PGN " + o->pgn + " is PDU2 and has no destination");
                m.pgn = (m.pgn & 0x3FF00) | hexOption(o->da, "destination address", 0xFF);
            }
            m.sa = static_cast<uint8_t>(hexOption(o->sa, "source address", 0xFF));
            m.p = static_cast<uint8_t>(o->priority);
            const auto bytes = hexDataOption(o->data);
            if (!bytes || bytes->size() > 8) {
                throw BadCommandLine("data must be up to 8 hex bytes: " + o->data);
            }
            m.dlc = static_cast<uint8_t>(bytes->size());
            for (std::size_t i = 0; i < bytes->size(); ++i)
                m.data[i] = (*bytes)[i];
            Connection link(o->link);
            if (!link.sdk().KV_VC_J1939_Write(m)) throw Failure("the message could not be written");
            char text[64];
            std::snprintf(text, sizeof text, "sent pgn 0x%05X from 0x%02X on %s",
                          static_cast<unsigned>(m.pgn), m.sa, interfaceName(m.port).c_str());
            JsonLine record;
            printRecord(o->link.json, addJ1939Message(record.add("result", "sent"), m), text);
            return 0;
        };
    });
}

struct FilterOptions {
    ConnectionOptions link;
    int channel = 0;
    std::string pgn;
};

// The library waits its full answer time for a count, as a box may send several.
int filterCount(MivoSDK& sdk, uint8_t port) {
    note("waiting for the filter count of " + interfaceName(port) + " (about 2 s)...");
    int count = 0;
    if (!sdk.KV_VC_J1939_get_filter_count(port, count)) {
        throw Failure("the box did not answer: no filter count for " + interfaceName(port));
    }
    return count;
}

// Count, then each filter by index; the reads also fill the library's mirror, which a removal
// rebuilds the box's list from.
std::vector<uint32_t> readFilters(MivoSDK& sdk, uint8_t port) {
    const int count = filterCount(sdk, port);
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

// What a filter command did: {"result":"added","interface":"can0","port":0,"pgn":61444}, the
// PGN left out when there is none.
void printChange(bool json, uint8_t port, const char* result, const uint32_t* pgn) {
    JsonLine record;
    record.add("result", result).add("interface", interfaceName(port)).add("port", port);
    std::string text = interfaceName(port) + ": ";
    if (pgn) {
        record.add("pgn", *pgn);
        char hex[16];
        std::snprintf(hex, sizeof hex, "pgn 0x%05X ", static_cast<unsigned>(*pgn));
        text += hex + std::string(result);
    } else {
        text += std::string("J1939 filters ") + result;
    }
    printRecord(json, record, text);
}

using FilterRun = int (*)(MivoSDK&, bool json, uint8_t port, uint32_t pgn);

void addFilterCommand(CLI::App* filter, Action& action, const char* name, const char* what,
                      bool takesPgn, FilterRun run) {
    auto* cmd = filter->add_subcommand(name, what);
    cmd->footer(std::string("Example:\n  mivo j1939 filter ") + name + " --simulate --channel 0" +
                (takesPgn ? " --pgn 0xFEF1" : ""));
    auto o = std::make_shared<FilterOptions>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("--channel,-c", o->channel, "CAN port (default 0)")->check(wholeNumber(0, 1));
    if (takesPgn) cmd->add_option("--pgn", o->pgn, "parameter group number, hex")->required();
    cmd->callback([&action, o, takesPgn, run] {
        action = [o, takesPgn, run] {
            const uint32_t pgn = takesPgn ? hexOption(o->pgn, "PGN", 0x3FFFF) : 0;
            Connection link(o->link);
            const auto port = static_cast<uint8_t>(o->channel);
            enterJ1939(link.sdk(), port);
            return run(link.sdk(), o->link.json, port, pgn);
        };
    });
}

void printCount(bool json, uint8_t port, int count) {
    printRecord(
        json,
        JsonLine().add("interface", interfaceName(port)).add("port", port).add("count", count),
        interfaceName(port) + ": " + std::to_string(count) + " J1939 filter" +
            (count == 1 ? "" : "s"));
}

// Text: the count, then one line per entry. JSON: one record per entry, none for an empty list.
void printList(bool json, uint8_t port, const std::vector<uint32_t>& pgns) {
    if (!json) printCount(false, port, static_cast<int>(pgns.size()));
    for (std::size_t i = 0; i < pgns.size(); ++i) {
        char text[48];
        std::snprintf(text, sizeof text, "  %zu: pgn 0x%05X", i, static_cast<unsigned>(pgns[i]));
        printRecord(json,
                    JsonLine()
                        .add("interface", interfaceName(port))
                        .add("port", port)
                        .add("index", i)
                        .add("pgn", pgns[i]),
                    text);
    }
}

void addFilter(CLI::App* j1939, Action& action) {
    auto* filter = j1939->add_subcommand("filter", "manage the box's J1939 filter list of a port");
    filter->require_subcommand(1);
    filter->footer(
        "While a port's list is not empty the box forwards only the PGNs on it.\n"
        "Example: mivo j1939 filter add --simulate --pgn 0xF004");
    addFilterCommand(filter, action, "add", "add a PGN to the list", true,
                     [](MivoSDK& sdk, bool json, uint8_t port, uint32_t pgn) {
                         if (!mivo::j1939::inPgnTable(pgn)) {
                             char hex[16];
                             std::snprintf(hex, sizeof hex, "0x%05X", static_cast<unsigned>(pgn));
                             throw Failure(std::string("pgn ") + hex +
                                           " is not in the box's parameter group table: the box "
                                           "filters only by the PGNs it lists");
                         }
                         if (!sdk.KV_VC_J1939Filter_Config(1, port, pgn))
                             throw Failure("the box refused the filter");
                         printChange(json, port, "added", &pgn);
                         return 0;
                     });
    addFilterCommand(
        filter, action, "remove", "remove a PGN (reads the list first, about 2 s, to rebuild it)",
        true, [](MivoSDK& sdk, bool json, uint8_t port, uint32_t pgn) {
            const std::vector<uint32_t> pgns = readFilters(sdk, port);
            if (std::find(pgns.begin(), pgns.end(), pgn) == pgns.end()) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%05X", static_cast<unsigned>(pgn));
                throw Failure(std::string("pgn ") + hex + " is not in the J1939 filter list of " +
                              interfaceName(port) + ": nothing removed");
            }
            if (!sdk.KV_VC_J1939Filter_Config(2, port, pgn))
                throw Failure("the box refused the removal");
            printChange(json, port, "removed", &pgn);
            return 0;
        });
    addFilterCommand(filter, action, "reset", "clear the port's list", false,
                     [](MivoSDK& sdk, bool json, uint8_t port, uint32_t) {
                         if (!sdk.KV_VC_J1939Filter_Config(3, port, 0))
                             throw Failure("the box refused the reset");
                         printChange(json, port, "cleared", nullptr);
                         return 0;
                     });
    addFilterCommand(filter, action, "count", "show how many filters the list holds (about 2 s)",
                     false, [](MivoSDK& sdk, bool json, uint8_t port, uint32_t) {
                         printCount(json, port, filterCount(sdk, port));
                         return 0;
                     });
    addFilterCommand(filter, action, "list", "show the PGNs of the list (about 2 s)", false,
                     [](MivoSDK& sdk, bool json, uint8_t port, uint32_t) {
                         printList(json, port, readFilters(sdk, port));
                         return 0;
                     });
}

}  // namespace

void enterJ1939Mode(MivoSDK& sdk, int channel) {
    enterJ1939(sdk, channel);
}

void addJ1939Commands(CLI::App& app, Action& action) {
    auto* j1939 = app.add_subcommand("j1939", "J1939: dump and send messages, filter lists");
    j1939->require_subcommand(1);
    j1939->footer("Example: mivo j1939 dump --simulate --count 10");
    addDump(j1939, action);
    addSend(j1939, action);
    addFilter(j1939, action);
    addJ1939Diagnostics(j1939, action);
}

}  // namespace mivo::cli
