// The J1939 parameter group table the host shares with the box: the box names a PGN by its row,
// and a filter for a row is keyed by that row's default identifier. Constant data only.
#pragma once

#include <array>
#include <cstdint>

namespace mivo::j1939 {

constexpr int kPgnTableRows = 1664;
// pgnOfRow for a row outside the table; wider than any PGN, so it never matches one.
constexpr uint32_t kNoPgn = 0xFFFFF;
// priorityOfRow for a row outside the table; no 3-bit priority has this value.
constexpr uint8_t kNoPriority = 0xFF;

// The PGNs, strictly ascending.
extern const std::array<uint32_t, kPgnTableRows> J1939_pgn_table;
// The default 29-bit identifier of the PGN in the same row: priority in bits 26-28, the PGN in
// bits 8-24 (PS forced to 0xFF for a PDU1 PGN, whose PS is a destination) and source 0xFE.
extern const std::array<uint32_t, kPgnTableRows> J1939_id_table;

constexpr bool validRow(int row) {
    return row >= 0 && row < kPgnTableRows;
}

// The row holding `pgn`, or row 0 when the table lacks it; compare pgnOfRow to tell the two
// apart.
int rowOfPgn(uint32_t pgn);
// True when the table holds `pgn`: only such PGNs can be named in a filter command, which names
// a PGN by its row.
bool inPgnTable(uint32_t pgn);
// kNoPgn for an invalid row.
uint32_t pgnOfRow(int row);
// 0 for an invalid row.
uint32_t defaultIdOfRow(int row);
// Bits 26-28 of the row's default identifier; kNoPriority for an invalid row.
uint8_t priorityOfRow(int row);

// The box's filter bank for a default identifier, chosen by its bits 16-31 (priority, DP and
// PF); 13 is the catch-all for any other combination.
constexpr uint8_t bankOfId(uint32_t defaultId) {
    constexpr uint16_t keys[] = {0x18FC, 0x18FD, 0x18FE, 0x0CF0, 0x1CFE, 0x0CFD, 0x1CFC,
                                 0x18F0, 0x14FC, 0x19F2, 0x19FB, 0x18FB, 0x18FF};
    const uint32_t key = defaultId >> 16;
    for (uint8_t bank = 0; bank < sizeof keys / sizeof keys[0]; ++bank) {
        if (keys[bank] == key) return bank;
    }
    return 13;
}

// The priority group the box resets filters by: priority 0 splits on PDU2 (PF >= 0xF0) vs PDU1.
constexpr uint8_t priorityGroupOfId(uint32_t defaultId) {
    const uint32_t priority = (defaultId >> 26) & 0x7;
    const uint32_t pf = (defaultId >> 16) & 0xFF;
    switch (priority) {
        case 0:
            return pf >= 0xF0 ? 7 : 8;
        case 1:
            return 6;
        case 2:
            return 5;
        case 3:
            return 1;
        case 4:
        case 5:
            return 3;
        default:
            return 0;
    }
}

}  // namespace mivo::j1939
