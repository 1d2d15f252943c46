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
    void be32(int k, uint32_t v) { f_.put32(k, v); }
    template <std::size_t N>
    void bytes(int k, const std::array<uint8_t, N>& v) {
        f_.putBytes(k, v);
    }

  private:
    Frame& f_;
};

class FieldReader {
  public:
    explicit FieldReader(const Payload& p) : p_(p) {}
    void u8(int k, uint8_t& v) const { v = p_[k]; }
    void be16(int k, uint16_t& v) const { v = p_.be16(k); }
    void be32(int k, uint32_t& v) const { v = p_.be32(k); }
    template <std::size_t N>
    void bytes(int k, std::array<uint8_t, N>& v) const {
        p_.copy(k, v);
    }

  private:
    const Payload& p_;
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
    Record r;
    FieldReader in(p);
    layout(in, r);
    return r;
}

}  // namespace mivo
