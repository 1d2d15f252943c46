// Per-byte frame finders for the byte stream from the box. They do bounded work per byte and
// never allocate.
#pragma once

#include <cstdint>

#include "Frame.h"
#include "FrameScanner.h"

namespace mivo {

// The rules of both libraries: a frame ends at 0x10 0x03 in frame bytes 19-20 or 25-26.
struct StrictFrameRules {
    static COMPORT_RXSTATE_E verdict(int c, uint8_t byte, const uint8_t* frame) {
        if (c == 0) return byte == kDle ? COMPORT_RX_COLLECT : COMPORT_RX_RESET;
        if (c == 1) return byte == kStx ? COMPORT_RX_COLLECT : COMPORT_RX_RESET;
        // 0x10 0x03 here ends a short frame; a lone 0x03 is a field byte of a long one.
        if (c == kShortFrame - 1) {
            return byte == kEtx && frame[kShortFrame - 2] == kDle ? COMPORT_RX_END
                                                                  : COMPORT_RX_COLLECT;
        }
        if (c == kLongFrame - 1) {
            return (byte == kEtx && frame[kLongFrame - 2] == kDle) ? COMPORT_RX_END
                                                                   : COMPORT_RX_RESET;
        }
        return c < kLongFrame ? COMPORT_RX_COLLECT : COMPORT_RX_RESET;
    }
};

// The receiver of both libraries. Its store is the frame without its first two bytes, so it
// starts with the payload.
class RxStateMachine {
  public:
    // Advances by one byte; returns 21 or 27 when a frame of that length is complete (the
    // payload is then at store()[0 .. 16] or [0 .. 22]), otherwise 0.
    int feed(uint8_t byte) { return scanner_.feed(byte); }
    // The same over up to `n` bytes, stopping after a completed frame; `used` tells how many.
    int feed(const uint8_t* bytes, int n, int& used) { return scanner_.feed(bytes, n, used); }
    // The line went quiet: see FrameScanner::settle().
    int settle() { return scanner_.settle(); }
    bool wantsSettle() const { return scanner_.wantsSettle(); }

    // What the rules make of `byte` as frame byte `c` of the frame being collected.
    COMPORT_RXSTATE_E verdictFor(int c, uint8_t byte) const {
        return StrictFrameRules::verdict(c, byte, scanner_.frame());
    }

    const uint8_t* store() const { return scanner_.frame() + 2; }
    int count() const { return scanner_.count(); }
    // Bytes taken in after the frame just completed that wait to be scanned again.
    int pending() const { return scanner_.pending(); }
    void reset() { scanner_.reset(); }
    // The line is gone: see FrameScanner::abandon().
    void abandon() { scanner_.abandon(); }
    // Counters of what the scanner gave up.
    FrameScanner<StrictFrameRules>& scanner() { return scanner_; }

  private:
    FrameScanner<StrictFrameRules> scanner_;
};

}  // namespace mivo
