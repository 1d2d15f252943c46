#include "PgnTable.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace mivo::j1939 {

namespace {

// ---- Source lists -------------------------------------------------------------------------------
// Both tables are built from these at compile time, so the row order and the identifiers cannot
// drift apart.

// A run of consecutive table PGNs, `first` and `last` included; firstRow is the row `first`
// lands on, kept only so the build can check the runs against it.
struct Run {
    int firstRow;
    uint32_t first;
    uint32_t last;
};

// Growing or shrinking a run moves each later row, so the later firstRow values must move too and
// the total must still equal kPgnTableRows. For example, {18, 0x07200, 0x07B00} steps by 0x100
// through 10 PGNs, so the next run has to list row 28.
constexpr Run kRuns[] = {
    {0, 0x00000, 0x00D00},    {14, 0x01B00, 0x01E00},   {18, 0x07200, 0x07B00},
    {28, 0x07D00, 0x0E800},   {136, 0x0EA00, 0x0EF00},  {142, 0x0F000, 0x0F034},
    {195, 0x0F036, 0x0F06E},  {252, 0x0F090, 0x0F096},  {259, 0x0F0A0, 0x0F0A0},
    {260, 0x0F0D0, 0x0F0D3},  {264, 0x0F0E4, 0x0F0ED},  {274, 0x0F0F5, 0x0F10C},
    {298, 0x0FBE9, 0x0FBF1},  {307, 0x0FBF3, 0x0FBFF},  {320, 0x0FC01, 0x0FC19},
    {345, 0x0FC22, 0x0FC27},  {351, 0x0FC29, 0x0FC43},  {378, 0x0FC45, 0x0FC59},
    {399, 0x0FC5D, 0x0FC5E},  {401, 0x0FC8B, 0x0FED6},  {989, 0x0FED8, 0x0FFFF},
    {1285, 0x1ED00, 0x1EF00}, {1288, 0x1F007, 0x1F00C}, {1294, 0x1F010, 0x1F010},
    {1295, 0x1F014, 0x1F014}, {1296, 0x1F016, 0x1F016}, {1297, 0x1F105, 0x1F105},
    {1298, 0x1F10D, 0x1F10D}, {1299, 0x1F112, 0x1F113}, {1301, 0x1F119, 0x1F11A},
    {1303, 0x1F200, 0x1F201}, {1305, 0x1F205, 0x1F205}, {1306, 0x1F208, 0x1F20A},
    {1309, 0x1F20D, 0x1F21A}, {1323, 0x1F503, 0x1F503}, {1324, 0x1F50B, 0x1F50B},
    {1325, 0x1F513, 0x1F513}, {1326, 0x1F608, 0x1F608}, {1327, 0x1F801, 0x1F805},
    {1332, 0x1F809, 0x1F809}, {1333, 0x1F80E, 0x1F810}, {1336, 0x1F814, 0x1F815},
    {1338, 0x1F903, 0x1F905}, {1341, 0x1F90B, 0x1F90B}, {1342, 0x1F915, 0x1F916},
    {1344, 0x1FA02, 0x1FA06}, {1349, 0x1FA09, 0x1FA0B}, {1352, 0x1FA0D, 0x1FA0F},
    {1355, 0x1FA14, 0x1FA14}, {1356, 0x1FB00, 0x1FB12}, {1375, 0x1FC04, 0x1FC06},
    {1378, 0x1FC0C, 0x1FC0D}, {1380, 0x1FC10, 0x1FC1A}, {1391, 0x1FD02, 0x1FD02},
    {1392, 0x1FD06, 0x1FD0C}, {1399, 0x1FD10, 0x1FD14}, {1404, 0x1FE00, 0x1FE00},
    {1405, 0x1FE10, 0x1FE12}, {1408, 0x1FF00, 0x1FFFF},
};

// Every table PGN from `first` to `last` has `priority`; rows no span covers have priority 6.
struct PrioritySpan {
    uint8_t priority;
    uint32_t first;
    uint32_t last;
};

constexpr uint8_t kDefaultPriority = 6;

// Order within the list carries no meaning, because no table PGN may fall in two spans. 0x0FE70
// lies between the spans for 0x0FE6F and 0x0FE71 and in neither, so its priority is the default 6.
constexpr PrioritySpan kPrioritySpans[] = {
    {0, 0x0F02B, 0x0F02B}, {1, 0x0F031, 0x0F032}, {2, 0x0F02C, 0x0F02D}, {2, 0x0F062, 0x0F062},
    {2, 0x0FE6E, 0x0FE6E}, {3, 0x00000, 0x00100}, {3, 0x00400, 0x00400}, {3, 0x00800, 0x00B00},
    {3, 0x00D00, 0x00D00}, {3, 0x01B00, 0x01E00}, {3, 0x09900, 0x09900}, {3, 0x0D100, 0x0D200},
    {3, 0x0F002, 0x0F004}, {3, 0x0F00A, 0x0F00A}, {3, 0x0F00C, 0x0F00D}, {3, 0x0F013, 0x0F019},
    {3, 0x0F01C, 0x0F01C}, {3, 0x0F01E, 0x0F01E}, {3, 0x0F023, 0x0F02A}, {3, 0x0F02F, 0x0F030},
    {3, 0x0F036, 0x0F04D}, {3, 0x0F063, 0x0F06E}, {3, 0x0F090, 0x0F096}, {3, 0x0F0A0, 0x0F0A0},
    {3, 0x0F0D0, 0x0F0D3}, {3, 0x0F0E5, 0x0F0E8}, {3, 0x0F0F9, 0x0F103}, {3, 0x0F105, 0x0F105},
    {3, 0x0F108, 0x0F10C}, {3, 0x0FC51, 0x0FC51}, {3, 0x0FC59, 0x0FC59}, {3, 0x0FC95, 0x0FC95},
    {3, 0x0FCBE, 0x0FCBE}, {3, 0x0FD0A, 0x0FD11}, {3, 0x0FD23, 0x0FD30}, {3, 0x0FD92, 0x0FD93},
    {3, 0x0FDA6, 0x0FDA6}, {3, 0x0FDCC, 0x0FDCC}, {3, 0x0FDD6, 0x0FDDB}, {3, 0x0FDE6, 0x0FE06},
    {3, 0x0FE41, 0x0FE41}, {3, 0x0FE57, 0x0FE57}, {3, 0x0FE5A, 0x0FE5A}, {3, 0x0FE6C, 0x0FE6C},
    {3, 0x0FE71, 0x0FE75}, {4, 0x0F007, 0x0F007}, {4, 0x0F01A, 0x0F01A}, {4, 0x0F033, 0x0F034},
    {4, 0x0F0ED, 0x0F0ED}, {4, 0x0F0F5, 0x0F0F5}, {4, 0x0FC8F, 0x0FC8F}, {4, 0x0FCE3, 0x0FCE3},
    {4, 0x0FCFD, 0x0FCFD}, {4, 0x0FD51, 0x0FD52}, {4, 0x0FDA2, 0x0FDA3}, {4, 0x0FE6F, 0x0FE6F},
    {4, 0x0FE76, 0x0FE76}, {5, 0x0F04E, 0x0F061}, {5, 0x0FC12, 0x0FC13}, {5, 0x0FC15, 0x0FC17},
    {5, 0x0FC32, 0x0FC34}, {5, 0x0FC36, 0x0FC3A}, {5, 0x0FC90, 0x0FC90}, {5, 0x0FC98, 0x0FC98},
    {5, 0x0FC9D, 0x0FC9E}, {5, 0x0FCBF, 0x0FCC0}, {5, 0x0FCEE, 0x0FCEF}, {5, 0x0FCFB, 0x0FCFB},
    {5, 0x0FD00, 0x0FD00}, {5, 0x0FD16, 0x0FD17}, {5, 0x0FD3E, 0x0FD3E}, {5, 0x0FD53, 0x0FD53},
    {5, 0x0FD68, 0x0FD68}, {5, 0x0FD6A, 0x0FD6A}, {5, 0x0FD81, 0x0FD81}, {7, 0x0DC00, 0x0DE00},
    {7, 0x0FBE9, 0x0FBEA}, {7, 0x0FC0C, 0x0FC0D}, {7, 0x0FC22, 0x0FC22}, {7, 0x0FC2F, 0x0FC30},
    {7, 0x0FC52, 0x0FC52}, {7, 0x0FC5E, 0x0FC5E}, {7, 0x0FCA0, 0x0FCB0}, {7, 0x0FCFA, 0x0FCFA},
    {7, 0x0FCFC, 0x0FCFC}, {7, 0x0FCFE, 0x0FCFE}, {7, 0x0FD08, 0x0FD08}, {7, 0x0FD18, 0x0FD19},
    {7, 0x0FD47, 0x0FD47}, {7, 0x0FD69, 0x0FD69}, {7, 0x0FD8A, 0x0FD8A}, {7, 0x0FDA7, 0x0FDA7},
    {7, 0x0FDC9, 0x0FDC9}, {7, 0x0FDD1, 0x0FDD1}, {7, 0x0FDDF, 0x0FDDF}, {7, 0x0FE4D, 0x0FE4D},
    {7, 0x0FE77, 0x0FE8C}, {7, 0x0FE8E, 0x0FE8E}, {7, 0x0FE91, 0x0FE93}, {7, 0x0FE95, 0x0FE95},
    {7, 0x0FE9B, 0x0FE9B}, {7, 0x0FE9F, 0x0FE9F}, {7, 0x0FEA1, 0x0FEA3}, {7, 0x0FEA5, 0x0FEA5},
    {7, 0x0FEA7, 0x0FEAC}, {7, 0x0FEAF, 0x0FEBC}, {7, 0x0FEBE, 0x0FEBE}, {7, 0x0FEC2, 0x0FEC3},
    {7, 0x0FEC5, 0x0FEC5}, {7, 0x0FEC7, 0x0FEC7},
};

// ---- Build --------------------------------------------------------------------------------------

using Table = std::array<uint32_t, kPgnTableRows>;

// The data page bit above PF is masked off, so 0x0EF00 and 0x1EF00 both give 0xEF and step alike.
constexpr uint32_t pfOf(uint32_t pgn) {
    return (pgn >> 8) & 0xFF;
}
constexpr bool isPdu1(uint32_t pgn) {
    return pfOf(pgn) < 0xF0;
}

// A PDU1 PGN's low byte is a destination, not part of the group, so PDU1 groups sit 0x100 apart.
constexpr uint32_t nextPgn(uint32_t pgn) {
    return isPdu1(pgn) ? pgn + 0x100 : pgn + 1;
}

// Uses the same step as buildPgnTable, so the count equals the rows written there. A reversed run
// counts 0.
constexpr int rowsOf(const Run& run) {
    int rows = 0;
    for (uint32_t pgn = run.first; pgn <= run.last; pgn = nextPgn(pgn))
        ++rows;
    return rows;
}

// Index of the first run that is empty, does not land exactly on its last PGN, or does not start
// on its listed row; -1 when all are sound. A run overflowing the table also shows up here.
constexpr int firstBadRun() {
    int row = 0;
    for (std::size_t i = 0; i < std::size(kRuns); ++i) {
        const Run& run = kRuns[i];
        uint32_t pgn = run.first;
        // Stops on or past the last PGN. A PDU1 run ending on 0x00D80 would step from 0x00D00 to
        // 0x00E00 and so fail the comparison below.
        while (pgn < run.last)
            pgn = nextPgn(pgn);
        if (run.first > run.last || pgn != run.last || run.firstRow != row ||
            row + rowsOf(run) > kPgnTableRows)
            return static_cast<int>(i);
        row += rowsOf(run);
    }
    return -1;
}

constexpr int totalRows() {
    int rows = 0;
    for (const Run& run : kRuns)
        rows += rowsOf(run);
    return rows;
}

static_assert(firstBadRun() == -1, "a run of kRuns is malformed or off its listed row");
// firstBadRun only caps the total; a shortfall would leave zeros in the last rows, which this
// rules out.
static_assert(totalRows() == kPgnTableRows, "the runs do not fill the table exactly");

constexpr Table buildPgnTable() {
    Table t{};
    std::size_t row = 0;
    for (const Run& run : kRuns) {
        for (uint32_t pgn = run.first; pgn <= run.last; pgn = nextPgn(pgn))
            t[row++] = pgn;
    }
    return t;
}

constexpr Table kPgns = buildPgnTable();

// Strict order is what the binary search in rowOfPgn relies on, and it excludes duplicates. The
// 17-bit limit keeps the shifted PGN within bits 8-24 of the identifier, clear of the priority.
constexpr bool ascendingAndInRange() {
    for (std::size_t r = 0; r < kPgns.size(); ++r) {
        if (kPgns[r] > 0x1FFFF || (r > 0 && kPgns[r - 1] >= kPgns[r])) return false;
    }
    return true;
}
static_assert(ascendingAndInRange(), "the runs overlap, are out of order or exceed 17 bits");

constexpr bool inTable(uint32_t pgn) {
    for (uint32_t p : kPgns) {
        if (p == pgn) return true;
    }
    return false;
}

// A span ending on a PGN the table lacks is most likely a typo in the list.
constexpr bool spansEndOnTablePgns() {
    // Only the two ends must be table PGNs. Values between them may be absent, as in 0x00000 to
    // 0x00100, which are neighbouring PDU1 groups.
    for (const PrioritySpan& s : kPrioritySpans) {
        if (s.first > s.last || !inTable(s.first) || !inTable(s.last)) return false;
    }
    return true;
}
static_assert(spansEndOnTablePgns(), "a priority span is reversed or ends off the table");

constexpr int spansCovering(uint32_t pgn) {
    int n = 0;
    for (const PrioritySpan& s : kPrioritySpans) {
        if (s.first <= pgn && pgn <= s.last) ++n;
    }
    return n;
}

// Two spans on one PGN would make its priority depend on list order.
constexpr bool spansDisjoint() {
    // Testing table PGNs is enough, since buildIdTable asks for the priority of no others.
    for (uint32_t pgn : kPgns) {
        if (spansCovering(pgn) > 1) return false;
    }
    return true;
}
static_assert(spansDisjoint(), "a PGN is in two priority spans");

constexpr uint8_t priorityOfPgn(uint32_t pgn) {
    for (const PrioritySpan& s : kPrioritySpans) {
        if (s.first <= pgn && pgn <= s.last) return s.priority;
    }
    return kDefaultPriority;
}

// PGN 0x0F004 with priority 3 gives 0x0CF004FE. PDU1 PGN 0x0EA00 with priority 6 first becomes
// 0x0EAFF and then gives 0x18EAFFFE.
constexpr uint32_t defaultIdOf(uint32_t pgn, uint8_t priority) {
    const uint32_t group = isPdu1(pgn) ? (pgn | 0xFF) : pgn;
    return static_cast<uint32_t>(priority) << 26 | group << 8 | 0xFE;
}

constexpr Table buildIdTable() {
    Table t{};
    for (std::size_t r = 0; r < kPgns.size(); ++r)
        t[r] = defaultIdOf(kPgns[r], priorityOfPgn(kPgns[r]));
    return t;
}

}  // namespace

// The header's extern declarations give these two const objects external linkage; without them
// each would be private to this source file.
const Table J1939_pgn_table = kPgns;
const Table J1939_id_table = buildIdTable();

// ---- Lookups ------------------------------------------------------------------------------------

int rowOfPgn(uint32_t pgn) {
    // Finds the first PGN not below the one asked for, so a miss lands on a neighbour: 0x00E00
    // stops at 0x01B00 in row 14 and is then rejected. A PDU1 PGN must come with its low byte
    // zero, because 0x0EAFF is not a table entry while 0x0EA00 is.
    const auto it = std::lower_bound(J1939_pgn_table.begin(), J1939_pgn_table.end(), pgn);
    // The end test has to come first, as the end iterator must not be dereferenced.
    if (it == J1939_pgn_table.end() || *it != pgn) return 0;
    return static_cast<int>(it - J1939_pgn_table.begin());
}

bool inPgnTable(uint32_t pgn) {
    return std::binary_search(J1939_pgn_table.begin(), J1939_pgn_table.end(), pgn);
}

uint32_t pgnOfRow(int row) {
    // The range check precedes the cast, since a negative row would turn into a huge index.
    return validRow(row) ? J1939_pgn_table[static_cast<std::size_t>(row)] : kNoPgn;
}

uint32_t defaultIdOfRow(int row) {
    // 0 cannot be mistaken for a table entry, because each default identifier ends in 0xFE.
    return validRow(row) ? J1939_id_table[static_cast<std::size_t>(row)] : 0;
}

uint8_t priorityOfRow(int row) {
    // The row is checked here as well, because the 0 that defaultIdOfRow returns for a bad row
    // would read as priority 0, which PGN 0x0F02B really has.
    return validRow(row) ? static_cast<uint8_t>((defaultIdOfRow(row) >> 26) & 0x7) : kNoPriority;
}

}  // namespace mivo::j1939
