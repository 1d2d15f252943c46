// The native library's per-byte frame finder. It is looser than RxStateMachine: the byte
// before the closing 0x03 of a 21-byte frame is not looked at, and a 27-byte frame is found
// only so that it can be dropped. Constant work per byte, no allocation.
#pragma once

#include <array>
#include <cstdint>

#include "Frame.h"

namespace mivo {

class RelaxedRxStateMachine {
  public:
    // Advances by one byte; returns 21 or 27 when the byte completes a frame of that length,
    // otherwise 0. After 21 the payload is at payload()[0 .. 16].
    int feed(uint8_t byte) {
        const int c = count_;
        bool accept = false;
        int done = 0;
        if (c == 0) {
            accept = byte == kDle;
        } else if (c == 1) {
            accept = byte == kStx;
        } else if (c == kShortFrame - 1) {
            accept = true;
            if (byte == kEtx) done = kShortFrame;
        } else if (c == kLongFrame - 1) {
            accept = byte == kEtx;
            if (accept) done = kLongFrame;
        } else {
            accept = c < kLongFrame;
        }
        if (!accept) {
            count_ = 0;
            return 0;
        }
        keep_[c] = byte;
        count_ = done ? 0 : c + 1;
        return done;
    }

    // The whole frame as received, from its first byte (0x10).
    const uint8_t* frame() const { return keep_.data(); }
    // Frame bytes 2 onwards: the code and the fields.
    const uint8_t* payload() const { return keep_.data() + 2; }
    int count() const { return count_; }
    void reset() { count_ = 0; }

  private:
    std::array<uint8_t, kLongFrame> keep_{};
    int count_ = 0;
};

}  // namespace mivo
