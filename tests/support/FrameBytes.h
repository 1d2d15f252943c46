// Byte builders for the class library's engine tests: answer payloads as the dispatch hands
// them to a decoder, a written frame's bytes, and an engine opened on a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/protocol/Frame.h"
#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace mivo::test {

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
