// J1939 on the wire: messages sent as raw CAN data frames and received already split into
// their fields, the port set-up, and the box's J1939 filters, which name a PGN by its row in
// the parameter group table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "PgnTable.h"
#include "core/protocol/Frame.h"
#include "core/records/records.h"

namespace mivo::j1939 {

constexpr int kRows = kPgnTableRows;
// Mirror entry that holds no PGN; wider than any PGN of the table.
constexpr uint32_t kEmpty = kNoPgn;

// One port's mirror of the filters the box reported, by table row.
using FilterTable = std::array<uint32_t, kRows>;

// ((p << 18 | pgn) << 8 | sa) in 32 bits; nothing is masked, so out-of-range fields spill into
// the bits above their own.
uint32_t identifierOf(const KorvelMivoSDK::J1939_message_t& m);
// Command 0x01 (a raw CAN data frame with an extended identifier). id, dp, pf and ps are not
// read: PS is always the low byte of pgn. An invalid frame for a priority above 7, a dlc above
// 8 or a PGN above 18 bits.
Frame encodeData(const KorvelMivoSDK::J1939_message_t& m, int length);
// The CAN port configuration a J1939 port runs with: 250 kbit/s, not silent.
KorvelMivoSDK::can_config_t portConfig(uint8_t port);

// Priority group of the reset command, from the default identifier of the PGN's row (row 0
// for a PGN the table lacks).
uint8_t priorityGroupOfPgn(uint32_t pgn);
// Command 0x09: bank and complemented default identifier of the PGN's row, then the row.
Frame encodeFilterAdd(uint8_t port, uint32_t pgn, int length);
// Command 0x05 with byte 5 = 0x01: resets the port's filters; `group` goes in byte 4.
Frame encodeFilterReset(uint8_t port, uint8_t group, int length);
// Command 0x08.
Frame encodeFilterCountRequest(uint8_t port, int length);
// Command 0x07 with the low 16 bits of `index` in bytes 5-6 (byte 4, the CAN bank, stays 0).
Frame encodeFilterRead(uint8_t port, int index, int length);

// Answers 0x83 (port 0) and 0x89 (port 1); the port comes from the code, not the payload.
// pgn is the box's value, not derived from the identifier; dlc above 8 is kept as 8.
KorvelMivoSDK::J1939_message_t decodeMessage(const Payload& p, uint8_t port);

struct FilterCount {
    uint8_t port = 0;
    uint16_t count = 0;
};
// Answer 0x88.
FilterCount decodeFilterCount(const Payload& p);

struct FilterEntry {
    uint8_t port = 0;
    int row = 0;
    uint32_t pgn = 0;
};
// Answer 0xA3: the row index in payload bytes 6-7 and its PGN; nothing when the index is
// beyond the table.
std::optional<FilterEntry> decodeFilter(const Payload& p);

// A removal resets the port's filters on the box and adds back the mirrored PGNs other than
// the removed one, in row order, until `count` adds were made (checked after each row, so a
// count of 0 stops after row 0).
struct RemovalPlan {
    uint16_t count = 0;            // the port's count afterwards
    std::vector<uint32_t> readds;  // PGNs to add after the reset, in this order
};
RemovalPlan planRemoval(const FilterTable& mirror, uint16_t count, uint32_t pgn);

// ---- The box's side: commands read back and answers built (used by the simulated box) ------

// Command 0x09 read back: port, bank and the table row in bytes 14-15.
struct FilterAdd {
    uint8_t port = 0;
    uint8_t bank = 0;
    int row = 0;
};
FilterAdd decodeFilterAdd(const Payload& p);
// Command 0x08 read back: the port.
uint8_t decodeFilterCountRequest(const Payload& p);
// Command 0x07 read back: port, byte 4 (a CAN bank; 0 in a J1939 read) and the index in
// bytes 5-6 (0 in a CAN filter read).
struct FilterRead {
    uint8_t port = 0;
    uint8_t bank = 0;
    uint16_t index = 0;
};
FilterRead decodeFilterRead(const Payload& p);
// Answer 0x83 for port 0, 0x89 for any other port: m.id, the 24-bit m.pgn, dlc and data.
Frame encodeMessageAnswer(const KorvelMivoSDK::J1939_message_t& m, int length);
// Answer 0x88.
Frame encodeFilterCountAnswer(uint8_t port, uint16_t count, int length);
// Answer 0xA3: the port and the row index in payload bytes 6-7.
Frame encodeFilterAnswer(uint8_t port, int row, int length);

}  // namespace mivo::j1939
