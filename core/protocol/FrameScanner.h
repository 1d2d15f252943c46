// The per-byte frame search both receivers share. A rule set decides, byte by byte, whether a
// byte continues, ends or breaks the frame being collected; the scanner keeps that frame and,
// when the rules break it, scans its bytes again from the one after its opening 0x10, so that
// a frame starting inside the broken one, or at the byte that broke it, is still found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Frame.h"

namespace mivo {

enum COMPORT_RXSTATE_E : int {
    COMPORT_RX_COLLECT = 3,
    COMPORT_RX_END = 6,
    COMPORT_RX_RESET = 9,
};

// `Rules::verdict(c, byte, frame)` judges `byte` as frame byte `c`, with the frame's bytes
// 0 .. c-1 at frame[0 .. c-1]; bytes 2 .. 19 must always be collected. Never allocates; each
// byte is looked at again at most once for every frame start within one long frame before it,
// so the work per byte stays bounded.
//
// A frame that begins inside the one being collected is a candidate only once the outer one
// has broken: a long frame whose fields happen to hold 0x10 0x02 ... 0x10 0x03 is still taken
// whole. A frame cut short on a quiet line (a box reboot, then a good short frame) would wait
// for bytes that never come; settle() gives it up when the line has gone quiet, so the short
// frame inside it is found then.
template <class Rules>
class FrameScanner {
  public:
    // Advances by one byte; returns 21 or 27 when a frame of that length is complete (its
    // bytes are then at frame()[0 ..]), otherwise 0. At most one frame fits in the bytes a
    // break gives back; what is left of them waits for the next call, which handles it before
    // its own byte. Those few bytes cannot complete a frame on their own, so nothing is late.
    int feed(uint8_t byte) {
        if (size_ == 0) {
            // Nothing waits to be scanned again: the byte goes straight in.
            const int done = step(byte);
            if (done != 0 || size_ == 0) return done;
        } else {
            pushBack(byte);
        }
        while (size_ > 0) {
            const int done = step(popFront());
            if (done != 0) return done;
        }
        return 0;
    }

    // Advances by up to `n` bytes from `bytes`, stopping after the first frame completed; puts
    // the number of bytes taken in `used` (at least 1 when n > 0) and returns what feed() would
    // have for the last of them. Frame bytes 2 .. kShortFrame-2 are taken as one run, so the
    // per-byte rules run for only a few bytes of each frame.
    int feed(const uint8_t* bytes, int n, int& used) {
        if (n <= 0) {
            used = 0;
            return 0;
        }
        if (size_ == 0 && count_ >= 2 && count_ < kRunEnd) {
            const int run = n < kRunEnd - count_ ? n : kRunEnd - count_;
            std::memcpy(keep_.data() + count_, bytes, static_cast<std::size_t>(run));
            count_ += run;
            used = run;
            return 0;
        }
        used = 1;
        return feed(bytes[0]);
    }

    // The line has gone quiet: a frame being collected that holds a whole short frame after its
    // opening byte will not be completed, so it is given up and its bytes scanned again. Returns
    // 21 or 27 for each frame that completes on the way (call again until 0), otherwise 0.
    int settle() {
        for (;;) {
            while (size_ > 0) {
                const int done = step(popFront());
                if (done != 0) return done;
            }
            if (count_ <= kShortFrame || !holdsInnerFrame()) return 0;
            breakFrame();
        }
    }
    // Whether settle() could find something once the line goes quiet.
    bool wantsSettle() const { return size_ > 0 || count_ > kShortFrame; }

    // The frame being collected, or the last one completed, from its first byte.
    const uint8_t* frame() const { return keep_.data(); }
    // Bytes of the current frame accepted so far; 0 while waiting for a frame start.
    int count() const { return count_; }
    // Bytes taken in but waiting to be scanned again: after a frame completes, these came in
    // after its last byte.
    int pending() const { return static_cast<int>(size_); }
    // The line is gone: the frame being collected will never be completed. It counts as given
    // up, with every byte it and the bytes waiting to be scanned again hold, and the scanner
    // starts afresh.
    void abandon() {
        if (count_ >= 2) ++rejectedFrames_;
        rejectedBytes_ += static_cast<std::uint64_t>(count_) + size_;
        reset();
    }
    // Forgets the partial frame and anything waiting to be scanned again.
    void reset() {
        count_ = 0;
        size_ = 0;
    }

    // Bytes that belong to no frame found, and frames begun (0x10 0x02) but given up, since
    // construction or resetCounters().
    std::uint64_t rejectedBytes() const { return rejectedBytes_; }
    std::uint64_t rejectedFrames() const { return rejectedFrames_; }
    void resetCounters() {
        rejectedBytes_ = 0;
        rejectedFrames_ = 0;
    }

  private:
    // Frame bytes from 2 up to here are collected whatever they are (see verdict's contract).
    static constexpr int kRunEnd = kShortFrame - 1;

    // One byte through the rules; the length of the frame it completes, or 0. A broken frame
    // puts its bytes 1 .. c-1 and the breaking byte back in front of anything waiting.
    int step(uint8_t b) {
        const int c = count_;
        switch (Rules::verdict(c, b, keep_.data())) {
            case COMPORT_RX_COLLECT:
                keep_[c] = b;
                count_ = c + 1;
                return 0;
            case COMPORT_RX_END:
                keep_[c] = b;
                count_ = 0;
                return c + 1;
            default:
                // The frame's opening byte, or this byte when no frame was open, is given up;
                // the others are scanned again.
                if (c == 0) {
                    ++rejectedBytes_;
                    return 0;
                }
                pushFront(b);
                breakFrame();
                return 0;
        }
    }

    // Whether a whole short frame lies inside the frame being collected, after its first byte.
    bool holdsInnerFrame() const {
        for (int start = 1; start + kShortFrame <= count_; ++start) {
            const uint8_t* inner = keep_.data() + start;
            if (Rules::verdict(0, inner[0], inner) == COMPORT_RX_COLLECT &&
                Rules::verdict(1, inner[1], inner) == COMPORT_RX_COLLECT &&
                Rules::verdict(kShortFrame - 1, inner[kShortFrame - 1], inner) == COMPORT_RX_END)
                return true;
        }
        return false;
    }

    // Gives up the frame being collected: its opening byte is dropped and the rest scanned again.
    void breakFrame() {
        const int c = count_;
        count_ = 0;
        ++rejectedBytes_;
        if (c >= 2) ++rejectedFrames_;
        for (int k = c - 1; k >= 1; --k)
            pushFront(keep_[k]);
    }

    // Bytes waiting to be scanned again. The frame kept plus the bytes waiting never exceed
    // one long frame and the byte being fed, so this never overflows.
    static constexpr unsigned kRing = 32;
    static_assert(kRing >= kLongFrame + 1, "room for a broken long frame and its breaking byte");

    void pushBack(uint8_t b) {
        ring_[(head_ + size_) % kRing] = b;
        ++size_;
    }
    void pushFront(uint8_t b) {
        head_ = (head_ + kRing - 1) % kRing;
        ring_[head_] = b;
        ++size_;
    }
    uint8_t popFront() {
        const uint8_t b = ring_[head_];
        head_ = (head_ + 1) % kRing;
        --size_;
        return b;
    }

    std::array<uint8_t, kLongFrame> keep_{};
    std::array<uint8_t, kRing> ring_{};
    unsigned head_ = 0;
    unsigned size_ = 0;
    int count_ = 0;
    std::uint64_t rejectedBytes_ = 0;
    std::uint64_t rejectedFrames_ = 0;
};

}  // namespace mivo
