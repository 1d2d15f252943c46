// What the protocol layers see of a bus: CAN frames and J1939 packets in, the same out through
// a small sink, and the time as a number the caller passes in (microseconds on any monotonic
// clock), so that tests drive time by hand and the layers never read a clock or sleep.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace mivo::diag {

// Microseconds on the caller's monotonic clock.
using Micros = int64_t;
// A deadline that never comes.
constexpr Micros kNever = std::numeric_limits<Micros>::max();
constexpr Micros kMs = 1000;

// One classic CAN data frame.
struct CanFrame {
    uint32_t id = 0;
    bool extended = false;
    uint8_t dlc = 0;  // 0..8
    std::array<uint8_t, 8> data{};
};

// Where a layer puts the frames it sends. False when the frame could not be sent; the layer
// then gives up the transfer it belongs to.
class CanSink {
  public:
    virtual ~CanSink() = default;
    virtual bool send(const CanFrame& frame) = 0;
};

constexpr uint8_t kGlobal = 0xFF;  // J1939 destination: everybody
constexpr uint8_t kNullAddress = 0xFE;

// One J1939 packet: at most 8 data bytes. `pgn` never carries the destination: for a PDU1
// PGN (PF below 0xF0) its low byte is 0 and the destination is `da`; for a PDU2 PGN `da` is
// kGlobal.
struct J1939Packet {
    uint8_t priority = 6;
    uint32_t pgn = 0;  // 18 bits
    uint8_t sa = kNullAddress;
    uint8_t da = kGlobal;
    uint8_t dlc = 0;
    std::array<uint8_t, 8> data{};
};

// Whether `pgn` is a PDU1 PGN, whose PS byte is a destination address.
constexpr bool isPdu1(uint32_t pgn) {
    return ((pgn >> 8) & 0xFF) < 0xF0;
}

// A packet of `dlc` bytes (at most 8) from `data`.
J1939Packet makePacket(uint8_t priority, uint32_t pgn, uint8_t sa, uint8_t da, const uint8_t* data,
                       uint8_t dlc);
// The packet of a 29-bit identifier and its data, PGN and destination split as above. Inline:
// it is on the way of every received frame.
inline J1939Packet packetOfId(uint32_t id, const uint8_t* data, uint8_t dlc) {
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
    p.dlc = dlc < 8 ? dlc : 8;
    if (data) std::memcpy(p.data.data(), data, p.dlc);
    return p;
}
// The 29-bit identifier of a packet: priority, PGN (the destination in PS for PDU1), source.
uint32_t idOfPacket(const J1939Packet& p);

// Puts bytes 1 to 7 of `eight` at `to`, writing 8 bytes there (the last one is garbage, so
// `to` needs one byte of room past the 7): one load and one store instead of a copy of 7
// bytes, which the compiler may make a loop.
inline void putSeven(uint8_t* to, const std::array<uint8_t, 8>& eight) {
    uint64_t v;
    std::memcpy(&v, eight.data(), 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v >>= 8;
#else
    v <<= 8;
#endif
    std::memcpy(to, &v, 8);
}

class J1939Sink {
  public:
    virtual ~J1939Sink() = default;
    virtual bool send(const J1939Packet& packet) = 0;
};

}  // namespace mivo::diag
