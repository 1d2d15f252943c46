// mivo can dump|send|config|filter (and replay, in cmd_replay.cpp): raw CAN frames, port settings
// and acceptance filters.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "box/BitRates.h"
#include "box/Connection.h"
#include "box/DbcFiles.h"
#include "box/PeriodicSend.h"
#include "box/Stream.h"
#include "commands/Commands.h"
#include "log/CanFilter.h"
#include "log/CanLog.h"
#include "log/FrameLog.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

CanBitRate speedOf(const std::string& bitrate) {
    if (const auto rate = parseBitRate(bitrate)) return *rate;
    throw BadCommandLine("unsupported bit rate " + bitrate + " (" + bitRateChoices() + ")");
}

// ---- dump ------------------------------------------------------------------------------------

struct DumpOptions {
    ConnectionOptions link;
    StreamLimits limits;
    std::string log;
    int channel = -1;
    ScreenOptions screen;
    bool errorWords = false;
    std::vector<std::string> dbc;
    std::vector<std::string> filters;
};

// A CAN error report of the box, shown and logged as candump shows and logs an error frame.
void showError(const DumpOptions& o, CandumpScreen& screen, FrameLog* log, int64_t micros,
               const can_error_t& e) {
    const ErrorFrame f = errorFrameOf(e.port, e.err_status);
    std::string words;
    std::string text =
        o.screen.logLines ? candumpErrorLogLine(micros, f) : screen.errorLine(micros, f);
    for (const std::string& w : errorWords(f)) {
        words += (words.empty() ? "" : " ") + w;
        if (o.errorWords && !o.screen.logLines) text += "\n\t" + w;
    }
    JsonLine record;
    record.addSeconds("timestamp", micros)
        .add("interface", interfaceName(f.port))
        .add("port", f.port)
        .add("error_frame", true)
        .add("id", f.canId)
        .add("dlc", f.dlc)
        .addHex("data", f.data.data(), f.dlc)
        .add("status", e.err_status)
        .add("errors", words);
    printRecord(o.link.json, record, text);
    if (log) log->writeError(micros, f);
}

int runDump(const DumpOptions& o) {
    const CanFilters filters = CanFilters::parse(o.filters);
    std::optional<FrameLog> log;  // before the port: a bad path need not wait for the box
    if (!o.log.empty()) log.emplace(o.log);
    const DbcFiles signals(o.dbc);
    dbc::Decoded decoded;
    Connection link(o.link);
    MivoSDK& sdk = link.sdk();
    enterRawCanMode(sdk, o.channel);
    Stream stream(link, o.limits, "CAN frames from the box");
    CandumpScreen screen(stampOf(o.screen.stamp).value_or(Stamp::None));
    while (stream.running()) {
        can_message_t m;
        int64_t micros = 0;
        if (!sdk.KV_VC_CAN_Read(m, micros)) {
            can_error_t e;
            if (sdk.KV_VC_CAN_Error_Read(e, micros)) {
                if (o.channel >= 0 && e.port != o.channel) continue;
                showError(o, screen, log ? &*log : nullptr, micros, e);
                stream.shown();
            } else {
                stream.await();
            }
            continue;
        }
        if ((o.channel >= 0 && m.port != o.channel) || !filters.passes(m)) continue;
        JsonLine record;
        record.addSeconds("timestamp", micros);
        std::string text = o.screen.logLines ? candumpLogLine(micros, m) : screen.line(micros, m);
        if (!signals.empty()) signals.decode(m, decoded);
        addCanFrame(record, m);
        if (!signals.empty() && o.link.json) addSignals(record, decoded);
        if (decoded.message && !o.link.json) text += "  " + signalsText(decoded);
        printRecord(o.link.json, record, text);
        if (log) log->write(micros, m);
        stream.shown();
    }
    return 0;
}

void addDump(CLI::App* can, Action& action) {
    auto* cmd = can->add_subcommand("dump", "show the CAN frames the box forwards (raw CAN mode)");
    cmd->footer(
        "Prints one line per frame in candump's layout, the box's CAN error reports as\n"
        "candump's error frames (20000204 ... ERRORFRAME); Ctrl-C ends the dump. --json:\n"
        "{\"timestamp\":1700000000.123456,\"interface\":\"can0\",\"port\":0,\"id\":291,"
        "\"extended\":false,\"rtr\":false,\"dlc\":4,\"data\":\"DEADBEEF\"}\n"
        "Examples:\n  mivo can dump --simulate --count 20\n  mivo can dump --simulate --json -n 5\n"
        "  mivo can dump --simulate -t z -n 5     # time column from zero, as candump -tz\n"
        "  mivo can dump --simulate -L -n 5       # log lines, as candump -L\n"
        "  mivo can dump --simulate -f 123:7FF -f 18FEF100:1FFFFFFF   # only these identifiers\n"
        "  mivo can dump --port /dev/ttyUSB0 --channel 0 --seconds 10 --log trip.log\n"
        "  mivo can dump --simulate -n 100 --log trip.asc   # Vector ASC, by the ending");
    auto o = std::make_shared<DumpOptions>();
    addConnectionOptions(cmd, o->link);
    addStreamLimits(cmd, o->limits, "frames");
    cmd->add_option("--log,-l", o->log,
                    "also write a log file: candump's, or Vector ASC for *.asc");
    addChannelOption(cmd, o->channel, "only this CAN port (default: both)");
    addScreenOptions(cmd, o->screen);
    cmd->add_flag("-e,--error-words", o->errorWords,
                  "after each CAN error frame, what it says in words (as candump -e)");
    addDbcOption(cmd, o->dbc);
    addFilterOption(cmd, o->filters);
    cmd->callback([&action, o] { action = [o] { return runDump(*o); }; });
}

// ---- send ------------------------------------------------------------------------------------

struct SendOptions {
    ConnectionOptions link;
    std::vector<std::string> words;  // ID#DATA, or MESSAGE SIG=VALUE ... with --dbc
    std::vector<std::string> dbc;
    std::string frame;
    std::string id;
    bool ext = false;
    std::string data;
    int channel = 0;
    int every = 0;  // ms; 0: once
    int count = 0;
};

can_message_t messageOf(SendOptions& o) {
    can_message_t m;
    if (!o.dbc.empty()) {
        if (!o.id.empty() || !o.data.empty())
            throw BadCommandLine("give either --dbc or --id/--data");
        return dbcFrame(DbcFiles(o.dbc), o.words, static_cast<uint8_t>(o.channel));
    }
    if (o.words.size() > 1)
        throw BadCommandLine("one frame at a time (MESSAGE SIG=VALUE needs --dbc)");
    if (!o.words.empty()) o.frame = o.words[0];
    if (!o.frame.empty()) {
        if (!o.id.empty() || !o.data.empty())
            throw BadCommandLine("give either ID#DATA or --id/--data");
        if (o.frame.find("##") != std::string::npos)
            throw BadCommandLine("CAN FD frames cannot be sent by the box: " + o.frame);
        const auto parsed = parseFrameSpec(o.frame);
        if (!parsed) throw BadCommandLine("not a frame of the form 123#DEADBEEF: " + o.frame);
        m = *parsed;
    } else {
        if (o.id.empty()) throw BadCommandLine("no identifier: give --id or ID#DATA");
        m.mode = o.ext ? 1 : 0;
        m.id = hexOption(o.id, o.ext ? "29-bit identifier" : "11-bit identifier",
                         o.ext ? 0x1FFFFFFF : 0x7FF, o.ext ? nullptr : "--ext for a 29-bit one");
        const auto bytes = hexDataOption(o.data);
        if (!bytes || bytes->size() > 8)
            throw BadCommandLine("data must be up to 8 hex bytes: " + o.data);
        m.dlc = static_cast<uint8_t>(bytes->size());
        for (std::size_t i = 0; i < bytes->size(); ++i)
            m.data[i] = (*bytes)[i];
    }
    m.port = static_cast<uint8_t>(o.channel);
    return m;
}

void addSend(CLI::App* can, Action& action) {
    auto* cmd = can->add_subcommand("send", "send a CAN frame, once or every few milliseconds");
    cmd->footer(
        "Identifiers and data are hex. With --dbc, a message by name and its signals' physical\n"
        "values or labels; a signal not given takes its start value or 0, and a value out of\n"
        "range or too wide for its signal is refused (nothing sent).\n"
        "--every sends at a steady period from the first send (no drift); Ctrl-C ends it and\n"
        "says how many were sent.\n"
        "Examples:\n  mivo can send --simulate 123#DEADBEEF\n"
        "  mivo can send --simulate --dbc engine.dbc EEC1 EngineSpeed=1500 Gear=Drive\n"
        "  mivo can send --port /dev/ttyUSB0 --id 18FEF100 --ext --data 0011223344556677 -c 1\n"
        "  mivo can send --simulate --every 100 --count 50 123#DEADBEEF   # 10 a second, 5 s");
    auto o = std::make_shared<SendOptions>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("frame", o->words,
                    "the frame as ID#DATA (candump style), or with --dbc: MESSAGE SIG=VALUE ...");
    addDbcOption(cmd, o->dbc);
    cmd->add_option("--id,-i", o->id, "identifier, hex");
    cmd->add_flag("--ext,-e", o->ext, "29-bit identifier");
    cmd->add_option("--data,-d", o->data, "data bytes, hex (up to 8)");
    addChannelOption(cmd, o->channel, "CAN port (default 0)");
    auto* every = cmd->add_option("--every", o->every, "send again every MS milliseconds")
                      ->type_name("MS")
                      ->check(wholeNumber(1, 3600000));
    addCountOption(cmd, o->count, "with --every: stop after this many frames (default: Ctrl-C)")
        ->needs(every);
    cmd->callback([&action, o] {
        action = [o] {
            const can_message_t m = messageOf(*o);  // check the arguments before opening
            if (o->every > 0) return runPeriodicSend(o->link, m, o->every, o->count);
            Connection link(o->link);
            if (!link.sdk().KV_VC_CAN_Write(m)) throw Failure("the frame could not be written");
            JsonLine record;
            record.add("result", "sent");
            printRecord(o->link.json, addCanFrame(record, m), "sent" + candumpLine(m));
            return 0;
        };
    });
}

// ---- config ----------------------------------------------------------------------------------

void addConfig(CLI::App* can, Action& action) {
    auto* cmd = can->add_subcommand("config", "set a CAN port's bit rate and silent mode");
    cmd->footer(
        "Examples:\n  mivo can config --simulate --channel 0 --bitrate 500000\n"
        "  mivo can config --port /dev/ttyUSB0 -c 1 --bitrate 250000 --silent");
    struct Options {
        ConnectionOptions link;
        int channel = 0;
        std::string bitrate;
        bool silent = false;
    };
    auto o = std::make_shared<Options>();
    addConnectionOptions(cmd, o->link);
    addChannelOption(cmd, o->channel, "CAN port")->required();
    cmd->add_option("--bitrate,-r", o->bitrate,
                    "1000000, 800000, 500000, 250000, 200000, 125000 or off")
        ->required();
    cmd->add_flag("--silent", o->silent, "listen only: the port sends nothing, not even ACKs");
    cmd->callback([&action, o] {
        action = [o] {
            const CanBitRate speed = speedOf(o->bitrate);
            can_config_t cfg;
            cfg.port = static_cast<uint8_t>(o->channel);
            cfg.speed = speed.code;
            cfg.canSilent = o->silent ? CAN_SILENT_ON : CAN_SILENT_OFF;
            Connection link(o->link);
            if (!link.sdk().KV_VC_CAN_Config(cfg)) {
                throw Failure("the box did not accept the settings for " + interfaceName(cfg.port));
            }
            printRecord(o->link.json,
                        JsonLine()
                            .add("result", "configured")
                            .add("interface", interfaceName(cfg.port))
                            .add("port", cfg.port)
                            .add("bitrate", speed.bitsPerSecond)
                            .add("silent", o->silent),
                        interfaceName(cfg.port) + ": " +
                            (speed.bitsPerSecond ? std::to_string(speed.bitsPerSecond) + " bit/s"
                                                 : std::string("off")) +
                            ", silent " + (o->silent ? "on" : "off"));
            return 0;
        };
    });
}

// ---- filter ----------------------------------------------------------------------------------

struct FilterOptions {
    ConnectionOptions link;
    int channel = 0;
    int bank = 0;
    std::string id = "0";
    std::string mask = "0";
    int mode = 0;
    bool all = false;
};

// `result` names what was done with the filter; a filter only read back has none.
void printFilter(bool json, const can_filter_config_t& f, const char* result) {
    JsonLine record;
    if (result) record.add("result", result);
    record.add("interface", interfaceName(f.port))
        .add("port", f.port)
        .add("bank", f.bank)
        .add("id", f.filterId)
        .add("mask", f.filterMask)
        .add("mode", f.mode);
    char text[96];
    std::snprintf(text, sizeof text, "%s bank %u: id 0x%X mask 0x%X mode %u",
                  interfaceName(f.port).c_str(), f.bank, static_cast<unsigned>(f.filterId),
                  static_cast<unsigned>(f.filterMask), f.mode);
    printRecord(json, record, text);
}

CLI::App* addFilterCommand(CLI::App* filter, const char* name, const char* what,
                           const char* example, FilterOptions& o) {
    auto* cmd = filter->add_subcommand(name, what);
    cmd->footer(example);
    addConnectionOptions(cmd, o.link);
    addChannelOption(cmd, o.channel, "CAN port (default 0)");
    cmd->add_option("--bank", o.bank, "filter bank of the box")->check(wholeNumber(0, 255));
    return cmd;
}

void addFilter(CLI::App* can, Action& action) {
    auto* filter = can->add_subcommand("filter", "set, reset or read the CAN acceptance filters");
    filter->require_subcommand(1);
    filter->footer("Example: mivo can filter set --simulate --bank 1 --id 123 --mask 7FF");

    auto set = std::make_shared<FilterOptions>();
    auto* setCmd = addFilterCommand(
        filter, "set", "set a filter bank: frames pass whose identifier matches id under mask",
        "Identifier and mask are hex.\nExample:\n"
        "  mivo can filter set --simulate --channel 0 --bank 1 --id 123 --mask 7FF",
        *set);
    setCmd->add_option("--id,-i", set->id, "identifier, hex");
    setCmd->add_option("--mask,-m", set->mask, "mask, hex");
    setCmd->add_option("--mode", set->mode, "the box's filter mode byte (default 0)")
        ->check(wholeNumber(0, 255));
    setCmd->callback([&action, set] {
        action = [set] {
            can_filter_config_t f;
            f.type = 0;
            f.port = static_cast<uint8_t>(set->channel);
            f.bank = static_cast<uint8_t>(set->bank);
            f.mode = static_cast<uint8_t>(set->mode);
            f.filterId = hexOption(set->id, "filter identifier", 0x1FFFFFFF);
            f.filterMask = hexOption(set->mask, "filter mask", 0xFFFFFFFF);
            Connection link(set->link);
            if (!link.sdk().KV_VC_CAN_Filter_Config(f)) throw Failure("the box refused the filter");
            printFilter(set->link.json, f, "set");
            return 0;
        };
    });

    auto reset = std::make_shared<FilterOptions>();
    auto* resetCmd = addFilterCommand(filter, "reset", "clear one filter bank, or all of a port",
                                      "Examples:\n  mivo can filter reset --simulate --bank 1\n"
                                      "  mivo can filter reset --simulate --channel 1 --all",
                                      *reset);
    resetCmd->add_flag("--all", reset->all, "clear every filter of the port");
    resetCmd->callback([&action, reset] {
        action = [reset] {
            can_filter_config_t f;
            f.type = reset->all ? 3 : 2;
            f.port = static_cast<uint8_t>(reset->channel);
            f.bank = static_cast<uint8_t>(reset->bank);
            Connection link(reset->link);
            if (!link.sdk().KV_VC_CAN_Filter_Config(f)) throw Failure("the box refused the reset");
            JsonLine record;
            record.add("result", "cleared")
                .add("interface", interfaceName(f.port))
                .add("port", f.port);
            if (reset->all) {
                record.addNull("bank");
            } else {
                record.add("bank", f.bank);
            }
            printRecord(reset->link.json, record.add("all", reset->all),
                        reset->all ? interfaceName(f.port) + ": all filters cleared"
                                   : interfaceName(f.port) + " bank " + std::to_string(f.bank) +
                                         " cleared");
            return 0;
        };
    });

    auto get = std::make_shared<FilterOptions>();
    auto* getCmd = addFilterCommand(filter, "get", "read a filter bank back from the box",
                                    "Example:\n  mivo can filter get --simulate --bank 1", *get);
    getCmd->callback([&action, get] {
        action = [get] {
            can_filter_config_t f;
            f.port = static_cast<uint8_t>(get->channel);
            f.bank = static_cast<uint8_t>(get->bank);
            Connection link(get->link);
            if (!link.sdk().KV_VC_CAN_Filter_Get(f)) throw Failure("the box did not answer");
            printFilter(get->link.json, f, nullptr);
            return 0;
        };
    });
}

}  // namespace

void addCanCommands(CLI::App& app, Action& action) {
    auto* can = app.add_subcommand("can", "raw CAN: dump and send frames, port settings, filters");
    can->require_subcommand(1);
    can->footer("Example: mivo can dump --simulate --count 10");
    addDump(can, action);
    addSend(can, action);
    addConfig(can, action);
    addFilter(can, action);
    addCanReplay(can, action);
    addCanSniff(can, action);
    addCanDecode(can, action);
    addCanStats(can, action);
}

}  // namespace mivo::cli
