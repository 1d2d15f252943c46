/*
 * Builds and reads J1939 traffic in two forms: messages leave as extended raw CAN frames through
 * the CAN encoder, but arrive in a layout of their own with the PGN beside the identifier. Filters
 * travel as table rows, so adding one goes from PGN to row to default identifier, from which bank
 * and mask follow, and an answer goes from row back to PGN. Removing one filter means a reset
 * followed by adds, which planRemoval works out from the caller's mirror. The functions keep no
 * state.
 */
#include "J1939Frames.h"

#include "PgnTable.h"
#include "core/messages/can/CanFrames.h"
#include "core/protocol/Layout.h"

namespace mivo::j1939 {

static_assert(kRows == kPgnTableRows, "the mirror has one entry per table row");

using KorvelMivoSDK::can_config_t;
using KorvelMivoSDK::can_message_t;
using KorvelMivoSDK::J1939_message_t;

namespace {

// Answers 0x83 / 0x89: the identifier, the 24-bit PGN, dlc and data.
template <typename Io, typename Message>
void messageLayout(Io& io, Message& m) {
    io.be32(1, m.id);
    io.be24(5, m.pgn);
    io.u8(8, m.dlc);
    io.bytes(9, m.data);
}

// Command 0x08 names the port only.
using PortByte = ByteAt<1>;

template <typename Io, typename Count>
void filterCountLayout(Io& io, Count& c) {
    io.u8(1, c.port);
    io.be16(2, c.count);
}

// Command 0x09: a filter of the CAN kind whose identifier is 0 and whose mask selects, and the
// row of the PGN in the table.
struct FilterAddFields {
    uint8_t port = 0;
    uint8_t bank = 0;
    uint32_t id = 0;
    uint32_t mask = 0;
    uint16_t row = 0;
};
template <typename Io, typename Add>
void filterAddLayout(Io& io, Add& a) {
    io.u8(1, a.port);
    io.u8(2, a.bank);
    // Byte 3 is where a CAN filter has its mode; port, bank, identifier and mask also sit at the
    // CAN filter's positions, and the row follows them.
    io.fixed(3, 0x01);
    io.be32(4, a.id);
    io.be32(8, a.mask);
    io.be16(12, a.row);
}

template <typename Io, typename Read>
void filterReadLayout(Io& io, Read& r) {
    io.u8(1, r.port);
    io.u8(2, r.bank);
    io.be16(3, r.index);
}

// Answer 0xA3: the port and the row.
struct FilterRow {
    uint8_t port = 0;
    uint16_t row = 0;
};
template <typename Io, typename Row>
void filterRowLayout(Io& io, Row& r) {
    io.u8(1, r.port);
    io.be16(6, r.row);
}

}  // namespace

uint32_t identifierOf(const J1939_message_t& m) {
    // Priority lands in bits 26-28, the PGN in bits 8-25 and the source address in the low byte.
    // With p 6, pgn 0xFEF1 and sa 0 the result is 0x18FEF100.
    return (static_cast<uint32_t>(m.p) << 18 | m.pgn) << 8 | m.sa;
}

Frame encodeData(const J1939_message_t& m, int length) {
    // These limits keep the fields from overlapping: the largest values, p 7, pgn 0x3FFFF and sa
    // 0xFF, give 0x1FFFFFFF, exactly the 29 bits that carriable allows for mode 1. The dlc limit
    // is tighter than the raw CAN one of 15.
    if (m.p > 7 || m.dlc > 8 || m.pgn > 0x3FFFF) return Frame();
    can_message_t c;
    c.port = m.port;
    c.id = identifierOf(m);
    c.mode = 1;
    c.rtr = 0;
    c.dlc = m.dlc;
    c.data = m.data;
    return can::encodeRawCan(c, length);
}

can_config_t portConfig(uint8_t port) {
    can_config_t cfg;
    cfg.port = port;
    cfg.speed = KorvelMivoSDK::CAN_SPEED_250K;
    cfg.canSilent = KorvelMivoSDK::CAN_SILENT_OFF;
    return cfg;
}

uint8_t priorityGroupOfPgn(uint32_t pgn) {
    return priorityGroupOfId(defaultIdOfRow(rowOfPgn(pgn)));
}

Frame encodeFilterAdd(uint8_t port, uint32_t pgn, int length) {
    // A PGN the table lacks is encoded as row 0, just as in priorityGroupOfPgn.
    const int row = rowOfPgn(pgn);
    const uint32_t id = defaultIdOfRow(row);
    FilterAddFields a;
    a.port = port;
    a.bank = bankOfId(id);
    // The identifier field stays 0 and the mask alone describes the filter: default identifier
    // 0x18FEF100 gives mask 0xE7010EFF.
    a.mask = ~id;
    a.row = static_cast<uint16_t>(row);
    return encodeWith(filterAddLayout<FieldWriter, const FilterAddFields>, 0x09, a, length);
}

Frame encodeFilterReset(uint8_t port, uint8_t group, int length) {
    can::FilterRemoval r;
    r.port = port;
    r.bank = group;
    // The CAN removal command is reused, with the priority group in the bank's place. With this
    // flag set it clears the port's CAN filters too, not just the J1939 ones.
    r.all = true;
    return can::encodeFilterRemoval(r, length);
}

Frame encodeFilterCountRequest(uint8_t port, int length) {
    return encodeWith(PortByte(), 0x08, port, length);
}

Frame encodeFilterRead(uint8_t port, int index, int length) {
    FilterRead r;
    r.port = port;
    // Wraps instead of refusing: 65536 reads row 0 and -1 reads row 65535.
    r.index = static_cast<uint16_t>(static_cast<uint32_t>(index) & 0xFFFF);
    return encodeWith(filterReadLayout<FieldWriter, const FilterRead>, 0x07, r, length);
}

J1939_message_t decodeMessage(const Payload& p, uint8_t port) {
    J1939_message_t m = decodeWith<J1939_message_t>(messageLayout<FieldReader, J1939_message_t>, p);
    m.port = port;
    // The identifier's fields as the box sent them.
    const auto top = static_cast<uint8_t>(m.id >> 24);
    // For identifier 0x18FEF100 the top byte 0x18 gives priority 6 and dp 0, and the rest gives pf
    // 0xFE, ps 0xF1 and sa 0. Bit 1 of the top byte, between priority and dp, goes into no field
    // but remains in m.id.
    m.p = static_cast<uint8_t>((top & 0x1C) >> 2);
    m.dp = top & 0x01;
    m.pf = static_cast<uint8_t>(m.id >> 16);
    m.ps = static_cast<uint8_t>(m.id >> 8);
    m.sa = static_cast<uint8_t>(m.id);
    if (m.dlc > 8) m.dlc = 8;
    return m;
}

FilterCount decodeFilterCount(const Payload& p) {
    return decodeWith<FilterCount>(filterCountLayout<FieldReader, FilterCount>, p);
}

std::optional<FilterEntry> decodeFilter(const Payload& p) {
    const FilterRow r = decodeWith<FilterRow>(filterRowLayout<FieldReader, FilterRow>, p);
    // The row comes from the wire and must be checked before pgnOfRow looks it up.
    if (!validRow(r.row)) return std::nullopt;
    FilterEntry e;
    e.port = r.port;
    e.row = r.row;
    e.pgn = pgnOfRow(r.row);
    return e;
}

RemovalPlan planRemoval(const FilterTable& mirror, uint16_t count, uint32_t pgn) {
    // Example: rows 0, 2 and 3 hold A, B and C, row 1 is empty and count is 3. Removing B sets
    // count to 2 and re-adds A, then C. A PGN the mirror lacks leaves the count alone, and the
    // existing filters are re-added.
    RemovalPlan plan;
    plan.count = count;
    int removedRow = -1;
    // 0xFFFFF marks an empty mirror row, not a filter: every empty row would match it, so
    // removing it removes nothing and the count stays as it is.
    if (pgn != kEmpty) {
        for (int r = 0; r < kRows; ++r) {
            if (mirror[static_cast<std::size_t>(r)] == pgn) {
                removedRow = r;
                --plan.count;  // unsigned: 0 wraps to 65535
                // Only the first matching row is dropped; a later row with the same PGN would be
                // re-added.
                break;
            }
        }
    }
    std::size_t adds = 0;
    for (int r = 0; r < kRows; ++r) {
        const uint32_t entry = mirror[static_cast<std::size_t>(r)];
        if (r != removedRow && entry != kEmpty) {
            plan.readds.push_back(entry);
            ++adds;
        }
        // The count limits the re-adds, so mirror entries beyond it are left out of the plan.
        if (adds >= plan.count) break;
    }
    return plan;
}

FilterAdd decodeFilterAdd(const Payload& p) {
    const FilterAddFields f =
        decodeWith<FilterAddFields>(filterAddLayout<FieldReader, FilterAddFields>, p);
    FilterAdd a;
    a.port = f.port;
    a.bank = f.bank;
    // The row is passed on unchecked, so test it with validRow before using it as a table index.
    // Identifier and mask are read but not returned, since the row already names the filter.
    a.row = f.row;
    return a;
}

uint8_t decodeFilterCountRequest(const Payload& p) {
    return decodeWith<uint8_t>(PortByte(), p);
}

FilterRead decodeFilterRead(const Payload& p) {
    return decodeWith<FilterRead>(filterReadLayout<FieldReader, FilterRead>, p);
}

Frame encodeMessageAnswer(const J1939_message_t& m, int length) {
    // Any port other than 0 is sent as 0x89 and the payload has no port field, so port 2 cannot be
    // told from port 1 afterwards. The identifier and PGN are written independently; the caller
    // has to keep them consistent.
    return encodeWith(messageLayout<FieldWriter, const J1939_message_t>, m.port == 0 ? 0x83 : 0x89,
                      m, length);
}

Frame encodeFilterCountAnswer(uint8_t port, uint16_t count, int length) {
    FilterCount c;
    c.port = port;
    c.count = count;
    return encodeWith(filterCountLayout<FieldWriter, const FilterCount>, 0x88, c, length);
}

Frame encodeFilterAnswer(uint8_t port, int row, int length) {
    FilterRow r;
    r.port = port;
    // Only the low 16 bits of the row fit, so 65536 would be sent as row 0.
    r.row = static_cast<uint16_t>(row);
    return encodeWith(filterRowLayout<FieldWriter, const FilterRow>, 0xA3, r, length);
}

}  // namespace mivo::j1939
