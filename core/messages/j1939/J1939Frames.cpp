#include "J1939Frames.h"

#include "PgnTable.h"
#include "core/messages/can/CanFrames.h"

namespace mivo::j1939 {

static_assert(kRows == kPgnTableRows, "the mirror has one entry per table row");

using KorvelMivoSDK::can_config_t;
using KorvelMivoSDK::can_message_t;
using KorvelMivoSDK::J1939_message_t;

uint32_t identifierOf(const J1939_message_t& m) {
    return (static_cast<uint32_t>(m.p) << 18 | m.pgn) << 8 | m.sa;
}

Frame encodeData(const J1939_message_t& m, int length) {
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
    const int row = rowOfPgn(pgn);
    const uint32_t id = defaultIdOfRow(row);
    Frame f(0x09, length);
    f.put(1, port);
    f.put(2, bankOfId(id));
    f.put(3, 0x01);
    f.put32(4, 0);  // identifier 0: the mask alone selects
    f.put32(8, ~id);
    f.put16(12, static_cast<uint16_t>(row));
    return f;
}

Frame encodeFilterReset(uint8_t port, uint8_t group, int length) {
    Frame f(0x05, length);
    f.put(1, port);
    f.put(2, group);
    f.put(3, 0x01);
    return f;
}

Frame encodeFilterCountRequest(uint8_t port, int length) {
    Frame f(0x08, length);
    f.put(1, port);
    return f;
}

Frame encodeFilterRead(uint8_t port, int index, int length) {
    Frame f(0x07, length);
    f.put(1, port);
    f.put16(3, static_cast<uint16_t>(static_cast<uint32_t>(index) & 0xFFFF));
    return f;
}

J1939_message_t decodeMessage(const Payload& p, uint8_t port) {
    J1939_message_t m;
    m.port = port;
    m.id = p.be32(1);
    m.p = static_cast<uint8_t>((p[1] & 0x1C) >> 2);
    m.dp = p[1] & 0x01;
    m.pf = p[2];
    m.ps = p[3];
    m.sa = p[4];
    m.pgn = p.be24(5);
    m.dlc = p[8] > 8 ? 8 : p[8];
    p.copy(9, m.data);
    return m;
}

FilterCount decodeFilterCount(const Payload& p) {
    FilterCount c;
    c.port = p[1];
    c.count = p.be16(2);
    return c;
}

std::optional<FilterEntry> decodeFilter(const Payload& p) {
    const int row = p.be16(6);
    if (!validRow(row)) return std::nullopt;
    FilterEntry e;
    e.port = p[1];
    e.row = row;
    e.pgn = pgnOfRow(row);
    return e;
}

RemovalPlan planRemoval(const FilterTable& mirror, uint16_t count, uint32_t pgn) {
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
        if (adds >= plan.count) break;
    }
    return plan;
}

FilterAdd decodeFilterAdd(const Payload& p) {
    FilterAdd a;
    a.port = p[1];
    a.bank = p[2];
    a.row = p.be16(12);
    return a;
}

FilterRead decodeFilterRead(const Payload& p) {
    FilterRead r;
    r.port = p[1];
    r.bank = p[2];
    r.index = p.be16(3);
    return r;
}

Frame encodeMessageAnswer(const J1939_message_t& m, int length) {
    Frame f(m.port == 0 ? 0x83 : 0x89, length);
    f.put32(1, m.id);
    f.put(5, static_cast<uint8_t>(m.pgn >> 16));
    f.put16(6, static_cast<uint16_t>(m.pgn));
    f.put(8, m.dlc);
    f.putBytes(9, m.data);
    return f;
}

Frame encodeFilterCountAnswer(uint8_t port, uint16_t count, int length) {
    Frame f(0x88, length);
    f.put(1, port);
    f.put16(2, count);
    return f;
}

Frame encodeFilterAnswer(uint8_t port, int row, int length) {
    Frame f(0xA3, length);
    f.put(1, port);
    f.put16(6, static_cast<uint16_t>(row));
    return f;
}

}  // namespace mivo::j1939
