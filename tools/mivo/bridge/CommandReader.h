// Commands a fleet server sends the bridge, read from their topic (what follows
// "<prefix>/cmd/") and payload. Reading checks everything; a command that reads without an
// error can go to the box as it is.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace mivo::cli::bridge {

struct CanCommand {
    KorvelMivoSDK::can_message_t frame;
};
struct J1939Command {
    KorvelMivoSDK::J1939_message_t message;
};
struct Obd2Command {
    KorvelMivoSDK::OBD2_message_t request;
    uint32_t target = 0;  // the functional request identifier the library sends to
};

// The caller's name for a request, echoed in its result.
using RequestId = std::variant<std::monostate, std::string, int64_t, uint64_t>;

struct Command {
    std::variant<std::monostate, CanCommand, J1939Command, Obd2Command> what;
    RequestId requestId;
    std::string error;  // why it cannot be sent; empty when it can
};

// "can/<port>": the frame as a JSON object with the fields of a CAN record (interface, port,
// id, extended, rtr, dlc, data; timestamp ignored; an id above 0x7FF needs extended true) or
// as candump's "123#DEADBEEF".
// "j1939/<port>": {"priority","pgn","sa","data"} (dlc, interface, port optional).
// "obd2": {"pid"} with optional "service" (1; up to 0x0A), "port" (0), "extended" (false).
// Every form takes an optional "request_id", a string or an integer (-2^63 .. 2^64-1).
Command readCommand(const std::string& subtopic, const std::string& payload);

}  // namespace mivo::cli::bridge
