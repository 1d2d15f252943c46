// The frame envelope shared by commands and answers: 0x10 0x02, a code, the fields, fill
// bytes, 0x10 0x03. There is no length field, checksum or escaping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mivo {

constexpr int kShortFrame = 21;
constexpr int kLongFrame = 27;
constexpr int kShortPayload = kShortFrame - 4;  // 17: code and fields of a 21-byte frame
constexpr int kLongPayload = kLongFrame - 4;    // 23

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;

// A command frame under construction. A frame built with a length other than 21 or 27 is
// invalid and is never sent.
class Frame {
  public:
    Frame() = default;
    Frame(uint8_t code, int length, uint8_t fill = 0x00) { reset(code, length, fill); }

    // Starts over: envelope, code, and every field byte set to `fill`.
    void reset(uint8_t code, int length, uint8_t fill = 0x00) {
        length_ = (length == kShortFrame || length == kLongFrame) ? length : 0;
        if (!length_) return;
        bytes_.fill(fill);
        bytes_[0] = kDle;
        bytes_[1] = kStx;
        bytes_[2] = code;
        bytes_[length_ - 2] = kDle;
        bytes_[length_ - 1] = kEtx;
    }

    bool valid() const { return length_ != 0; }
    int length() const { return length_; }
    const uint8_t* data() const { return bytes_.data(); }
    uint8_t operator[](int pos) const { return bytes_[pos]; }

    // Field writers by payload index k (frame byte k+2), the same coordinates Payload reads
    // with: index 0 is the code, the fields start at 1. Indexes outside 1 .. length-5 are ignored
    // so that the code and the trailer always stay in place.
    void put(int k, uint8_t v) {
        const int pos = k + 2;
        if (pos >= 3 && pos <= length_ - 3) bytes_[pos] = v;
    }
    void put16(int k, uint16_t v) {
        put(k, static_cast<uint8_t>(v >> 8));
        put(k + 1, static_cast<uint8_t>(v));
    }
    void put32(int k, uint32_t v) {
        put16(k, static_cast<uint16_t>(v >> 16));
        put16(k + 2, static_cast<uint16_t>(v));
    }
    template <std::size_t N>
    void putBytes(int k, const std::array<uint8_t, N>& src, std::size_t count = N) {
        for (std::size_t i = 0; i < count && i < N; ++i)
            put(k + static_cast<int>(i), src[i]);
    }

    // The frame's payload (code and fields) as a decoder sees it.
    inline class Payload payload() const;

  private:
    std::array<uint8_t, kLongFrame> bytes_{};
    int length_ = 0;
};

// Read-only view of a received payload (frame bytes 2 .. L-3, code first). Reads past its end
// give 0, so a decoder can never run off a short frame.
class Payload {
  public:
    Payload(const uint8_t* bytes, int length) : bytes_(bytes), length_(bytes ? length : 0) {}

    int length() const { return length_; }
    uint8_t code() const { return at(0); }
    uint8_t at(int k) const { return (k >= 0 && k < length_) ? bytes_[k] : 0; }
    uint8_t operator[](int k) const { return at(k); }
    uint16_t be16(int k) const { return static_cast<uint16_t>(at(k) << 8 | at(k + 1)); }
    uint32_t be24(int k) const {
        return static_cast<uint32_t>(at(k)) << 16 | static_cast<uint32_t>(at(k + 1)) << 8 |
               at(k + 2);
    }
    uint32_t be32(int k) const { return static_cast<uint32_t>(be16(k)) << 16 | be16(k + 2); }
    template <std::size_t N>
    void copy(int k, std::array<uint8_t, N>& dst, std::size_t count = N) const {
        for (std::size_t i = 0; i < count && i < N; ++i)
            dst[i] = at(k + static_cast<int>(i));
    }

  private:
    const uint8_t* bytes_;
    int length_;
};

inline Payload Frame::payload() const {
    return length_ ? Payload(bytes_.data() + 2, length_ - 4) : Payload(nullptr, 0);
}

}  // namespace mivo
