// The native library's per-byte frame finder. It is looser than RxStateMachine: the byte
// before the closing 0x03 of a 21-byte frame is not looked at, and a 27-byte frame is found
// only so that it can be dropped. Bounded work per byte, no allocation.
#pragma once

#include <cstdint>

#include "Frame.h"
#include "FrameScanner.h"

namespace mivo {

struct RelaxedFrameRules {
    static COMPORT_RXSTATE_E verdict(int c, uint8_t byte, const uint8_t*) {
        if (c == 0) return byte == kDle ? COMPORT_RX_COLLECT : COMPORT_RX_RESET;
        if (c == 1) return byte == kStx ? COMPORT_RX_COLLECT : COMPORT_RX_RESET;
        if (c == kShortFrame - 1) return byte == kEtx ? COMPORT_RX_END : COMPORT_RX_COLLECT;
        if (c == kLongFrame - 1) return byte == kEtx ? COMPORT_RX_END : COMPORT_RX_RESET;
        return c < kLongFrame ? COMPORT_RX_COLLECT : COMPORT_RX_RESET;
    }
};

class RelaxedRxStateMachine {
  public:
    // Advances by one byte; returns 21 or 27 when a frame of that length is complete,
    // otherwise 0. After 21 the payload is at payload()[0 .. 16].
    int feed(uint8_t byte) { return scanner_.feed(byte); }
    // The same over up to `n` bytes, stopping after a completed frame; `used` tells how many.
    int feed(const uint8_t* bytes, int n, int& used) { return scanner_.feed(bytes, n, used); }

    // The whole frame as received, from its first byte (0x10).
    const uint8_t* frame() const { return scanner_.frame(); }
    // Frame bytes 2 onwards: the code and the fields.
    const uint8_t* payload() const { return scanner_.frame() + 2; }
    int count() const { return scanner_.count(); }
    void reset() { scanner_.reset(); }
    // Counters of what the scanner gave up.
    FrameScanner<RelaxedFrameRules>& scanner() { return scanner_; }

  private:
    FrameScanner<RelaxedFrameRules> scanner_;
};

}  // namespace mivo
