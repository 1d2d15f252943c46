// Byte builders for the engine tests: whole frames as they travel on the wire, answer payloads
// as the dispatch hands them to a decoder, and an engine opened on a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/protocol/Frame.h"
#include "support/PtyPeer.h"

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

// An answer payload: code first, then `rest`, zero filled to `len` bytes.
inline Bytes payload(uint8_t code, const Bytes& rest, int len = 17) {
    Bytes p(static_cast<std::size_t>(len), 0x00);
    p[0] = code;
    for (std::size_t i = 0; i < rest.size() && i + 1 < p.size(); ++i)
        p[1 + i] = rest[i];
    return p;
}

// What a writer put into a frame.
inline Bytes bytesOf(const mivo::Frame& f) {
    return Bytes(f.data(), f.data() + f.length());
}

// An engine whose port is open on a pseudo-terminal: `peer` reads what it writes, and
// answer() hands a payload to the dispatch as the receive path would.
template <class Sdk = KorvelMivoSDK::MivoSDK>
class OpenEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        sdk.KV_VC_Init();
        ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    }
    void answer(const Bytes& p) { sdk.console_Analysize(p.data(), static_cast<int>(p.size())); }

    PtyPeer peer;
    Sdk sdk;
};

// A writer of the engine and the frame it must put on the wire.
struct WriterCase {
    const char* name;
    std::function<bool(KorvelMivoSDK::console&, int)> write;
    uint8_t code;
    Bytes fields;
};

// Runs every writer at both frame lengths and checks the bytes that reach the box.
inline void expectWritersAtBothLengths(KorvelMivoSDK::console& engine, const PtyPeer& peer,
                                       const std::vector<WriterCase>& cases) {
    for (int leng : {21, 27}) {
        for (const auto& c : cases) {
            ASSERT_TRUE(c.write(engine, leng)) << c.name << " at " << leng;
            EXPECT_EQ(peer.receive(static_cast<std::size_t>(leng)), frame(c.code, c.fields, leng))
                << c.name << " at " << leng;
        }
    }
}

}  // namespace mivo::test
