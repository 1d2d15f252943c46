// mivo bridge mqtt: the box's traffic on an MQTT broker (the work is in bridge/).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>

#include "box/Connection.h"
#include "box/DbcFiles.h"
#include "bridge/Bridge.h"
#include "commands/Commands.h"
#include "log/CanLog.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

struct Options {
    bridge::BridgeOptions bridge;
    std::string broker = "mqtt://localhost";
    std::string credentials;
    std::string config;
    std::string qos;
    std::string discoveryPrefix;
    std::string session;
    std::vector<int> can, j1939, obd2;
    int adr = -1;
    bool j1708 = false;
};

// The longest MQTT string (two length bytes).
constexpr std::size_t kMqttTextLimit = 65535;
// Room left in a topic for what the bridge puts after the prefix ("/j1939/1/262143", say).
constexpr std::size_t kTopicTail = 64;

// Why `p` cannot be a topic prefix; empty when it can.
std::string prefixProblem(const std::string& p) {
    if (p.empty() || p.find_first_of("+#") != std::string::npos || p.back() == '/') {
        return "a topic prefix without + or # or a trailing /";
    }
    if (p[0] == '$') return "a topic prefix may not start with $ (the broker's own topics)";
    const std::string problem = bridge::mqttTextProblem(p, kMqttTextLimit - kTopicTail);
    return problem.empty() ? problem : "the topic prefix " + problem;
}

// mqtt://host[:port] or mqtts://host[:port]; an IPv6 address in brackets.
void readBrokerUrl(const std::string& url, bridge::BrokerOptions& b) {
    const auto scheme = url.find("://");
    const std::string kind = scheme == std::string::npos ? "" : url.substr(0, scheme);
    if (kind != "mqtt" && kind != "mqtts") {
        throw CLI::ValidationError("--broker", "must be mqtt://host[:port] or mqtts://host[:port]");
    }
    b.tls = kind == "mqtts";
    std::string rest = url.substr(scheme + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) throw CLI::ValidationError("--broker", "unclosed [");
        b.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw CLI::ValidationError("--broker", "bad address");
            port = rest.substr(close + 2);
        }
    } else {
        const auto colon = rest.find(':');
        b.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (b.host.empty() || b.host.find('/') != std::string::npos) {
        throw CLI::ValidationError("--broker", "no host in " + url);
    }
    b.port = b.tls ? 8883 : 1883;
    if (!port.empty()) {
        char* end = nullptr;
        const long n = std::strtol(port.c_str(), &end, 10);
        if (*end != '\0' || n < 1 || n > 65535) {
            throw CLI::ValidationError("--broker", "bad port " + port);
        }
        b.port = static_cast<int>(n);
    }
}

// One line of a credentials file, without the CR of a CRLF line end.
bool credentialsLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// From the file (first line the user name, second the password) or else the environment.
void readCredentials(const std::string& file, bridge::BrokerOptions& b) {
    if (!file.empty()) {
        std::ifstream in(file);
        std::string user, password;
        if (!in || !credentialsLine(in, user) || user.empty()) {
            throw Failure("cannot read a user name from " + file);
        }
        b.username = user;
        if (credentialsLine(in, password)) b.password = password;
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
            note("warning: other users can read the credentials in " + file + " (chmod o-r " +
                 file + ")");
        }
        return;
    }
    if (const char* user = std::getenv("MIVO_MQTT_USERNAME"); user && *user) {
        b.username = user;
        if (const char* password = std::getenv("MIVO_MQTT_PASSWORD")) b.password = password;
    }
}

// True for a name or address that stays on this machine.
bool isLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// "1", "can=0,j1939=1" or "1,obd2=2": the records' QoS, and that of some families.
void readQos(const std::string& text, bridge::BridgeOptions& b) {
    const auto level = [](const std::string& v) {
        if (v != "0" && v != "1" && v != "2") {
            throw CLI::ValidationError("--qos", "a QoS is 0, 1 or 2, not " + v);
        }
        return v[0] - '0';
    };
    std::size_t start = 0;
    while (!text.empty() && start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string part = text.substr(start, comma - start);
        const std::size_t eq = part.find('=');
        if (eq == std::string::npos) {
            b.qos = level(part);
        } else {
            const std::string family = part.substr(0, eq);
            if (std::find_if(std::begin(bridge::kFamilies), std::end(bridge::kFamilies),
                             [&](const char* f) { return family == f; }) ==
                std::end(bridge::kFamilies)) {
                throw CLI::ValidationError("--qos", "no family " + family);
            }
            b.familyQos[family] = level(part.substr(eq + 1));
        }
        start = comma + 1;
    }
}

// The options of a config file (CLI11's TOML reader: `broker = "mqtts://fleet.example"`,
// `can = [0, 1]`, `allow-commands = true`), each given to the option of its name unless the
// command line gave that option.
void applyConfig(const std::string& file, CLI::App& cmd) {
    std::ifstream in(file);
    if (!in) throw CLI::ValidationError("--config", "cannot read " + file);
    std::vector<CLI::ConfigItem> items;
    try {
        items = CLI::ConfigTOML().from_config(in);
    } catch (const CLI::ParseError& e) {
        throw CLI::ValidationError("--config", file + ": " + e.what());
    }
    for (const CLI::ConfigItem& item : items) {
        const std::string name = item.fullname();
        CLI::Option* option = cmd.get_option_no_throw("--" + name);
        if (!option || name == "config") {
            throw CLI::ValidationError("--config", file + ": no option --" + name);
        }
        if (option->count() > 0) continue;
        for (const std::string& value : item.inputs)
            option->add_result(value);
        try {
            option->run_callback();
        } catch (const CLI::ParseError& e) {
            throw CLI::ValidationError("--config", file + ": " + name + ": " + e.what());
        }
    }
}

// Each CAN port gets one bus mode; a port asked for twice is a bad command line.
void assignModes(Options& o, const CLI::App& cmd) {
    auto& modes = o.bridge.modes;
    const auto claim = [&](int port, uint8_t mode, const char* option) {
        if (modes[port] != ACT_NONE && modes[port] != mode) {
            throw CLI::ValidationError(option, interfaceName(static_cast<uint8_t>(port)) +
                                                   " is already given to another family");
        }
        modes[port] = mode;
    };
    const auto list = [&](std::vector<int>& ports, const char* option, uint8_t mode) {
        for (int p : ports)
            claim(p, mode, option);
    };
    list(o.can, "--can", ACT_MOD_RAW_CAN);
    list(o.j1939, "--j1939", ACT_MOD_J1939);
    list(o.obd2, "--obd2", ACT_MOD_OBDII);
    if (o.j1708) claim(0, ACT_MOD_J1708, "--j1708");
    if (o.adr >= 0) claim(o.adr, ACT_MOD_CAN2ADR_J1939, "--adr");
    // A family named without ports takes the ports nobody else claimed.
    const auto rest = [&](const char* option, uint8_t mode) {
        if (cmd.count(option) == 0) return;
        bool any = false;
        for (int p = 0; p < 2; ++p) {
            if (modes[p] == ACT_NONE || modes[p] == mode) {
                modes[p] = mode;
                any = true;
            }
        }
        if (!any) throw CLI::ValidationError(option, "no CAN port is left for it");
    };
    if (o.j1939.empty()) rest("--j1939", ACT_MOD_J1939);
    if (o.obd2.empty()) rest("--obd2", ACT_MOD_OBDII);
    const bool none = modes[0] == ACT_NONE && modes[1] == ACT_NONE;
    if (none && !o.bridge.sensors && cmd.count("--can") == 0) {
        modes = {ACT_MOD_RAW_CAN, ACT_MOD_RAW_CAN};  // nothing chosen: raw CAN on both
    }
}

}  // namespace

void addBridgeCommands(CLI::App& app, Action& action) {
    auto* bridgeCmd = app.add_subcommand("bridge", "carry the box's traffic to other systems");
    bridgeCmd->require_subcommand(1);
    auto* cmd = bridgeCmd->add_subcommand("mqtt", "publish the box's records to an MQTT broker");
    cmd->footer(
        "Topics under the prefix: can/<port>, j1939/<port>/<pgn>, obd2, j1708, "
        "sensors/<acc|gyro|other>,\n"
        "adr/state, errors/<port>, each record one JSON object with the fields of --json and\n"
        "its number on the topic (seq); status (retained: online with the firmware, offline\n"
        "as the will, the loss counts); metrics with --metrics.\n"
        "With --allow-commands: cmd/can/<port>, cmd/j1939/<port>, cmd/obd2; results on\n"
        "cmd/result. User name and password: --credentials FILE (two lines) or\n"
        "MIVO_MQTT_USERNAME and MIVO_MQTT_PASSWORD. Without a family option: --can 0,1.\n"
        "Examples:\n  mivo bridge mqtt --simulate --broker mqtt://localhost:1883\n"
        "  mivo bridge mqtt --port /dev/ttyUSB0 --broker mqtts://fleet.example:8883 \\\n"
        "      --cafile ca.pem --credentials /etc/mivo/mqtt --can 0 --j1939 1 --max-rate 10");
    auto o = std::make_shared<Options>();
    cmd->add_option("--config", o->config,
                    "read options from FILE: one `name = value` a line, the options' names "
                    "without --; the command line wins")
        ->check(CLI::ExistingFile);
    addConnectionOptions(cmd, o->bridge.link);
    cmd->get_option("--json")->description("print the closing figures as one JSON object");
    cmd->add_option("--broker", o->broker,
                    "mqtt://host[:port] or mqtts://host[:port] (default mqtt://localhost)");
    cmd->add_option("--prefix", o->bridge.prefix, "topic prefix (default mivo/<port name>)")
        ->check([](const std::string& p) { return prefixProblem(p); });
    const auto ports = CLI::Range(0, 1);
    cmd->add_option("--can", o->can, "raw CAN on these ports (0,1)")->delimiter(',')->check(ports);
    cmd->add_option("--j1939", o->j1939, "J1939 on these ports (alone: the ports left)")
        ->delimiter(',')
        ->check(ports)
        ->expected(0, 2);
    cmd->add_option("--obd2", o->obd2, "OBD-II answers on these ports (alone: the ports left)")
        ->delimiter(',')
        ->check(ports)
        ->expected(0, 2);
    cmd->add_flag("--j1708", o->j1708, "J1708 messages (the box's port 0 in J1708 mode)");
    cmd->add_option("--adr", o->adr, "dead-reckoning state reports, from this CAN port")
        ->check(ports);
    cmd->add_flag("--sensors", o->bridge.sensors, "accelerometer and gyroscope samples");
    cmd->add_option("--sensor-interval", o->bridge.sensorIntervalMs,
                    "milliseconds between sensor data requests (default 1000)")
        ->check(CLI::Range(10, 3600000));
    cmd->add_option("--qos", o->qos,
                    "QoS of the records (default 0), also by family: 1 or can=0,j1939=1 "
                    "(families: can, j1939, obd2, j1708, sensors, adr, errors, signals)");
    cmd->add_option("--publish-ids", o->bridge.publishIds,
                    "CAN identifiers published, hex: 0CF00400,18FEF100/1FFFFF00,700-7FF");
    cmd->add_option("--publish-pgns", o->bridge.publishPgns,
                    "J1939 PGNs published: 61444,65248-65280");
    cmd->add_option("--buffer", o->bridge.buffer,
                    "messages kept while the broker is away; then the oldest go, counted "
                    "(default 10000)")
        ->check(CLI::Range(1, 10000000));
    cmd->add_option("--max-rate", o->bridge.maxRate,
                    "records a second at most for each CAN identifier, PGN, OBD-II PID or "
                    "other topic; the last one always goes")
        ->check(CLI::PositiveNumber);
    CLI::Option* dbc = addDbcOption(cmd, o->bridge.dbc);
    cmd->add_option("--signal-rate", o->bridge.signalRate,
                    "with --dbc: messages a second at most on each <prefix>/signals/<message> "
                    "and port (default: --max-rate's); the last one always goes")
        ->check(CLI::PositiveNumber)
        ->needs(dbc);
    cmd->add_option("--batch-ms", o->bridge.batchMs,
                    "collect each topic's records into one JSON array per interval")
        ->check(CLI::Range(1, 3600000));
    cmd->add_option("--metrics", o->bridge.metricsSeconds,
                    "seconds between the figures on <prefix>/metrics (default: none)")
        ->check(CLI::Range(1, 86400));
    cmd->add_flag("--allow-commands", o->bridge.allowCommands,
                  "act on commands from the broker (off: they are answered with an error)");
    auto& rules = o->bridge.commandRules;
    cmd->add_option("--command-ports", rules.ports, "ports commands may write to (default 0,1)")
        ->delimiter(',')
        ->check(ports);
    cmd->add_option("--command-ids", rules.ids,
                    "CAN identifiers commands may write, hex: 7DF,7E0-7E7,18DA00F1/1FFFFF00 "
                    "(value/mask); OBD-II requests go to 7DF or 18DB33F1");
    cmd->add_option("--command-pgns", rules.pgns,
                    "PGNs J1939 commands may write: 59904,0xEF00,65280-65535");
    cmd->add_option("--command-rate", rules.rate,
                    "bus writes a second at most from commands, in bursts of as many")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--ha-discovery", o->discoveryPrefix,
                    "announce the decoded values to Home Assistant (discovery prefix, default "
                    "homeassistant)")
        ->expected(0, 1)
        ->default_str("homeassistant");
    cmd->add_flag("--reconnect", o->bridge.reconnect,
                  "when the box is lost, wait for it to come back rather than end");
    cmd->add_option("--cafile", o->bridge.broker.cafile, "CA certificate for mqtts")
        ->check(CLI::ExistingFile);
    cmd->add_option("--cert", o->bridge.broker.cert, "client certificate for mqtts")
        ->check(CLI::ExistingFile);
    cmd->add_option("--key", o->bridge.broker.key, "client key for mqtts")
        ->check(CLI::ExistingFile);
    cmd->add_option("--credentials", o->credentials,
                    "file with the user name on its first line and the password on its second")
        ->check(CLI::ExistingFile);
    const auto clientIdCheck = [](const std::string& id) {
        const std::string problem =
            id.empty() ? "is empty" : bridge::mqttTextProblem(id, kMqttTextLimit);
        return problem.empty() ? problem : "the client id " + problem;
    };
    CLI::Option* clientId = cmd->add_option("--client-id", o->bridge.broker.clientId,
                                            "MQTT client id (default mivo-<prefix>-<its hash>)")
                                ->check(clientIdCheck);
    CLI::Option* session =
        cmd->add_option("--session", o->session,
                        "keep a session of this name (the client id) at the broker while the "
                        "bridge is away: clean start off, MQTT 5")
            ->check(clientIdCheck)
            ->excludes(clientId);
    cmd->add_option("--session-expiry", o->bridge.broker.sessionExpirySeconds,
                    "seconds the broker keeps the session after a disconnect (default 86400)")
        ->check(CLI::Range(uint32_t{1}, uint32_t{0xFFFFFFFF}))
        ->needs(session);
    cmd->add_flag("--accept-queued-commands", o->bridge.acceptQueuedCommands,
                  "act on commands the broker kept in the session while the bridge was away "
                  "(off: they are answered with an error)")
        ->needs(session);
    CLI::Option* outbox = cmd->add_option("--outbox", o->bridge.outboxDir,
                                          "keep QoS 1 and 2 records beyond --buffer, and those "
                                          "left at the end, in files in DIR (made 0700)");
    cmd->add_option("--outbox-max", o->bridge.outboxMax,
                    "bytes the outbox's files hold at most, then the oldest go, counted "
                    "(default 64MB; k, MB, GB)")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(std::size_t{4096}, std::numeric_limits<std::size_t>::max()))
        ->needs(outbox);
    cmd->add_option("--keepalive", o->bridge.broker.keepaliveSeconds,
                    "seconds between keep-alive pings (default 30)")
        ->check(CLI::Range(5, 65535));
    cmd->callback([&action, o, cmd] {
        if (!o->config.empty()) applyConfig(o->config, *cmd);
        readBrokerUrl(o->broker, o->bridge.broker);
        const auto& b = o->bridge.broker;
        if (!b.tls && (!b.cafile.empty() || !b.cert.empty() || !b.key.empty())) {
            throw CLI::ValidationError("--cafile/--cert/--key", "need an mqtts:// broker");
        }
        assignModes(*o, *cmd);
        readQos(o->qos, o->bridge);
        if (!o->session.empty()) {
            o->bridge.broker.clientId = o->session;
            o->bridge.broker.persistent = true;
        }
        const auto& families = o->bridge.familyQos;
        if (!o->bridge.outboxDir.empty() && o->bridge.qos == 0 &&
            std::none_of(families.begin(), families.end(),
                         [](const auto& f) { return f.second > 0; })) {
            note(
                "warning: --outbox keeps records sent with QoS 1 or 2; with --qos 0 none go "
                "to it");
        }
        if (cmd->count("--ha-discovery")) {
            const std::string& p = o->discoveryPrefix;
            o->bridge.discovery = bridge::Discovery{p.empty() ? "homeassistant" : p};
            if (const std::string problem = prefixProblem(o->bridge.discovery->prefix);
                !problem.empty()) {
                throw CLI::ValidationError("--ha-discovery", problem);
            }
        }
        try {
            bridge::CommandPolicy check(o->bridge.commandRules);
            bridge::NumberSpans ids(o->bridge.publishIds, "--publish-ids", true);
            bridge::NumberSpans pgns(o->bridge.publishPgns, "--publish-pgns", false);
        } catch (const std::invalid_argument& e) {
            throw CLI::ValidationError(e.what());
        }
        action = [o] {
            readCredentials(o->credentials, o->bridge.broker);
            const auto& broker = o->bridge.broker;
            if (broker.password && !broker.tls && !isLoopback(broker.host)) {
                note("warning: the password goes to " + broker.host +
                     " unencrypted; use an mqtts:// broker");
            }
            return bridge::runBridge(o->bridge);
        };
    });
}

}  // namespace mivo::cli
