// OBD-II services over ISO-TP: requests sent functionally (0x7DF / 0x18DB33F1) or to one
// controller (0x7E0..0x7E7 / 0x18DAxxF1), answers from several controllers at once
// (0x7E8..0x7EF / 0x18DAF1xx), negative responses in words with "response pending" (0x78)
// extending the wait; and the answers of the common services decoded: VIN (09 02), ECU name
// (09 0A), supported PIDs (01 00, 20, 40 ...), trouble codes (03, 07, 0A) and clear (04).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IsoTp.h"

namespace mivo::diag {

// Whom a request goes to and how long the controllers have to answer.
struct Obd2Target {
    bool extended = false;         // 29-bit identifiers
    int ecu = -1;                  // -1: functional request; else the controller (0-7, or the
                                   // 29-bit address 0x00-0xFF)
    Micros timeout = 1000 * kMs;   // for the first answer, and for each after a 0x78
    Micros settle = 100 * kMs;     // after an answer, for further controllers' answers
    Micros pending = 5000 * kMs;   // what a 0x78 extends a controller's wait to
    Micros longest = 30000 * kMs;  // the whole exchange, however the controllers behave
};

// Where a request to `t` goes: 0x7DF / 0x18DB33F1, or 0x7E0+N / 0x18DAxxF1 for one controller.
uint32_t obd2RequestId(const Obd2Target& t);
// The controller a response identifier comes from (0-7 for 11-bit, the address for 29-bit),
// or -1 for an identifier that is no OBD-II response.
int obd2ResponderOf(uint32_t id, bool extended);
// Where our flow control to controller `ecu` goes.
uint32_t obd2FlowControlId(int ecu, bool extended);

// One controller's answer.
struct Obd2Answer {
    uint32_t id = 0;  // the controller's response identifier
    int ecu = 0;
    std::vector<uint8_t> data;   // a positive response, service byte (request | 0x40) first
    uint8_t nrc = 0;             // a negative response's code; 0 for a positive one
    bool pendingSeen = false;    // it said "response pending" before this
    std::string transportError;  // a broken ISO-TP reception; no data then
};

// The negative response code in words ("service not supported", "response pending", ...).
const char* nrcWords(uint8_t nrc);

// One request and the answers to it, driven by frames and the time like the ISO-TP channel.
class Obd2Exchange {
  public:
    Obd2Exchange(const Obd2Target& target, CanSink& sink);
    ~Obd2Exchange();
    // Sends the request, 1 to 7 bytes in a single frame; false for another length.
    bool start(const std::vector<uint8_t>& request, Micros now);
    void onFrame(const CanFrame& frame, Micros now);
    void poll(Micros now);
    Micros nextDeadline() const;
    // Whether every controller that will answer has answered: after the timeout without an
    // answer, after `settle` since the last one, not while one is pending or mid-message,
    // but always after `longest`.
    bool done(Micros now) const;
    // Final answers in arrival order (0x78s are not among them).
    const std::vector<Obd2Answer>& answers() const { return answers_; }
    // The request could not be sent.
    bool sendFailed() const { return sendFailed_; }

  private:
    struct Responder;
    Responder* responder(int ecu, uint32_t id);
    void answered(Responder& r, const uint8_t* data, std::size_t n, Micros now);
    friend struct Responder;

    Obd2Target target_;
    CanSink& sink_;
    std::vector<std::unique_ptr<Responder>> responders_;
    std::vector<Obd2Answer> answers_;
    uint8_t service_ = 0;
    Micros start_ = 0, lastAnswer_ = kNever, now_ = 0;
    bool sendFailed_ = false;
};

// ---- Answers decoded --------------------------------------------------------------------

struct Vin {
    std::string text;         // the 17 characters
    bool valid = false;       // 17 characters, digits and capitals other than I, O and Q
    bool checkDigit = false;  // position 9 matches the check digit (a North American rule)
};
// 49 02 [count] then the characters (NULs and spaces before them skipped).
std::optional<Vin> decodeVin(const std::vector<uint8_t>& answer);
// 49 0A [count] then up to 20 characters ("ECM" padded with NULs, "-", the name), NULs and
// trailing spaces dropped: "ECM-EngineControl".
std::optional<std::string> decodeEcuName(const std::vector<uint8_t>& answer);
// 41 then one or more (PID, 4 bitmap bytes); the PIDs the bitmaps mark, in order. `next`
// becomes the next bitmap PID to ask for when the last bitmap's lowest bit is set, else 0.
std::optional<std::vector<uint8_t>> decodeSupportedPids(const std::vector<uint8_t>& answer,
                                                        uint8_t& next);
// 43 / 47 / 4A, a count and 2 bytes per code; the codes (0 entries dropped).
std::optional<std::vector<uint16_t>> decodeDtcs(const std::vector<uint8_t>& answer);
// "P0301": letter from the top two bits, then four hex digits.
std::string dtcText(uint16_t code);
// The code of "P0301" (letters P, C, B, U; case ignored); nothing when malformed.
std::optional<uint16_t> parseDtc(const std::string& text);

}  // namespace mivo::diag
