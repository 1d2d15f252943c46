// J1939 diagnostic messages and network management: DM1 (active) and DM2 (previously active)
// trouble codes with their lamp status, the request PGN (0xEA00) and address claims
// (0xEE00) with their NAME fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bus.h"

namespace mivo::diag {

constexpr uint32_t kPgnDm1 = 0xFECA;
constexpr uint32_t kPgnDm2 = 0xFECB;
constexpr uint32_t kPgnRequest = 0xEA00;
constexpr uint32_t kPgnAddressClaim = 0xEE00;
constexpr uint32_t kPgnAcknowledgement = 0xE800;
constexpr uint32_t kPgnVehicleId = 0xFEEC;

// A lamp: 0 off, 1 on, 2 error, 3 not available; flash 0 slow, 1 fast, 2 error, 3 none.
struct Lamp {
    uint8_t status = 3;
    uint8_t flash = 3;
};
struct Lamps {
    Lamp mil, redStop, amberWarning, protect;
};

// How a trouble code's SPN is laid out when its conversion method bit is 1 (the older
// versions; a 0 bit is always version 4): 1 and 2 put the SPN's high 16 bits first (1
// most significant byte first, 2 least), 3 is version 4's layout.
enum class SpnMethod : uint8_t { Version1 = 1, Version2 = 2, Version3 = 3 };

struct Dtc {
    uint32_t spn = 0;         // 19 bits
    uint8_t fmi = 0;          // 5 bits
    uint8_t occurrences = 0;  // 7 bits; 127 = not available
    bool oldMethod = false;   // the conversion method bit was 1
};

struct DmMessage {
    Lamps lamps;
    std::vector<Dtc> dtcs;  // an "SPN 0, FMI 0" entry means no trouble code and is left out
};

// Decodes a DM1 or DM2 of any length (single frame or reassembled): 2 lamp bytes, then 4
// bytes per code; a short tail and 0xFF padding are ignored. Nothing for fewer than 2 bytes.
std::optional<DmMessage> decodeDm(const uint8_t* data, std::size_t length,
                                  SpnMethod older = SpnMethod::Version1);
// One code's 4 bytes.
Dtc decodeDtc(const uint8_t* four, SpnMethod older = SpnMethod::Version1);
// The 4 bytes of a code in version 4 layout (conversion method bit 0).
void encodeDtc(const Dtc& dtc, uint8_t* four);
// A DM1/DM2 data field: lamps and codes, padded with 0xFF to 8 bytes when shorter.
std::vector<uint8_t> encodeDm(const DmMessage& dm);
// "off", "on", "error", "not available".
const char* lampWord(uint8_t status);
// The FMI in words, e.g. 1 "data valid but below normal operating range - most severe".
const char* fmiWords(uint8_t fmi);

// A request (0xEA00) for `pgn` sent from `sa` to `da` (kGlobal: everybody).
J1939Packet requestPacket(uint32_t pgn, uint8_t sa, uint8_t da);
// The PGN a request asks for; nothing for a packet that is not a request.
std::optional<uint32_t> requestedPgn(const J1939Packet& p);

// The 64-bit NAME of an address claim, field by field.
struct J1939Name {
    uint32_t identity = 0;         // 21 bits
    uint16_t manufacturer = 0;     // 11 bits
    uint8_t ecuInstance = 0;       // 3 bits
    uint8_t functionInstance = 0;  // 5 bits
    uint8_t function = 0;
    uint8_t vehicleSystem = 0;          // 7 bits
    uint8_t vehicleSystemInstance = 0;  // 4 bits
    uint8_t industryGroup = 0;          // 3 bits
    bool arbitraryAddress = false;
};
J1939Name decodeName(uint64_t name);
uint64_t encodeName(const J1939Name& n);
// The NAME of an address claim's 8 data bytes (least significant byte first).
uint64_t nameOfBytes(const uint8_t* eight);
// An address claim from `sa` with `name`.
J1939Packet addressClaimPacket(uint8_t sa, uint64_t name);
// A negative acknowledgement (0xE800, control byte 1) of a request for `pgn` from `to`.
J1939Packet nackPacket(uint32_t pgn, uint8_t sa, uint8_t to);
// The industry group in words ("on-highway", "agricultural", ...).
const char* industryWords(uint8_t group);
// The function in words for the common ones ("engine", "transmission", ...), else nullptr.
const char* functionWords(uint8_t function);

// A parameter group's short name and title: "EEC1", "Electronic Engine Controller 1".
struct PgnName {
    uint32_t pgn;  // without a destination
    const char* acronym;
    const char* title;
};
// The name of a common parameter group (engine, vehicle, brakes, transmission, diagnostics,
// transport and network management; the proprietary ranges), or null. A PDU1 PGN is looked up
// without its destination byte.
const PgnName* pgnName(uint32_t pgn);
// Every named group, in ascending PGN order (the proprietary ranges by their first PGN).
const PgnName* pgnNames(std::size_t& count);

}  // namespace mivo::diag
