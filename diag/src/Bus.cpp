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

J1939Packet packetOfId(uint32_t id, const uint8_t* data, uint8_t dlc) {
    J1939Packet p;
    p.priority = static_cast<uint8_t>((id >> 26) & 0x7);
    const uint32_t pgnField = (id >> 8) & 0x3FFFF;
    if (isPdu1(pgnField)) {
        p.pgn = pgnField & 0x3FF00;
        p.da = static_cast<uint8_t>(pgnField);
    } else {
        p.pgn = pgnField;
        p.da = kGlobal;
    }
    p.sa = static_cast<uint8_t>(id);
    p.dlc = std::min<uint8_t>(dlc, 8);
    if (data) std::memcpy(p.data.data(), data, p.dlc);
    return p;
}

uint32_t idOfPacket(const J1939Packet& p) {
    uint32_t pgn = p.pgn & 0x3FFFF;
    if (isPdu1(pgn)) pgn = (pgn & 0x3FF00) | p.da;
    return static_cast<uint32_t>(p.priority & 0x7) << 26 | pgn << 8 | p.sa;
}

}  // namespace mivo::diag
