// Frames as bytes on the wire, for the tests of both libraries.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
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

// Raw CAN answers numbered 0 .. n-1 (modulo 256) in their first data byte: identifier 0x123,
// port 0, eight bytes.
inline Bytes numberedCanAnswers(int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) {
        const Bytes f = frame(0x81, {0, 0, 0, 0x01, 0x23, 0, 0, 8, static_cast<uint8_t>(i)});
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// `n` bytes rich in the envelope's own values and in answer codes, but with no raw CAN answer
// code among them, so that the raw CAN answers sent after them are the only ones.
inline Bytes noise(std::size_t n, uint32_t seed = 20261224) {
    std::mt19937 rng(seed);
    const uint8_t alphabet[] = {0x10, 0x02, 0x03, 0x83, 0x84, 0xA0, 0x00, 0xFF};
    Bytes junk(n);
    for (auto& b : junk) {
        b = rng() % 3 ? alphabet[rng() % sizeof alphabet] : static_cast<uint8_t>(rng());
        if (b == 0x81) b = 0x80;
    }
    return junk;
}

}  // namespace mivo::test
