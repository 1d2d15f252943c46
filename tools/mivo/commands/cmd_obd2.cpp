// mivo obd2 query: ask the vehicle for a PID and show the answers with their values, decoded
// from the answer's bytes by the tool's table of the standard PIDs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "box/Connection.h"
#include "box/Stream.h"
#include "commands/Commands.h"
#include "log/CanLog.h"
#include "output/Fields.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

// Text: "pid 0x0C  from 7E8  [2] 0B 8F  engine speed 739.8 rpm". JSON: addObd2Answer's
// fields after a time stamp.
void printAnswer(bool json, int64_t micros, const OBD2_message_t& m) {
    if (json) {
        JsonLine record;
        printLine(addObd2Answer(record.addSeconds("timestamp", micros), m).str());
        return;
    }
    const Obd2Reading r = obd2Reading(m);
    std::string bytes;
    char byte[4];
    for (int i = 0; i < r.shown; ++i) {
        std::snprintf(byte, sizeof byte, " %02X", m.data[static_cast<std::size_t>(i)]);
        bytes += byte;
    }
    std::string text = "not decoded";
    if (r.pid) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s %.*f%s%s", r.pid->name, r.pid->decimals, r.value,
                      *r.pid->unit ? " " : "", r.pid->unit);
        text = buf;
    } else if (r.bitmap) {
        text = "supported:";
        for (unsigned pid : r.supported) {
            char hex[8];
            std::snprintf(hex, sizeof hex, " %02X", pid);
            text += hex;
        }
    }
    char head[48];
    std::snprintf(head, sizeof head, "pid 0x%02X  from %X  [%d]", m.pid,
                  static_cast<unsigned>(m.id), r.shown);
    printLine(head + bytes + "  " + text);
}

// `words` broken into lines of at most `width` characters.
std::string wrapped(const std::string& words, std::size_t width) {
    std::string out;
    std::size_t lineStart = 0;
    std::size_t at = 0;
    while (at < words.size()) {
        std::size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        if (out.size() > lineStart && out.size() - lineStart + 1 + (end - at) > width) {
            out += '\n';
            lineStart = out.size();
        } else if (out.size() > lineStart) {
            out += ' ';
        }
        out.append(words, at, end - at);
        at = end + 1;
    }
    return out;
}

}  // namespace

void addObd2Commands(CLI::App& app, Action& action) {
    auto* obd2 = app.add_subcommand(
        "obd2", "OBD-II: query the vehicle's current data, VIN, trouble codes, supported PIDs");
    obd2->require_subcommand(1);
    obd2->footer("Example: mivo obd2 query --simulate --pid 0x0C");

    auto* cmd = obd2->add_subcommand("query", "send an OBD-II request and show the answers");
    cmd->footer(
        "Sends the functional request (0x7DF, or 18DB33F1 with --ext) and waits up to 1 s for\n"
        "answers. PIDs are hex. The tool decodes the answer's bytes into a value with name and\n"
        "unit, scaled as SAE J1979 defines it, for services 1 and 2 and PIDs\n" +
        wrapped(obd2PidCodes(), 72) +
        ";\nthe bitmaps 00, 20, 40, ... list the PIDs a controller supports.\n"
        "--json: {\"timestamp\",\"interface\",\"port\",\"id\",\"service\",\"pid\",\"dlc\",\n"
        "\"data\",\"value\",\"name\",\"unit\",\"conversion\":\"tool\",\"supported\"}.\n"
        "Examples:\n  mivo obd2 query --simulate --pid 0x0C\n"
        "  mivo obd2 query --simulate --pid 00 --json\n"
        "  mivo obd2 query --port /dev/ttyUSB0 --pid 0D --ext --count 10 --interval 500");
    struct Options {
        ConnectionOptions link;
        std::string pid;
        int service = 1;
        bool ext = false;
        int count = 1;
        int interval = 1000;
        int channel = 0;
    };
    auto o = std::make_shared<Options>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("--pid", o->pid, "parameter ID, hex")->required();
    cmd->add_option("--service", o->service, "OBD-II service (default 1, current data)")
        ->check(wholeNumber(1, 255));
    cmd->add_flag("--ext,-e", o->ext, "29-bit identifiers");
    addCountOption(cmd, o->count, "number of requests (default 1)");
    cmd->add_option("--interval", o->interval, "milliseconds between requests (default 1000)")
        ->check(wholeNumber(0, 3600000));
    cmd->add_option("--channel,-c", o->channel, "CAN port (default 0)")->check(wholeNumber(0, 1));
    cmd->callback([&action, o] {
        action = [o] {
            const uint32_t pid = hexOption(o->pid, "PID", 0xFF);
            OBD2_message_t request;
            request.port = static_cast<uint8_t>(o->channel);
            request.service = static_cast<uint8_t>(o->service);
            request.pid = static_cast<uint8_t>(pid);
            request.mode = o->ext ? 1 : 0;
            const uint32_t target = o->ext ? 0x33F1 : 0x7DF;

            Connection link(o->link);
            MivoSDK& sdk = link.sdk();
            if (!sdk.KV_VC_ModeActive(request.port, ACT_MOD_OBDII)) {
                throw Failure("the box did not switch " + interfaceName(request.port) +
                              " to OBD-II mode");
            }
            InterruptFlag interrupted;
            TrafficWait traffic(sdk);
            traffic.wakeOn(interrupted);
            int answered = 0;
            for (int n = 0; n < o->count && !interrupted.raised(); ++n) {
                const auto sent = std::chrono::steady_clock::now();
                if (!sdk.KV_VC_OBD2_Write(target, request)) {
                    link.checkPort();
                    throw Failure("the request could not be written");
                }
                // Several controllers may answer a functional request: after the first
                // matching answer, give the others a short while.
                auto until = sent + std::chrono::seconds(1);
                bool got = false;
                while (!interrupted.raised() && std::chrono::steady_clock::now() < until) {
                    OBD2_message_t m;
                    int64_t micros = 0;
                    if (!sdk.KV_VC_OBD2_Read(m, micros)) {
                        link.checkPort();
                        traffic.waitUntil(until);
                        continue;
                    }
                    if (m.pid != request.pid || m.service != request.service) continue;
                    printAnswer(o->link.json, micros, m);
                    if (!got)
                        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                    got = true;
                }
                if (got) {
                    ++answered;
                } else if (o->count > 1) {  // a single request's silence is the failure below
                    char pidText[8];
                    std::snprintf(pidText, sizeof pidText, "0x%02X", request.pid);
                    note(std::string("no answer for pid ") + pidText);
                }
                // Ctrl-C or a lost port ends the interval's wait at once; late answers are
                // left for the next request to pass over.
                const auto next = sent + std::chrono::milliseconds(o->interval);
                while (n + 1 < o->count && !interrupted.raised() &&
                       std::chrono::steady_clock::now() < next) {
                    link.checkPort();
                    traffic.waitUntil(next);
                }
            }
            if (answered == 0 && !interrupted.raised()) {
                throw Failure("no answer from the vehicle");
            }
            return 0;
        };
    });
    addObd2Diagnostics(obd2, action);
}

}  // namespace mivo::cli
