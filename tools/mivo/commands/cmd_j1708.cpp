// mivo j1708 dump|send|filter: J1708 messages and the box's MID filter list.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "box/Connection.h"
#include "box/Stream.h"
#include "commands/Commands.h"
#include "log/CanLog.h"
#include "output/Fields.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

constexpr int kMaxData = 19;

// Whole messages travel in 27-byte frames (mode 3), split ones over two 21-byte frames (8).
void selectMode(MivoSDK& sdk, bool split) {
    const uint8_t mode = split ? ACT_MOD_J1708_21_BYTES : ACT_MOD_J1708;
    if (!sdk.KV_VC_ModeActive(0, mode)) {
        throw Failure(std::string("the box did not switch to J1708 ") +
                      (split ? "split" : "whole") + "-message mode");
    }
}

// Text: "MID 128  p 8  [ 3]  BE 20 4E". JSON: {"timestamp","mid","priority","dlc","data"}.
void printMessage(bool json, int64_t micros, const J1708_message_t& m) {
    const std::size_t shown = std::min<std::size_t>(m.dlc, kMaxData);
    char text[32];
    std::snprintf(text, sizeof text, "MID %3u  p %u  [%2u] ", m.mid, m.p, m.dlc);
    std::string line = text;
    for (std::size_t i = 0; i < shown; ++i) {
        std::snprintf(text, sizeof text, " %02X", m.data[i]);
        line += text;
    }
    JsonLine record;
    printRecord(json, addJ1708Message(record.addSeconds("timestamp", micros), m), line);
}

struct DumpOptions {
    ConnectionOptions link;
    bool split = false;
    StreamLimits limits;
};

int dump(const DumpOptions& o) {
    Connection c(o.link);
    MivoSDK& sdk = c.sdk();
    selectMode(sdk, o.split);
    Stream stream(c, o.limits, "J1708 messages from the box");
    while (stream.running()) {
        J1708_message_t m;
        int64_t micros = 0;
        if (!sdk.KV_VC_J1708_Read(m, micros)) {
            stream.await();
            continue;
        }
        printMessage(o.link.json, micros, m);
        stream.shown();
    }
    return 0;
}

struct SendOptions {
    ConnectionOptions link;
    int mid = 0;
    int priority = 8;
    std::string data;
    bool split = false;
};

int send(const SendOptions& o) {
    const auto bytes = hexDataOption(o.data);
    if (!bytes) throw BadCommandLine("not hex bytes: " + o.data);
    if (bytes->size() > static_cast<std::size_t>(kMaxData)) {
        throw BadCommandLine("a J1708 message holds at most 19 data bytes, not " +
                             std::to_string(bytes->size()));
    }
    J1708_message_t m;
    m.mid = static_cast<uint8_t>(o.mid);
    m.p = static_cast<uint8_t>(o.priority);
    m.dlc = static_cast<uint8_t>(bytes->size());
    std::copy(bytes->begin(), bytes->end(), m.data.begin());
    Connection c(o.link);
    MivoSDK& sdk = c.sdk();
    selectMode(sdk, o.split);
    const bool ok = o.split ? sdk.KV_VC_J1708_Write_21(m) : sdk.KV_VC_J1708_Write(m);
    if (!ok) throw Failure("cannot send the message to the box");
    JsonLine record;
    printRecord(o.link.json, addJ1708Message(record.add("result", "sent"), m), "sent");
    return 0;
}

struct FilterOptions {
    ConnectionOptions link;
    int mid = -1;
};

void addFilterCommand(CLI::App* filter, Action& action, const char* name, const char* help,
                      bool needsMid, int (*run)(const FilterOptions&)) {
    auto o = std::make_shared<FilterOptions>();
    auto* cmd = filter->add_subcommand(name, help);
    cmd->footer(std::string("Example: mivo j1708 filter ") + name + " --simulate" +
                (needsMid ? " --mid 128" : ""));
    addConnectionOptions(cmd, o->link);
    if (needsMid) {
        cmd->add_option("--mid", o->mid, "message identifier, 0 to 255")
            ->required()
            ->check(wholeNumber(0, 255));
    }
    cmd->callback([&action, o, run] { action = [o, run] { return run(*o); }; });
}

int filterAdd(const FilterOptions& o) {
    Connection c(o.link);
    if (!c.sdk().KV_VC_J1708Filter_Config(1, static_cast<uint8_t>(o.mid))) {
        throw Failure("the box did not add MID " + std::to_string(o.mid));
    }
    printRecord(o.link.json, JsonLine().add("result", "added").add("mid", o.mid), "done");
    return 0;
}

int filterReset(const FilterOptions& o) {
    Connection c(o.link);
    if (!c.sdk().KV_VC_J1708Filter_Config(3, 0)) throw Failure("the box did not clear its list");
    printRecord(o.link.json, JsonLine().add("result", "cleared"), "done");
    return 0;
}

// The library waits its full answer time for a count, as a box may send several.
int countFilters(MivoSDK& sdk) {
    note("waiting for the MID filter count (about 2 s)...");
    uint8_t count = 0;
    if (!sdk.KV_VC_J1708_get_filter_count(count)) {
        throw Failure("the box did not answer: no MID filter count");
    }
    return count;
}

int filterCount(const FilterOptions& o) {
    Connection c(o.link);
    const int count = countFilters(c.sdk());
    printRecord(o.link.json, JsonLine().add("count", count), std::to_string(count));
    return 0;
}

// JSON: one {"index","mid"} record per entry, none for an empty list.
int filterList(const FilterOptions& o) {
    Connection c(o.link);
    MivoSDK& sdk = c.sdk();
    const int count = countFilters(sdk);
    if (count == 0 && !o.link.json) printLine("no MID filters: every message passes");
    for (int i = 0; i < count; ++i) {
        uint8_t mid = 0;
        if (!sdk.KV_VC_J1708Filter_Get(static_cast<uint8_t>(i), mid)) {
            throw Failure("the box did not report filter entry " + std::to_string(i));
        }
        printRecord(o.link.json, JsonLine().add("index", i).add("mid", mid),
                    std::to_string(i) + ": MID " + std::to_string(mid));
    }
    return 0;
}

}  // namespace

void addJ1708Commands(CLI::App& app, Action& action) {
    auto* j1708 = app.add_subcommand("j1708", "J1708 messages and the box's MID filter list");
    j1708->require_subcommand(1);
    j1708->footer("Example: mivo j1708 dump --simulate --count 5");

    auto d = std::make_shared<DumpOptions>();
    auto* dumpCmd = j1708->add_subcommand("dump", "show the J1708 messages the box receives");
    dumpCmd->footer(
        "One line per message: MID, priority, data length, data bytes. Runs until Ctrl-C,\n"
        "--count or --seconds. --json: {\"timestamp\",\"mid\",\"priority\",\"dlc\",\"data\"}.\n"
        "Examples:\n  mivo j1708 dump --simulate --count 5\n"
        "  mivo j1708 dump --port /dev/ttyUSB0 --split");
    addConnectionOptions(dumpCmd, d->link);
    dumpCmd->add_flag("--split", d->split, "messages split over two 21-byte frames (mode 8)");
    addStreamLimits(dumpCmd, d->limits, "messages");
    dumpCmd->callback([&action, d] { action = [d] { return dump(*d); }; });

    auto s = std::make_shared<SendOptions>();
    auto* sendCmd = j1708->add_subcommand("send", "send one J1708 message");
    sendCmd->footer("Example: mivo j1708 send --simulate --mid 128 --data \"BE 20 4E\"");
    addConnectionOptions(sendCmd, s->link);
    sendCmd->add_option("--mid", s->mid, "message identifier")
        ->required()
        ->check(wholeNumber(0, 255));
    sendCmd->add_option("--priority", s->priority, "priority, 1 to 8 (default 8)")
        ->check(wholeNumber(1, 8));
    sendCmd->add_option("--data", s->data, "data bytes in hex, at most 19")->required();
    sendCmd->add_flag("--split", s->split, "send over two 21-byte frames (mode 8)");
    sendCmd->callback([&action, s] { action = [s] { return send(*s); }; });

    auto* filter = j1708->add_subcommand("filter", "the box's J1708 MID filter list");
    filter->require_subcommand(1);
    filter->footer("Example: mivo j1708 filter list --simulate");
    addFilterCommand(filter, action, "add", "let messages of this MID through", true, filterAdd);
    addFilterCommand(filter, action, "reset", "clear the list", false, filterReset);
    addFilterCommand(filter, action, "count", "number of MIDs in the list", false, filterCount);
    addFilterCommand(filter, action, "list", "the MIDs in the list", false, filterList);
}

}  // namespace mivo::cli
