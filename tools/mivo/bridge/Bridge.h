// mivo bridge mqtt: the box's records published to an MQTT broker, one JSON object each with
// the fields of the tool's --json output, and commands taken back from it.
//
// One thread (the caller's) does the work: it sleeps until the box queues a record, the broker
// link reports something, a signal arrives or a rate limit, batch or sensor request falls due,
// and at most half a second, the interval at which it asks whether the port was lost.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CommandPolicy.h"
#include "MqttClient.h"
#include "box/Connection.h"

namespace mivo::cli::bridge {

// Home Assistant's MQTT discovery: a sensor for each decoded value as it first comes.
struct Discovery {
    std::string prefix = "homeassistant";
};

struct BridgeOptions {
    ConnectionOptions link;
    BrokerOptions broker;
    std::string prefix;  // empty: mivo/<port name>
    // The bus mode for each CAN port (ACT_NONE: left alone); J1708 runs on port 0.
    std::array<uint8_t, 2> modes{KorvelMivoSDK::ACT_NONE, KorvelMivoSDK::ACT_NONE};
    bool sensors = false;
    int sensorIntervalMs = 1000;
    int qos = 0;                           // for records; status and results always go with QoS 1
    std::map<std::string, int> familyQos;  // "can", "j1939", ...: their own QoS
    std::string publishIds;                // CAN identifiers published (empty: all)
    std::string publishPgns;               // J1939 PGNs published (empty: all)
    std::size_t buffer = 10000;            // messages kept while the broker is away
    double maxRate = 0;  // records a second per CAN identifier, PGN or PID; 0: no limit
    // DBC files (as --dbc takes them): each decoded message also goes to
    // <prefix>/signals/<message>, at most signalRate a second for each (0: maxRate).
    std::vector<std::string> dbc;
    double signalRate = 0;
    int batchMs = 0;         // 0: one message per record
    int metricsSeconds = 0;  // between messages on <prefix>/metrics; 0: none
    bool allowCommands = false;
    // Commands the broker kept in the session while the bridge was away are refused unless
    // this is given.
    bool acceptQueuedCommands = false;
    // QoS 1 and 2 records beyond the buffer, and those left at the end, kept in files here
    // (empty: none), of at most outboxMax bytes in all.
    std::string outboxDir;
    std::size_t outboxMax = std::size_t{64} << 20;
    CommandRules commandRules;           // what allowed commands may write
    bool reconnect = false;              // wait for a lost port to come back rather than end
    std::optional<Discovery> discovery;  // none: no Home Assistant discovery
};

// The families of records, as their topics begin and as --qos names them.
extern const char* const kFamilies[8];

// Runs until SIGINT or SIGTERM (0), a lost box without `reconnect` or a broker that refuses
// the credentials (1). Throws Failure when the box cannot be reached at the start.
int runBridge(const BridgeOptions& options);

// The client id of a bridge without --client-id: readable, and one of its own for each prefix.
std::string defaultClientId(const std::string& prefix);

// The topic-safe name of a port: "/dev/ttyUSB0" -> "ttyUSB0", "/dev/pts/3" -> "pts-3".
std::string portLabel(const std::string& path);

}  // namespace mivo::cli::bridge
