// Line glitches (a stray byte, a frame cut short by a box reboot, a frame without its closing
// 0x03) must not cost the frames around them: through the receiver byte by byte, and through
// both libraries' receive paths from a pseudo-terminal.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/protocol/RxStateMachine.h"
#include "native_support.h"
#include "support/PtyPeer.h"

namespace {

using mivo::native_test::canAnswer;
using mivo::native_test::eventually;
using mivo::test::Bytes;
using mivo::test::concat;
using mivo::test::frame;
using mivo::test::withByte;

// Frame byte of canAnswer() that carries its marker (the first data byte).
constexpr std::size_t kMarkerAt = 11;
// Closes every stream on the wire, so that a test knows all before it was handled.
constexpr uint8_t kLast = 0xEE;

Bytes cut(const Bytes& f, std::size_t n) {
    return Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
}

struct Glitch {
    const char* name;
    Bytes stream;
    std::vector<uint8_t> markers;  // of the raw CAN answers to be found, in order
};

std::vector<Glitch> glitches() {
    const Bytes a = canAnswer(1), b = canAnswer(2), spoilt = canAnswer(9);
    const Bytes longFrame = frame(0x84, {7, 7, 7}, 27);
    return {
        {"stray 0x10 before a frame", concat({{0x10}, a, b}), {1, 2}},
        {"stray 0x10 0x02 before a frame", concat({{0x10, 0x02}, a, b}), {1, 2}},
        {"frame cut short after 4 bytes", concat({cut(spoilt, 4), a, b}), {1, 2}},
        {"frame cut short after 12 bytes", concat({cut(spoilt, 12), a, b}), {1, 2}},
        {"frame cut short one byte before its end", concat({cut(spoilt, 20), a, b}), {1, 2}},
        {"long frame cut short, the next starts at the byte that breaks it",
         concat({cut(longFrame, 26), a, b}),
         {1, 2}},
        {"21-byte frame without its closing 0x03",
         concat({withByte(spoilt, 20, 0x00), a, b}),
         {1, 2}},
        {"0x10s and a false start", concat({{0x10, 0x00, 0x10, 0x10, 0x02, 0x10}, a, b}), {1, 2}},
        {"frames on both sides of a glitch", concat({a, {0x10}, b}), {1, 2}},
        {"a glitch right before the last frame", concat({a, cut(spoilt, 5), b}), {1, 2}},
    };
}

// The markers found byte by byte; the receivers' run feed, which takes the middle of a frame
// in one piece, must find the same from the whole stream at once.
template <class Receiver>
std::vector<uint8_t> markersFound(const Bytes& stream) {
    Receiver rx;
    std::vector<uint8_t> found;
    const auto take = [&](int done) {
        if (done != mivo::kShortFrame) return;
        const uint8_t* payload = rx.store();
        if (payload[0] == 0x81) found.push_back(payload[kMarkerAt - 2]);
    };
    // The stream ends on a quiet line.
    const auto settle = [&] {
        while (const int done = rx.settle())
            take(done);
    };
    for (uint8_t byte : stream)
        take(rx.feed(byte));
    settle();
    EXPECT_EQ(rx.count(), 0) << "a frame is left half collected";

    const std::vector<uint8_t> byByte = std::move(found);
    found.clear();
    const int n = static_cast<int>(stream.size());
    for (int i = 0, used = 0; i < n; i += used)
        take(rx.feed(stream.data() + i, n - i, used));
    settle();
    EXPECT_EQ(found, byByte) << "the run feed found other frames than the byte feed";
    return byByte;
}

TEST(FrameGlitch, ReceiverLosesNoFrame) {
    for (const Glitch& g : glitches())
        EXPECT_EQ(markersFound<mivo::RxStateMachine>(g.stream), g.markers) << g.name;
}

// Noise that never holds 0x10 0x02 starts no frame, so each frame after it must come through,
// however its 0x10s, 0x02s and 0x03s fall against the frames.
TEST(FrameGlitch, NoiseBetweenFramesCostsNoFrame) {
    std::mt19937 gen(20261224);
    const uint8_t alphabet[] = {0x00, 0x02, 0x03, 0x10, 0x10, 0x55};
    Bytes stream;
    std::vector<uint8_t> sent;
    for (uint8_t marker = 0x20; marker < 0xE0; ++marker) {
        const std::size_t n = gen() % 30;
        for (std::size_t i = 0; i < n; ++i) {
            uint8_t byte = alphabet[gen() % sizeof alphabet];
            if (byte == 0x02 && !stream.empty() && stream.back() == 0x10) byte = 0x00;
            stream.push_back(byte);
        }
        const Bytes f = canAnswer(marker);
        stream.insert(stream.end(), f.begin(), f.end());
        sent.push_back(marker);
    }
    EXPECT_EQ(markersFound<mivo::RxStateMachine>(stream), sent);
}

// Each stream is sent in one write and closed by a last answer; what came before it is then
// all decoded.
TEST(FrameGlitch, ClassLibraryLosesNoFrame) {
    mivo::test::PtyPeer peer;
    KorvelMivoSDK::MivoSDK sdk;
    ASSERT_TRUE(sdk.KV_VC_Init());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    for (const Glitch& g : glitches()) {
        ASSERT_TRUE(peer.send(concat({g.stream, canAnswer(kLast)})));
        std::vector<uint8_t> found;
        ASSERT_TRUE(eventually([&] {
            KorvelMivoSDK::can_message_t m;
            while (sdk.KV_VC_CAN_Read(m))
                found.push_back(m.data[0]);
            return !found.empty() && found.back() == kLast;
        })) << g.name;
        found.pop_back();
        EXPECT_EQ(found, g.markers) << g.name;
    }
}

TEST(FrameGlitch, NativeLibraryLosesNoFrame) {
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
    for (const Glitch& g : glitches()) {
        ASSERT_TRUE(peer.send(concat({g.stream, canAnswer(kLast)})));
        std::vector<uint8_t> found;
        EXPECT_TRUE(eventually([&] {
            can_message_t m{};
            uint32_t dw = 0;
            while (KV_VC_CAN_Read_Count(h) > 0 && KV_VC_CAN_Read(h, &m, &dw))
                found.push_back(m.data[0]);
            return !found.empty() && found.back() == kLast;
        })) << g.name;
        if (!found.empty()) found.pop_back();
        EXPECT_EQ(found, g.markers) << g.name;
    }
    DisposeKVSDKClass(h);
}

}  // namespace
