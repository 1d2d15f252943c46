/*
 * Builds J1939 packets, capping the data at eight bytes, and packs their fields into 29-bit
 * identifiers.
 */
#include "MivoDiag/Bus.h"

#include <algorithm>
#include <cstring>

namespace mivo::diag {

J1939Packet makePacket(uint8_t priority, uint32_t pgn, uint8_t sa, uint8_t da, const uint8_t* data,
                       uint8_t dlc) {
    J1939Packet p;
    p.priority = priority;
    p.pgn = pgn;
    p.sa = sa;
    p.da = da;
    p.dlc = std::min<uint8_t>(dlc, 8);
    std::memcpy(p.data.data(), data, p.dlc);
    return p;
}

// For a PDU1 group the destination replaces the PGN's low byte: priority 6, PGN 0xEA00, da 0xFF,
// sa 0xF9 give 0x18EAFFF9.
uint32_t idOfPacket(const J1939Packet& p) {
    uint32_t pgn = p.pgn & 0x3FFFF;
    if (isPdu1(pgn)) pgn = (pgn & 0x3FF00) | p.da;
    return static_cast<uint32_t>(p.priority & 0x7) << 26 | pgn << 8 | p.sa;
}

}  // namespace mivo::diag
