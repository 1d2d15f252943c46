// Per-byte frame finders for the byte stream from the box. They do constant work per byte and
// never allocate.
#pragma once

#include <array>
#include <cstdint>

#include "Frame.h"

namespace mivo {

enum COMPORT_RXSTATE_E : int {
    COMPORT_RX_COLLECT = 3,
    COMPORT_RX_END = 6,
    COMPORT_RX_RESET = 9,
};

// The class library's receiver: a frame ends at 0x10 0x03 in frame bytes 19-20 or 25-26.
// The store keeps the frame without its first two bytes, so it starts with the payload.
class RxStateMachine {
  public:
    // Advances by one byte; returns 21 or 27 when the byte completes a frame of that length
    // (the payload is then at store()[0 .. 16] or [0 .. 22]), otherwise 0.
    int feed(uint8_t byte) {
        const int c = count_;
        COMPORT_RXSTATE_E verdict = verdictFor(c, byte);
        if (verdict == COMPORT_RX_RESET) {
            count_ = 0;
            return 0;
        }
        if (c >= 2) store_[c - 2] = byte;
        count_ = c + 1;
        if (verdict == COMPORT_RX_END) {
            const int len = count_;
            count_ = 0;
            return len;
        }
        return 0;
    }

    COMPORT_RXSTATE_E verdictFor(int c, uint8_t byte) const {
        if (c == 0) return byte == kDle ? COMPORT_RX_COLLECT : COMPORT_RX_RESET;
        if (c == 1) return byte == kStx ? COMPORT_RX_COLLECT : COMPORT_RX_RESET;
        if (c == kShortFrame - 1) {
            if (byte != kEtx) return COMPORT_RX_COLLECT;
            return store_[kShortFrame - 4] == kDle ? COMPORT_RX_END : COMPORT_RX_RESET;
        }
        if (c == kLongFrame - 1) {
            return (byte == kEtx && store_[kLongFrame - 4] == kDle) ? COMPORT_RX_END
                                                                    : COMPORT_RX_RESET;
        }
        return c < kLongFrame ? COMPORT_RX_COLLECT : COMPORT_RX_RESET;
    }

    const uint8_t* store() const { return store_.data(); }
    int count() const { return count_; }
    void reset() { count_ = 0; }

  private:
    std::array<uint8_t, kLongFrame> store_{};
    int count_ = 0;
};

}  // namespace mivo
