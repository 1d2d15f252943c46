// A record's field layout written once for both directions. A layout is a function template
// that names each field with its payload index; run with a FieldWriter it fills a frame, run
// with a FieldReader it fills the record from a received payload:
//
//     template <typename Io, typename Rec> void versionLayout(Io& io, Rec& v) {
//         io.u8(1, v.main); io.u8(2, v.revision); ...
//     }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Frame.h"

namespace mivo {

class FieldWriter {
  public:
    explicit FieldWriter(Frame& f) : f_(f) {}
    void u8(int k, uint8_t v) { f_.put(k, v); }
    void be16(int k, uint16_t v) { f_.put16(k, v); }
    // The low 24 bits of `v`.
    void be24(int k, uint32_t v) {
        f_.put(k, static_cast<uint8_t>(v >> 16));
        f_.put16(k + 1, static_cast<uint16_t>(v));
    }
    void be32(int k, uint32_t v) { f_.put32(k, v); }
    // `count` elements of `v` from element `from` on.
    template <std::size_t N>
    void bytes(int k, const std::array<uint8_t, N>& v, std::size_t count = N,
               std::size_t from = 0) {
        for (std::size_t i = 0; i < count && from + i < N; ++i)
            f_.put(k + static_cast<int>(i), v[from + i]);
    }
    // A byte the record does not hold: always `v` on the wire, passed over when read.
    void fixed(int k, uint8_t v) { f_.put(k, v); }
    // 0x01 when set; 0x00 (the fill) is left alone when not.
    void flag(int k, bool v) {
        if (v) f_.put(k, 0x01);
    }

  private:
    Frame& f_;
};

class FieldReader {
  public:
    explicit FieldReader(const Payload& p) : p_(p) {}
    void u8(int k, uint8_t& v) const { v = p_[k]; }
    void be16(int k, uint16_t& v) const { v = p_.be16(k); }
    void be24(int k, uint32_t& v) const { v = p_.be24(k); }
    void be32(int k, uint32_t& v) const { v = p_.be32(k); }
    template <std::size_t N>
    void bytes(int k, std::array<uint8_t, N>& v, std::size_t count = N,
               std::size_t from = 0) const {
        for (std::size_t i = 0; i < count && from + i < N; ++i)
            v[from + i] = p_[k + static_cast<int>(i)];
    }
    void fixed(int, uint8_t) const {}
    void flag(int k, bool& v) const { v = p_[k] == 0x01; }

  private:
    const Payload& p_;
};

// The layout of a record that is one byte at payload index K.
template <int K>
struct ByteAt {
    template <typename Io, typename Byte>
    void operator()(Io& io, Byte& v) const {
        io.u8(K, v);
    }
};

// Encodes `record` with `layout` into a frame of `code` and `length`.
template <typename Record, typename Layout>
Frame encodeWith(Layout layout, uint8_t code, const Record& record, int length) {
    Frame f(code, length);
    FieldWriter w(f);
    layout(w, record);
    return f;
}

// Decodes a record with `layout` from `p`.
template <typename Record, typename Layout>
Record decodeWith(Layout layout, const Payload& p) {
    Record r{};
    FieldReader in(p);
    layout(in, r);
    return r;
}

}  // namespace mivo
