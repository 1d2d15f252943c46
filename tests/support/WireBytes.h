// Frames as bytes on the wire, for the tests of both libraries.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace mivo::test {

using Bytes = std::vector<uint8_t>;

// A whole frame of `length` bytes: envelope, code, `fields` from byte 3, then `fill` up to
// the trailer.
inline Bytes frame(uint8_t code, const Bytes& fields, int length = 21, uint8_t fill = 0x00) {
    Bytes f(static_cast<std::size_t>(length), fill);
    f[0] = 0x10;
    f[1] = 0x02;
    f[2] = code;
    for (std::size_t i = 0; i < fields.size(); ++i)
        f[3 + i] = fields[i];
    f[f.size() - 2] = 0x10;
    f[f.size() - 1] = 0x03;
    return f;
}

// `b` with its byte at `pos` changed to `v`.
inline Bytes withByte(Bytes b, std::size_t pos, uint8_t v) {
    b[pos] = v;
    return b;
}

// The parts one after the other, as one stream.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace mivo::test
