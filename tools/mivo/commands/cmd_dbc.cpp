// mivo dbc show: what a DBC file holds; mivo can decode: candump log lines decoded with DBC
// files, from a file or standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "box/DbcFiles.h"
#include "commands/Commands.h"
#include "log/CanLog.h"
#include "output/Output.h"

namespace mivo::cli {

namespace {

using namespace mivo::dbc;

// ---- dbc show --------------------------------------------------------------------------------

std::string hexId(const Message& m) {
    char text[16];
    std::snprintf(text, sizeof text, m.extended ? "0x%08X" : "0x%03X", m.id);
    return text;
}

std::string joined(const std::vector<std::string>& words, const char* separator = ", ") {
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : separator) + w;
    return out;
}

std::string selectorsText(const Signal& s) {
    std::string out;
    for (const auto& [low, high] : s.selectors) {
        out += out.empty() ? "" : ", ";
        out += std::to_string(low);
        if (high != low) out += "-" + std::to_string(high);
    }
    return out;
}

const char* typeText(const Signal& s) {
    if (s.type == ValueType::Float) return "float";
    if (s.type == ValueType::Double) return "double";
    return s.isSigned ? "signed" : "unsigned";
}

JsonLine signalJson(const Message& m, const Signal& s) {
    JsonLine j;
    j.add("name", s.name)
        .add("start", s.startBit)
        .add("length", s.length)
        .add("byte_order", s.order == ByteOrder::Intel ? "intel" : "motorola")
        .add("type", typeText(s))
        .add("factor", s.factor)
        .add("offset", s.offset);
    if (s.minimum == 0 && s.maximum == 0) {
        j.addNull("minimum").addNull("maximum");
    } else {
        j.add("minimum", s.minimum).add("maximum", s.maximum);
    }
    j.add("unit", s.unit).add("multiplexor", s.isMultiplexor);
    if (s.multiplexer >= 0) {
        std::vector<JsonLine> ranges;
        for (const auto& [low, high] : s.selectors)
            ranges.push_back(JsonLine().add("from", low).add("to", high));
        j.add("multiplexed_by", m.signals[static_cast<std::size_t>(s.multiplexer)].name)
            .add("selected_by", ranges);
    } else {
        j.addNull("multiplexed_by");
    }
    if (s.startValue) {
        j.add("start_value", *s.startValue);
    } else {
        j.addNull("start_value");
    }
    JsonLine labels;
    for (const Label& l : s.labels)
        labels.add(std::to_string(l.raw), l.text);
    return j.add("labels", labels).add("comment", s.comment);
}

void showMessage(bool json, const Message& m) {
    if (json) {
        std::vector<JsonLine> signals;
        for (const Signal& s : m.signals)
            signals.push_back(signalJson(m, s));
        JsonLine j;
        j.add("message", m.name).add("id", m.id).add("extended", m.extended).add("size", m.size);
        j.add("transmitter", m.transmitter);
        if (m.cycleTime) {
            j.add("cycle_time", *m.cycleTime);
        } else {
            j.addNull("cycle_time");
        }
        if (m.j1939) {
            j.add("pgn", pgnOf(m.id));
        } else {
            j.addNull("pgn");
        }
        printLine(j.add("comment", m.comment).add("signals", signals).str());
        return;
    }
    std::string line = hexId(m) + "  " + m.name + "  " + std::to_string(m.size) + " bytes";
    if (!m.transmitter.empty() && m.transmitter != "Vector__XXX") line += "  from " + m.transmitter;
    if (!m.senders.empty()) line += "  sent by " + joined(m.senders);
    if (m.cycleTime && *m.cycleTime > 0) line += "  every " + numberText(*m.cycleTime) + " ms";
    if (m.j1939) {
        char pgn[24];
        std::snprintf(pgn, sizeof pgn, "  J1939 PGN 0x%05X", pgnOf(m.id));
        line += pgn;
    }
    printLine(line);
    if (!m.comment.empty()) printLine("    " + m.comment);
    for (const Signal& s : m.signals) {
        std::string text = "  " + s.name + "  bit " + std::to_string(s.startBit) + " length " +
                           std::to_string(s.length) +
                           (s.order == ByteOrder::Intel ? " intel " : " motorola ") + typeText(s) +
                           "  factor " + numberText(s.factor) + " offset " + numberText(s.offset);
        if (s.minimum != 0 || s.maximum != 0) {
            text += "  [" + numberText(s.minimum) + ", " + numberText(s.maximum) + "]";
        }
        if (!s.unit.empty()) text += "  " + s.unit;
        if (s.isMultiplexor) text += "  multiplexor";
        if (s.multiplexer >= 0) {
            text += "  when " + m.signals[static_cast<std::size_t>(s.multiplexer)].name + " = " +
                    selectorsText(s);
        }
        if (s.startValue) text += "  start " + numberText(*s.startValue);
        printLine(text);
        if (!s.labels.empty()) {
            std::string values = "      values:";
            for (const Label& l : s.labels)
                values += " " + std::to_string(l.raw) + " \"" + l.text + "\"";
            printLine(values);
        }
        if (!s.comment.empty()) printLine("      " + s.comment);
    }
}

void addShow(CLI::App* dbc, Action& action) {
    auto* cmd = dbc->add_subcommand("show", "list the messages and signals of a DBC file");
    cmd->footer(
        "Each message with its identifier, size, sender and cycle time, then each signal with\n"
        "its layout (start bit, length, byte order, type), scaling, range, unit, multiplexing\n"
        "and value table. --json: one object per message.\n"
        "Examples:\n  mivo dbc show engine.dbc\n  mivo dbc show engine.dbc EEC1 --json");
    struct Options {
        std::string file;
        std::string message;
        bool json = false;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("file", o->file, "the DBC file")->required();
    cmd->add_option("message", o->message, "only this message (its name)");
    cmd->add_flag("--json", o->json, "one JSON object per message");
    cmd->callback([&action, o] {
        action = [o] {
            const DbcFiles files({o->file});
            const Database& db = files.files().front().second;
            if (!o->message.empty()) {
                const Message* m = db.find(o->message);
                if (!m) throw BadCommandLine("no message " + o->message + " in " + o->file);
                showMessage(o->json, *m);
                return 0;
            }
            if (!o->json) {
                std::string head =
                    o->file + ": " + std::to_string(db.messages.size()) + " messages";
                if (!db.version.empty()) head += ", version " + db.version;
                if (!db.busType.empty()) head += ", bus " + db.busType;
                if (!db.protocolType.empty()) head += ", protocol " + db.protocolType;
                if (!db.nodes.empty()) head += ", nodes " + joined(db.nodes, " ");
                printLine(head);
            }
            for (const Message& m : db.messages)
                showMessage(o->json, m);
            return 0;
        };
    });
}

// ---- can decode ------------------------------------------------------------------------------

// A log line's frame, classic or CAN FD ("123##1DEADBEEF": flags, then up to 64 bytes).
struct LogFrame {
    int64_t micros = 0;
    std::string interface;
    uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    std::vector<uint8_t> data;
};

std::optional<LogFrame> parseAnyLogLine(const std::string& line) {
    const std::size_t fd = line.find("##");
    if (fd == std::string::npos) {
        const auto classic = parseLogLine(line);
        if (!classic) return std::nullopt;
        LogFrame f;
        f.micros = classic->micros;
        f.interface = classic->interface;
        f.id = classic->frame.id;
        f.extended = classic->frame.mode != 0;
        f.remote = classic->frame.rtr != 0;
        if (!f.remote)
            f.data.assign(classic->frame.data.begin(),
                          classic->frame.data.begin() + classic->frame.dlc);
        return f;
    }
    // The time stamp, interface and identifier as a classic line without data reads them.
    std::size_t end = line.find_first_of(" \t\r", fd);
    if (end == std::string::npos) end = line.size();
    const auto head = parseLogLine(line.substr(0, fd) + "#" + line.substr(end));
    if (!head || fd + 2 >= end) return std::nullopt;
    const char flags = line[fd + 2];
    if (!std::isxdigit(static_cast<unsigned char>(flags))) return std::nullopt;
    const auto bytes = parseHexBytes(line.substr(fd + 3, end - fd - 3));
    if (!bytes || bytes->size() > 64) return std::nullopt;
    LogFrame f;
    f.micros = head->micros;
    f.interface = head->interface;
    f.id = head->frame.id;
    f.extended = head->frame.mode != 0;
    f.data = *bytes;
    return f;
}

bool blankOrComment(const std::string& line) {
    const std::size_t at = line.find_first_not_of(" \t\r");
    return at == std::string::npos || line[at] == '#';
}

void writeOut(const std::string& text) {
    if (text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        throw Failure(std::string("cannot write to standard output: ") +
                      (errno ? std::strerror(errno) : "write error"));
    }
}

struct DecodeOptions {
    std::vector<std::string> dbc;
    std::string log = "-";
    bool json = false;
};

int runDecode(const DecodeOptions& o) {
    const DbcFiles files(o.dbc);
    int in = STDIN_FILENO;
    if (o.log != "-") {
        in = ::open(o.log.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw BadCommandLine("cannot read " + o.log + ": " + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != STDIN_FILENO) ::close(fd);
        }
    } closer{in};

    dbc::Decoded decoded;
    std::string carry, out;
    uint64_t lineNumber = 0, refused = 0, firstRefused = 0;
    std::vector<char> buffer(1 << 16);
    auto handle = [&](const std::string& line) {
        ++lineNumber;
        const auto f = parseAnyLogLine(line);
        if (!f) {
            if (!blankOrComment(line) && refused++ == 0) firstRefused = lineNumber;
            return;
        }
        const uint8_t port = portOfInterface(f->interface).value_or(0);
        if (f->remote) {
            decoded.message = nullptr;
            decoded.values.clear();
        } else {
            files.decode(port, f->id, f->extended, f->data.data(), f->data.size(), decoded);
        }
        if (o.json) {
            JsonLine head;
            head.addSeconds("time", f->micros)
                .add("channel", f->interface)
                .add("id", f->id)
                .add("extended", f->extended);
            std::string text = head.str();
            text.pop_back();
            out += text;
            files.appendJson(out, decoded);
            out += "}\n";
        } else {
            std::size_t start = line.find_first_not_of(" \t");
            std::size_t stop = line.find_last_not_of(" \t\r");
            out.append(line, start, stop - start + 1);
            if (decoded.message) out += "  " + signalsText(decoded);
            out += '\n';
        }
    };
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("cannot read " + o.log + ": " + std::strerror(errno));
        if (n == 0) break;
        std::size_t from = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            if (buffer[i] != '\n') continue;
            carry.append(buffer.data() + from, i - from);
            handle(carry);
            carry.clear();
            from = i + 1;
        }
        carry.append(buffer.data() + from, static_cast<std::size_t>(n) - from);
        // What was read is shown before waiting for more: a live pipe stays live.
        writeOut(out);
        out.clear();
    }
    if (!carry.empty()) handle(carry);
    writeOut(out);
    if (refused) {
        note(std::to_string(refused) + (refused == 1 ? " line was" : " lines were") +
             " not a candump log frame and left out (the first: line " +
             std::to_string(firstRefused) + ")");
    }
    return 0;
}

}  // namespace

void addCanDecode(CLI::App* can, Action& action) {
    auto* cmd =
        can->add_subcommand("decode", "decode candump log lines into signals with DBC files");
    cmd->footer(
        "Reads candump log lines (\"(1700000000.500000) can0 123#DEADBEEF\", CAN FD\n"
        "\"123##1...\") from LOG or standard input and prints each frame with its message,\n"
        "signals, units and labels. --json: one object per frame, in order:\n"
        "{\"time\":1700000000.5,\"channel\":\"can0\",\"id\":291,\"extended\":false,"
        "\"message\":\"EEC1\",\n\"signals\":{\"EngineSpeed\":1234.5},\"labels\":{},"
        "\"units\":{\"EngineSpeed\":\"rpm\"}} (message null when no file has one).\n"
        "Examples:\n  mivo can decode --dbc engine.dbc trip.log\n"
        "  candump -L can0 | mivo can decode --dbc engine.dbc --json");
    auto o = std::make_shared<DecodeOptions>();
    addDbcOption(cmd, o->dbc)->required();
    cmd->add_option("log", o->log, "candump log file; - or none: standard input");
    cmd->add_flag("--json", o->json, "one JSON object per frame");
    cmd->callback([&action, o] { action = [o] { return runDecode(*o); }; });
}

void addDbcCommands(CLI::App& app, Action& action) {
    auto* dbc = app.add_subcommand("dbc", "DBC files: what they hold");
    dbc->require_subcommand(1);
    dbc->footer("Example: mivo dbc show engine.dbc");
    addShow(dbc, action);
}

}  // namespace mivo::cli
