#include "CommandReader.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <vector>

#include "log/CanLog.h"

namespace mivo::cli::bridge {

using nlohmann::json;

namespace {

// Stays inside this file; only its text leaves, as Command::error. The bridge takes an empty error
// for success, so the reason must not be empty.
struct Refusal {
    std::string reason;
};

// A value as a refusal quotes it: a number, a string or a literal as written; an array or an
// object only by its kind, as it may be nested deep enough to exhaust the stack when written.
std::string shown(const json& v) {
    if (v.is_array()) return "an array";
    if (v.is_object()) return "an object";
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The port a command topic ends in: "0" or "1".
uint8_t topicPort(const std::string& text) {
    // The whole text is compared, so "00", "0/x" and an empty ending are refused.
    if (text == "0" || text == "1") return static_cast<uint8_t>(text[0] - '0');
    throw Refusal{"no such port: " + text + " (0 or 1)"};
}

// Typed access to one command object; every failure is a Refusal naming the field.
class Fields {
  public:
    // An unknown name is refused, not ignored: a misspelt "priority" would otherwise send the
    // message with the default. "request_id" is accepted in every command.
    Fields(const json& object, std::initializer_list<const char*> known) : object_(object) {
        for (const auto& item : object.items()) {
            const std::string& key = item.key();
            if (key != "request_id" &&
                std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; })) {
                throw Refusal{"unknown field: " + key};
            }
        }
    }

    // A field set to null counts as present, so the typed readers refuse it rather than use a
    // default.
    bool has(const char* key) const { return object_.contains(key); }

    // An unsigned JSON integer, or a hex string ("7DF", "0x18FEF1"), up to `max`.
    std::optional<uint32_t> number(const char* key, uint32_t max) const {
        if (!has(key)) return std::nullopt;
        const json& v = object_.at(key);
        std::optional<uint64_t> n;
        if (v.is_number_unsigned()) {
            n = v.get<uint64_t>();
        } else if (v.is_number_integer()) {
            throw Refusal{std::string(key) + " out of range: " + shown(v)};
        } else if (v.is_string()) {
            n = parseHexNumber(v.get<std::string>());
            if (!n) throw Refusal{std::string(key) + " is not a hex number: " + shown(v)};
        } else {
            throw Refusal{std::string(key) + " must be an integer or a hex string"};
        }
        if (*n > max) throw Refusal{std::string(key) + " out of range: " + shown(v)};
        return static_cast<uint32_t>(*n);
    }

    uint32_t required(const char* key, uint32_t max) const {
        const auto n = number(key, max);
        if (!n) throw Refusal{std::string("missing field: ") + key};
        return *n;
    }

    std::optional<bool> flag(const char* key) const {
        if (!has(key)) return std::nullopt;
        const json& v = object_.at(key);
        if (!v.is_boolean()) throw Refusal{std::string(key) + " must be true or false"};
        return v.get<bool>();
    }

    // Hex bytes, at most `max` of them; none when the field is absent.
    std::vector<uint8_t> bytes(const char* key, std::size_t max) const {
        if (!has(key)) return {};
        const json& v = object_.at(key);
        if (!v.is_string()) throw Refusal{std::string(key) + " must be a hex string"};
        const auto b = parseHexBytes(v.get<std::string>());
        if (!b) throw Refusal{std::string(key) + " is not hex bytes: " + shown(v)};
        if (b->size() > max) {
            throw Refusal{std::string(key) + " holds more than " + std::to_string(max) + " bytes"};
        }
        return *b;
    }

    // "port" and "interface" are optional and, when given, must name `port`.
    void checkPort(uint8_t port) const {
        if (const auto p = number("port", 0xFFFFFFFF); p && *p != port) {
            throw Refusal{"port " + std::to_string(*p) + " is not the topic's port " +
                          std::to_string(port)};
        }
        if (has("interface")) {
            const json& v = object_.at("interface");
            if (!v.is_string() || v.get<std::string>() != interfaceName(port)) {
                throw Refusal{"interface " + shown(v) + " is not the topic's " +
                              interfaceName(port)};
            }
        }
    }

  private:
    // A reference, so the JSON object must outlive this reader.
    const json& object_;
};

// dlc, when given, must match the data (or, for a remote frame, be the length it asks for).
uint8_t lengthOf(const Fields& f, std::size_t dataSize, bool remote) {
    const auto dlc = f.number("dlc", 8);
    if (dlc && !remote && *dlc != dataSize) {
        throw Refusal{"dlc " + std::to_string(*dlc) + " does not match the " +
                      std::to_string(dataSize) + " data bytes"};
    }
    // Without dlc the data sets the length: three bytes give 3, and a remote frame asks for 0.
    return static_cast<uint8_t>(dlc ? *dlc : dataSize);
}

CanCommand canFrame(const json& j, uint8_t port) {
    const Fields f(j, {"interface", "port", "id", "extended", "rtr", "dlc", "data", "timestamp"});
    f.checkPort(port);
    const uint32_t id = f.required("id", 0x1FFFFFFF);
    const auto extendedFlag = f.flag("extended");
    // As `mivo can send` does: a 29-bit frame is asked for, never guessed from the value.
    if (!extendedFlag && id > 0x7FF) {
        throw Refusal{"id " + shown(j.at("id")) + " is above 0x7FF and needs \"extended\": true"};
    }
    const bool extended = extendedFlag.value_or(false);
    if (!extended && id > 0x7FF) throw Refusal{"id out of range for 11 bits: " + shown(j.at("id"))};
    CanCommand c;
    c.frame.port = port;
    c.frame.id = id;
    c.frame.mode = extended ? 1 : 0;
    c.frame.rtr = f.flag("rtr").value_or(false) ? 1 : 0;
    const std::vector<uint8_t> data = f.bytes("data", 8);
    if (c.frame.rtr && !data.empty()) throw Refusal{"a remote frame carries no data"};
    c.frame.dlc = lengthOf(f, data.size(), c.frame.rtr != 0);
    std::copy(data.begin(), data.end(), c.frame.data.begin());
    return c;
}

J1939Command j1939Message(const json& j, uint8_t port) {
    const Fields f(j, {"interface", "port", "priority", "pgn", "sa", "dlc", "data", "timestamp"});
    f.checkPort(port);
    J1939Command c;
    c.message.port = port;
    // Left out, the priority is 6; `pgn` and `sa` have no default and must be given.
    c.message.p = static_cast<uint8_t>(f.number("priority", 7).value_or(6));
    c.message.pgn = f.required("pgn", 0x3FFFF);
    c.message.sa = static_cast<uint8_t>(f.required("sa", 0xFF));
    const std::vector<uint8_t> data = f.bytes("data", 8);
    c.message.dlc = lengthOf(f, data.size(), false);
    std::copy(data.begin(), data.end(), c.message.data.begin());
    return c;
}

Obd2Command obd2Request(const json& j) {
    const Fields f(j, {"interface", "port", "service", "pid", "extended"});
    const auto port = static_cast<uint8_t>(f.number("port", 1).value_or(0));
    f.checkPort(port);
    Obd2Command c;
    c.request.port = port;
    // Services 1 to 0x0A are the ones OBD-II defines.
    c.request.service = static_cast<uint8_t>(f.number("service", 0x0A).value_or(1));
    if (c.request.service == 0) throw Refusal{"service out of range: 0"};
    c.request.pid = static_cast<uint8_t>(f.required("pid", 0xFF));
    const bool extended = f.flag("extended").value_or(false);
    c.request.mode = extended ? 1 : 0;
    c.target = extended ? 0x33F1 : 0x7DF;
    return c;
}

RequestId requestIdOf(const json& j) {
    if (!j.is_object() || !j.contains("request_id")) return {};
    const json& v = j["request_id"];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) return v.get<int64_t>();
    throw Refusal{"request_id must be a string or an integer from -2^63 to 2^64-1"};
}

}  // namespace

Command readCommand(const std::string& subtopic, const std::string& payload) {
    Command c;
    try {
        const auto first = payload.find_first_not_of(" \t\r\n");
        const bool asJson =
            first != std::string::npos && (payload[first] == '{' || payload[first] == '[');
        json j;
        if (asJson) {
            // Parsed first, so that every refusal can carry the request's name.
            try {
                j = json::parse(payload);
            } catch (const json::parse_error& e) {
                // "[json.exception.parse_error.101] parse error at ...": the part after the tag.
                const std::string what = e.what();
                const auto tag = what.find("] ");
                throw Refusal{"bad JSON: " +
                              (tag == std::string::npos ? what : what.substr(tag + 2))};
            }
            if (!j.is_object()) throw Refusal{"the command must be a JSON object"};
            c.requestId = requestIdOf(j);
        }
        const std::size_t slash = subtopic.find('/');
        const std::string family = subtopic.substr(0, slash);
        const std::string rest = slash == std::string::npos ? "" : subtopic.substr(slash + 1);
        const bool known = (family == "can" || family == "j1939") ? slash != std::string::npos
                                                                  : subtopic == "obd2";
        if (!known) throw Refusal{"no such command: " + subtopic};
        const uint8_t port = family == "obd2" ? 0 : topicPort(rest);
        if (!asJson) {
            if (family != "can") throw Refusal{"the command must be a JSON object"};
            // candump's form, the whole payload.
            const auto last = payload.find_last_not_of(" \t\r\n");
            auto frame = first == std::string::npos
                             ? std::nullopt
                             : parseFrameSpec(payload.substr(first, last - first + 1));
            if (!frame) throw Refusal{"not a frame of the form 123#DEADBEEF, nor JSON"};
            frame->port = port;
            c.what = CanCommand{*frame};
        } else if (family == "can") {
            c.what = canFrame(j, port);
        } else if (family == "j1939") {
            c.what = j1939Message(j, port);
        } else {
            c.what = obd2Request(j);
        }
    } catch (const Refusal& r) {
        c.what = std::monostate{};
        c.error = r.reason;
    }
    return c;
}

}  // namespace mivo::cli::bridge
