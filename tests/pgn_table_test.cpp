// The J1939 parameter group table: its rows and default identifiers, the row lookups, and the
// filter bank and priority group of an identifier.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/messages/j1939/PgnTable.h"

namespace {

namespace j1939 = mivo::j1939;
using Bytes = std::vector<uint8_t>;

// Puts the most significant byte first, so 0x0C00FFFE becomes {0x0C, 0x00, 0xFF, 0xFE}, the byte
// form in which SampleRows lists its identifiers.
Bytes bigEndian(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// ---- Table contents -----------------------------------------------------------------------------

TEST(PgnTable, HoldsStrictlyAscendingSeventeenBitPgns) {
    // The two tables run in parallel: one row number selects a PGN and its default identifier, so
    // their sizes must stay equal. Rows added or removed also change the literal 1664 and the row
    // numbers in the tests below.
    ASSERT_EQ(j1939::J1939_pgn_table.size(), 1664u);
    ASSERT_EQ(j1939::J1939_id_table.size(), 1664u);
    for (std::size_t r = 0; r < j1939::J1939_pgn_table.size(); ++r) {
        EXPECT_LE(j1939::J1939_pgn_table[r], 0x1FFFFu) << r;
        // Strictly less also rules out duplicates, so a PGN has at most one row and a lookup has
        // one possible answer.
        if (r > 0) {
            EXPECT_LT(j1939::J1939_pgn_table[r - 1], j1939::J1939_pgn_table[r]) << r;
        }
    }
}

// Whatever the priority, the identifier's other fields follow from the PGN alone.
TEST(PgnTable, DefaultIdsCarryTheirRowsPgnFromSourceFE) {
    for (std::size_t r = 0; r < j1939::J1939_pgn_table.size(); ++r) {
        const uint32_t pgn = j1939::J1939_pgn_table[r];
        const uint32_t id = j1939::J1939_id_table[r];
        // Bits 8 to 15 of the PGN are the PDU format. Below 0xF0 the low byte of the PGN field
        // carries a destination, which the default identifiers set to the global address 0xFF: PGN
        // 0x0EA00 appears as 0x0EAFF, while 0x0F004 stays as it is.
        const bool pdu1 = ((pgn >> 8) & 0xFF) < 0xF0;
        EXPECT_EQ(id & 0xFF, 0xFEu) << r;
        // A CAN extended identifier has 29 bits, so the top three must be clear.
        EXPECT_EQ(id >> 29, 0u) << r;
        // The mask keeps identifier bits 8 to 24. Bit 25 and the priority in bits 26 to 28 take no
        // part in this comparison.
        EXPECT_EQ((id >> 8) & 0x1FFFF, pdu1 ? (pgn | 0xFF) : pgn) << r;
    }
}

TEST(PgnTable, RowCountsPerPriority) {
    std::array<int, 8> counts{};
    for (int r = 0; r < 1664; ++r) {
        const uint8_t p = j1939::priorityOfRow(r);
        // Stops the test before a priority outside the array is used as an index.
        ASSERT_LT(p, 8) << r;
        ++counts[p];
    }
    // Indexed by priority. The eight counts add up to 1664, so a row that changes priority moves
    // two of them.
    const std::array<int, 8> expected = {1, 2, 4, 187, 15, 50, 1304, 101};
    EXPECT_EQ(counts, expected);
}

TEST(PgnTable, RowCountsPerBank) {
    std::array<int, 14> counts{};
    for (const uint32_t id : j1939::J1939_id_table) {
        const uint8_t bank = j1939::bankOfId(id);
        ASSERT_LT(bank, 14) << std::hex << id;
        ++counts[bank];
    }
    // Indexed by bank. The last entry counts the default identifiers that match no bank key and
    // fall to bank 13.
    const std::array<int, 14> expected = {142, 176, 177, 84, 59, 58,  27,
                                          27,  22,  20,  19, 20, 256, 577};
    EXPECT_EQ(counts, expected);
}

TEST(PgnTable, SampleRows) {
    struct Case {
        int row;
        uint32_t pgn;
        int priority;  // -1: not checked
        Bytes id;      // empty: not checked
    };
    // Row 1285 shows the fields together: 0x19EDFFFE has priority 6 in bits 26 to 28, data page 1
    // in bit 24, format 0xED and the global destination 0xFF.
    const Case cases[] = {
        {0, 0x00000, 3, {0x0C, 0x00, 0xFF, 0xFE}},
        {136, 0x0EA00, 6, {0x18, 0xEA, 0xFF, 0xFE}},
        {142, 0x0F000, -1, {0x18, 0xF0, 0x00, 0xFE}},
        {146, 0x0F004, 3, {0x0C, 0xF0, 0x04, 0xFE}},
        {194, 0x0F034, 4, {0x10, 0xF0, 0x34, 0xFE}},
        {195, 0x0F036, -1, {}},
        {298, 0x0FBE9, 7, {0x1C, 0xFB, 0xE9, 0xFE}},
        {1014, 0x0FEF1, -1, {0x18, 0xFE, 0xF1, 0xFE}},
        {1285, 0x1ED00, -1, {0x19, 0xED, 0xFF, 0xFE}},
        {1663, 0x1FFFF, -1, {}},
    };
    for (const auto& c : cases) {
        // Must hold before the row is cast and used as a direct table index below.
        ASSERT_TRUE(j1939::validRow(c.row)) << c.row;
        EXPECT_EQ(j1939::pgnOfRow(c.row), c.pgn) << c.row;
        EXPECT_EQ(j1939::J1939_pgn_table[static_cast<std::size_t>(c.row)], c.pgn) << c.row;
        if (c.priority >= 0) {
            EXPECT_EQ(j1939::priorityOfRow(c.row), c.priority) << c.row;
        }
        if (!c.id.empty()) {
            EXPECT_EQ(bigEndian(j1939::defaultIdOfRow(c.row)), c.id) << c.row;
            EXPECT_EQ(j1939::J1939_id_table[static_cast<std::size_t>(c.row)],
                      j1939::defaultIdOfRow(c.row))
                << c.row;
        }
    }
}

// ---- Row lookups --------------------------------------------------------------------------------

int firstMatchingRow(uint32_t pgn) {
    for (std::size_t r = 0; r < j1939::J1939_pgn_table.size(); ++r) {
        if (j1939::J1939_pgn_table[r] == pgn) return static_cast<int>(r);
    }
    // Zero is also the row of PGN 0, so this result alone does not tell a missing PGN from a found
    // one. It mirrors the fallback of rowOfPgn, which the comparison test relies on.
    return 0;
}

TEST(PgnTableLookup, RowOfPgnFindsTheRowOrFallsBackToZero) {
    struct Case {
        uint32_t pgn;
        int row;
    };
    // The match is exact: 0x1ED00 is row 1285, but 0x1ED01 gives 0 although it differs only in the
    // destination byte.
    const Case cases[] = {
        {0x0FC00, 0}, {0xF004, 146}, {0xFEF1, 1014},  {0x00000, 0},    {0x1FFFF, 1663},
        {0x20000, 0}, {0x0FED7, 0},  {0xFFFFFFFF, 0}, {0x1ED00, 1285}, {0x1ED01, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(j1939::rowOfPgn(c.pgn), c.row) << std::hex << c.pgn;
}

// Every table PGN and the values either side of it, present or not, against a plain scan.
TEST(PgnTableLookup, RowOfPgnAgreesWithALinearScan) {
    for (const uint32_t pgn : j1939::J1939_pgn_table) {
        // For PGN 0 the lower neighbour wraps to 0xFFFFFFFF, and for 0x1FFFF the upper one is
        // 0x20000, so both ends of the range are probed as well.
        for (const uint32_t probe : {pgn - 1, pgn, pgn + 1}) {
            EXPECT_EQ(j1939::rowOfPgn(probe), firstMatchingRow(probe)) << std::hex << probe;
        }
    }
}

TEST(PgnTableLookup, InvalidRowsReadNothing) {
    for (const int row : {-1, 1664, 65535}) {
        EXPECT_FALSE(j1939::validRow(row)) << row;
        EXPECT_EQ(j1939::pgnOfRow(row), j1939::kNoPgn) << row;
        // No real row has the identifier 0, because the default identifiers end in source address
        // 0xFE.
        EXPECT_EQ(j1939::defaultIdOfRow(row), 0u) << row;
        EXPECT_EQ(j1939::priorityOfRow(row), j1939::kNoPriority) << row;
    }
    EXPECT_TRUE(j1939::validRow(0));
    EXPECT_TRUE(j1939::validRow(1663));
}

// ---- Bank and priority group of an identifier ---------------------------------------------------

TEST(PgnTableIdentifier, BankIsChosenByBitsSixteenToThirtyOne) {
    struct Case {
        uint32_t id;
        uint8_t bank;
    };
    // The low 16 bits play no part: 0x18FD12FE is bank 1 because of 0x18FD. A key includes the
    // priority, so format 0xFC is bank 0 at priority 6, bank 6 at priority 7 and bank 8 at
    // priority 5.
    const Case cases[] = {
        {0x18FC0000, 0},
        {0x18FD12FE, 1},
        {0x18FEF1FE, 2},
        {0x0CF004FE, 3},
        {0x1CFE00FE, 4},
        {0x0CFDFFFF, 5},
        {0x1CFC0000, 6},
        {0x18F000FE, 7},
        {0x14FC00FE, 8},
        {0x19F200FE, 9},
        {0x19FB00FE, 10},
        {0x18FB00FE, 11},
        {0x18FF00FE, 12},
        // Near misses of a key: another DP, PF or priority, or bit 25 or 29 set.
        {0x19FC00FE, 13},
        {0x18FA00FE, 13},
        {0x10FC00FE, 13},
        {0x1AFC00FE, 13},
        {0x38FC00FE, 13},
        {0x0C00FFFE, 13},
        {0x00000000, 13},
    };
    for (const auto& c : cases)
        EXPECT_EQ(j1939::bankOfId(c.id), c.bank) << std::hex << c.id;
    // Table rows and banks meet here: row 146 defaults to 0x0CF004FE, whose upper half 0x0CF0
    // selects bank 3. Row 0 gives 0x0C00, which is no key.
    EXPECT_EQ(j1939::bankOfId(j1939::defaultIdOfRow(146)), 3);
    EXPECT_EQ(j1939::bankOfId(j1939::defaultIdOfRow(j1939::rowOfPgn(0xFEF1))), 2);
    EXPECT_EQ(j1939::bankOfId(j1939::defaultIdOfRow(0)), 13);
}

TEST(PgnTableIdentifier, PriorityGroupFollowsPriorityAndForZeroThePduFormat) {
    struct Case {
        uint32_t id;
        uint8_t group;
    };
    // Priority is bits 26 to 28, so 0x18EAFFFE has priority 6. Priorities 7 and 6 share group 0, 3
    // gives 1, 4 and 5 share 3, 2 gives 5 and 1 gives 6. At priority 0 a PDU format of 0xF0 or
    // more gives 7, a lower one 8. Groups 2 and 4 do not occur in these cases.
    const Case cases[] = {
        {0x1CFE00FE, 0}, {0x18EAFFFE, 0}, {0x0CF004FE, 1}, {0x0C00FFFE, 1},
        {0x10F034FE, 3}, {0x14FC00FE, 3}, {0x08F02CFE, 5}, {0x04F031FE, 6},
        {0x00F02BFE, 7}, {0x00F000FE, 7}, {0x00EFFFFE, 8}, {0x0000FFFE, 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(j1939::priorityGroupOfId(c.id), c.group) << std::hex << c.id;
    EXPECT_EQ(j1939::priorityGroupOfId(j1939::defaultIdOfRow(0)), 1);
    EXPECT_EQ(j1939::priorityGroupOfId(j1939::defaultIdOfRow(j1939::rowOfPgn(0xFEF1))), 0);
}

}  // namespace
