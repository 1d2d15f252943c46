// mivo adr show|set-speed-source|set-direction-source|set-speed-request|set-direction-request|
// feed|state: where the box finds speed and direction for dead reckoning.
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

// Text: one labelled line per part the box reported. JSON: one object, a part it did not
// report null: {"speed_source":{...},"direction_source":{...},"speed_request":{frame},
// "direction_request":{frame},"speed":{"speed":..,"direction":..}}.
int show(const ConnectionOptions& link) {
    Connection c(link);
    MivoSDK& sdk = c.sdk();
    JsonLine record;
    std::vector<std::string> lines;
    char text[256];

    Get_RAWCAN_ADR_info_t s;
    if (!sdk.KV_VC_Get_RAWCAN_ADR_Info(s)) throw Failure("the box did not report its speed source");
    record.add("speed_source", JsonLine()
                                   .add("port", s.port)
                                   .add("id", s.id)
                                   .add("extended", s.mode != 0)
                                   .add("len", s.len)
                                   .add("start_byte", s.sByte)
                                   .add("coefficient", s.coefficient)
                                   .add("ml", s.ml)
                                   .add("timeout", s.rec_timeout)
                                   .add("request", s.enable_request)
                                   .add("request_time", s.request_time)
                                   .add("enable", s.enable));
    std::snprintf(text, sizeof text,
                  "speed source            port %u, id %X (%s), len %u, start byte %u, "
                  "coefficient %u, ml %u, timeout %u, request %u every %u, enable %u",
                  s.port, s.id, s.mode ? "29-bit" : "11-bit", s.len, s.sByte, s.coefficient, s.ml,
                  s.rec_timeout, s.enable_request, s.request_time, s.enable);
    lines.emplace_back(text);

    Get_RAWCAN_ADR_DIR_info_t d;
    if (sdk.KV_VC_Get_RAWCAN_ADR_DIR_Info(d)) {
        record.add("direction_source", JsonLine()
                                           .add("port", d.port)
                                           .add("id", d.id)
                                           .add("extended", d.mode != 0)
                                           .add("bit", d.Wbit)
                                           .add("reverse", d.Reverse)
                                           .add("timeout", d.rec_timeout)
                                           .add("request", d.enable_request)
                                           .add("request_time", d.request_time)
                                           .add("on", d.OnOff)
                                           .add("enable", d.enable));
        std::snprintf(text, sizeof text,
                      "direction source        port %u, id %X (%s), bit %u, reverse %u, "
                      "timeout %u, request %u every %u, on %u, enable %u",
                      d.port, d.id, d.mode ? "29-bit" : "11-bit", d.Wbit, d.Reverse, d.rec_timeout,
                      d.enable_request, d.request_time, d.OnOff, d.enable);
        lines.emplace_back(text);
    } else {
        record.addNull("direction_source");
    }

    const auto addRequest = [&](const char* key, const char* label, bool got,
                                const can_message_t& m) {
        if (!got) {
            record.addNull(key);
            return;
        }
        JsonLine frame;
        record.add(key, addCanFrame(frame, m));
        std::snprintf(text, sizeof text, "%-24s%s", label, candumpLine(m).c_str());
        lines.emplace_back(text);
    };
    can_message_t m;
    addRequest("speed_request", "speed request frame", sdk.KV_VC_Get_RAWCAN_ADR_Request(m), m);
    addRequest("direction_request", "direction request frame",
               sdk.KV_VC_Get_RAWCAN_ADR_DIR_Request(m), m);

    speed_data_t v;
    if (sdk.KV_VC_Get_Speed_Data(v)) {
        record.add("speed", JsonLine().add("speed", v.speed).add("direction", v.direction));
        lines.push_back("speed in use            " + std::to_string(v.speed) + ", direction " +
                        std::to_string(v.direction));
    } else {
        record.addNull("speed");
    }

    if (link.json) {
        printLine(record.str());
    } else {
        for (const std::string& line : lines)
            printLine(line);
    }
    return 0;
}

struct SpeedSourceOptions {
    ConnectionOptions link;
    int channel = 0;
    std::string id;
    int len = 1, startByte = 0, coefficient = 1, ml = 0, timeout = 0, request = 0, requestTime = 0;
};

struct DirectionSourceOptions {
    ConnectionOptions link;
    int channel = 0;
    std::string id;
    int bit = 0, reverse = 0, timeout = 0, request = 0, requestTime = 0, on = 1;
};

struct RequestOptions {
    ConnectionOptions link;
    int channel = 0;
    std::string frame;
};

can_message_t requestFrame(const RequestOptions& o) {
    auto m = parseFrameSpec(o.frame);
    if (!m) throw BadCommandLine("not a CAN frame (ID#DATA): " + o.frame);
    m->port = static_cast<uint8_t>(o.channel);
    return *m;
}

struct FeedOptions {
    ConnectionOptions link;
    int speed = 0;
    int direction = 0;
};

struct StateOptions {
    ConnectionOptions link;
    StreamLimits limits;
    int mode = -1;
    int channel = 0;
};

int state(const StateOptions& o) {
    Connection c(o.link);
    MivoSDK& sdk = c.sdk();
    if (o.mode >= 0 &&
        !sdk.KV_VC_ModeActive(static_cast<uint8_t>(o.channel), static_cast<uint8_t>(o.mode))) {
        throw Failure("the box did not accept bus mode " + std::to_string(o.mode));
    }
    Stream stream(c, o.limits,
                  "dead-reckoning state reports from the box (it sends them only in the "
                  "CAN-to-dead-reckoning bus modes 4, 5 and 16)");
    while (stream.running()) {
        ADR_status_t r;
        int64_t micros = 0;
        if (!sdk.KV_VC_ADR_State_Read(r, micros)) {
            stream.await();
            continue;
        }
        JsonLine record;
        printRecord(o.link.json, addAdrState(record.addSeconds("timestamp", micros), r),
                    "port " + std::to_string(r.port) + "  mode " + std::to_string(r.mode) +
                        "  state " + std::to_string(r.state));
        stream.shown();
    }
    return 0;
}

// {"result":"set","setting":"speed_source"}, "done" as text.
void printDone(bool json, const char* setting) {
    printRecord(json, JsonLine().add("result", "set").add("setting", setting), "done");
}

void addChannel(CLI::App* cmd, int& channel) {
    addChannelOption(cmd, channel, "CAN port of the box, 0 or 1 (default 0)");
}

}  // namespace

void addAdrCommands(CLI::App& app, Action& action) {
    auto* adr = app.add_subcommand("adr", "speed and direction for dead reckoning");
    adr->require_subcommand(1);
    adr->footer("Example: mivo adr show --simulate");

    auto showLink = std::make_shared<ConnectionOptions>();
    auto* showCmd = adr->add_subcommand("show", "sources, request frames and the speed in use");
    showCmd->footer(
        "--json: one object with \"speed_source\", \"direction_source\", \"speed_request\",\n"
        "\"direction_request\" and \"speed\", each null when the box did not report it.\n"
        "Examples:\n  mivo adr show --simulate --json\n  mivo adr show --port /dev/ttyUSB0");
    addConnectionOptions(showCmd, *showLink);
    showCmd->callback([&action, showLink] { action = [showLink] { return show(*showLink); }; });

    auto so = std::make_shared<SpeedSourceOptions>();
    auto* speedCmd =
        adr->add_subcommand("set-speed-source", "where on the CAN bus the box finds the speed");
    speedCmd->footer(
        "Example: mivo adr set-speed-source --simulate --id 18FEF100 --start-byte 1 --len 2");
    addConnectionOptions(speedCmd, so->link);
    addChannel(speedCmd, so->channel);
    speedCmd->add_option("--id", so->id, "identifier of the speed frame (hex)")->required();
    speedCmd->add_option("--len", so->len, "length of the speed value")->check(wholeNumber(0, 255));
    speedCmd->add_option("--start-byte", so->startByte, "start byte of the speed value")
        ->check(wholeNumber(0, 255));
    speedCmd->add_option("--coefficient", so->coefficient, "coefficient the box applies")
        ->check(wholeNumber(0, 65535));
    speedCmd->add_option("--ml", so->ml, "selector byte")->check(wholeNumber(0, 255));
    speedCmd->add_option("--timeout", so->timeout, "receive timeout")->check(wholeNumber(0, 255));
    speedCmd->add_option("--request", so->request, "send the speed request frame, 0 or 1")
        ->check(wholeNumber(0, 255));
    speedCmd->add_option("--request-time", so->requestTime, "period of the request frame")
        ->check(wholeNumber(0, 65535));
    speedCmd->callback([&action, so] {
        action = [so] {
            Set_RAWCAN_ADR_info_t s;
            s.port = static_cast<uint8_t>(so->channel);
            s.id = hexOption(so->id, "CAN identifier", 0x1FFFFFFF);
            s.mode = s.id > 0x7FF || so->id.size() > 3 ? 1 : 0;
            s.len = static_cast<uint8_t>(so->len);
            s.sByte = static_cast<uint8_t>(so->startByte);
            s.coefficient = static_cast<uint16_t>(so->coefficient);
            s.ml = static_cast<uint8_t>(so->ml);
            s.rec_timeout = static_cast<uint8_t>(so->timeout);
            s.enable_request = static_cast<uint8_t>(so->request);
            s.request_time = static_cast<uint16_t>(so->requestTime);
            Connection c(so->link);
            if (!c.sdk().KV_VC_Set_RAWCAN_ADR_Info(s)) {
                throw Failure("the box did not accept the speed source");
            }
            printDone(so->link.json, "speed_source");
            return 0;
        };
    });

    auto dO = std::make_shared<DirectionSourceOptions>();
    auto* dirCmd = adr->add_subcommand("set-direction-source",
                                       "where on the CAN bus the box finds the direction");
    dirCmd->footer("Example: mivo adr set-direction-source --simulate --id 3E8 --bit 7");
    addConnectionOptions(dirCmd, dO->link);
    addChannel(dirCmd, dO->channel);
    dirCmd->add_option("--id", dO->id, "identifier of the direction frame (hex)")->required();
    dirCmd->add_option("--bit", dO->bit, "bit selector of the direction")
        ->check(wholeNumber(0, 255));
    dirCmd->add_option("--reverse", dO->reverse, "reverse selector")->check(wholeNumber(0, 255));
    dirCmd->add_option("--timeout", dO->timeout, "receive timeout")->check(wholeNumber(0, 255));
    dirCmd->add_option("--request", dO->request, "send the direction request frame, 0 or 1")
        ->check(wholeNumber(0, 255));
    dirCmd->add_option("--request-time", dO->requestTime, "period of the request frame")
        ->check(wholeNumber(0, 65535));
    dirCmd->add_option("--on", dO->on, "direction source on (1, default) or off (0)")
        ->check(wholeNumber(0, 255));
    dirCmd->callback([&action, dO] {
        action = [dO] {
            Set_RAWCAN_ADR_DIR_info_t d;
            d.port = static_cast<uint8_t>(dO->channel);
            d.id = hexOption(dO->id, "CAN identifier", 0x1FFFFFFF);
            d.mode = d.id > 0x7FF || dO->id.size() > 3 ? 1 : 0;
            d.Wbit = static_cast<uint8_t>(dO->bit);
            d.Reverse = static_cast<uint8_t>(dO->reverse);
            d.rec_timeout = static_cast<uint8_t>(dO->timeout);
            d.enable_request = static_cast<uint8_t>(dO->request);
            d.request_time = static_cast<uint16_t>(dO->requestTime);
            d.OnOff = static_cast<uint8_t>(dO->on);
            Connection c(dO->link);
            if (!c.sdk().KV_VC_Set_RAWCAN_ADR_DIR_Info(d)) {
                throw Failure("the box did not accept the direction source");
            }
            printDone(dO->link.json, "direction_source");
            return 0;
        };
    });

    for (const bool speed : {true, false}) {
        auto ro = std::make_shared<RequestOptions>();
        auto* cmd =
            adr->add_subcommand(speed ? "set-speed-request" : "set-direction-request",
                                speed ? "the CAN frame the box sends to ask for the speed"
                                      : "the CAN frame the box sends to ask for the direction");
        cmd->footer(speed ? "Example: mivo adr set-speed-request --simulate 7DF#02010D"
                          : "Example: mivo adr set-direction-request --simulate 18EA00F9#00EE00");
        addConnectionOptions(cmd, ro->link);
        addChannel(cmd, ro->channel);
        cmd->add_option("frame", ro->frame, "the frame as ID#DATA")->required();
        cmd->callback([&action, ro, speed] {
            action = [ro, speed] {
                const can_message_t m = requestFrame(*ro);
                Connection c(ro->link);
                const bool ok = speed ? c.sdk().KV_VC_Set_RAWCAN_ADR_Request(m)
                                      : c.sdk().KV_VC_Set_RAWCAN_ADR_DIR_Request(m);
                if (!ok) throw Failure("the box did not accept the request frame");
                printDone(ro->link.json, speed ? "speed_request" : "direction_request");
                return 0;
            };
        });
    }

    auto fo = std::make_shared<FeedOptions>();
    auto* feedCmd = adr->add_subcommand("feed", "give the box a speed and direction directly");
    feedCmd->footer("Example: mivo adr feed --simulate --speed 60 --direction 1");
    addConnectionOptions(feedCmd, fo->link);
    feedCmd->add_option("--speed", fo->speed, "speed value")
        ->required()
        ->check(wholeNumber(0, 255));
    feedCmd->add_option("--direction", fo->direction, "direction value")
        ->check(wholeNumber(0, 255));
    feedCmd->callback([&action, fo] {
        action = [fo] {
            speed_data_t s;
            s.speed = static_cast<uint8_t>(fo->speed);
            s.direction = static_cast<uint8_t>(fo->direction);
            Connection c(fo->link);
            if (!c.sdk().KV_VC_Set_AdrSpeed(s)) throw Failure("cannot send the speed to the box");
            printRecord(fo->link.json,
                        JsonLine()
                            .add("result", "sent")
                            .add("speed", s.speed)
                            .add("direction", s.direction),
                        "sent");
            return 0;
        };
    });

    auto st = std::make_shared<StateOptions>();
    auto* stateCmd = adr->add_subcommand("state", "show the box's dead-reckoning state reports");
    stateCmd->footer(
        "The box reports only in its CAN-to-dead-reckoning modes (4, 5, 16); --mode switches\n"
        "--channel to one first. Runs until Ctrl-C, --count or --seconds.\n"
        "--json: {\"timestamp\",\"port\",\"mode\",\"state\"}.\n"
        "Example: mivo adr state --simulate --mode 5 --count 3");
    addConnectionOptions(stateCmd, st->link);
    addChannel(stateCmd, st->channel);
    stateCmd->add_option("--mode", st->mode, "bus mode to activate first")
        ->check(wholeNumber(0, 255));
    addStreamLimits(stateCmd, st->limits, "reports");
    stateCmd->callback([&action, st] { action = [st] { return state(*st); }; });
}

}  // namespace mivo::cli
