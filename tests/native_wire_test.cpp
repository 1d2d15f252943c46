// What the native library puts on the wire where it differs from the class library: fixed
// frame lengths, 27-byte J1708 commands, no frame kept over a close, refused J1939
// filter removal, and whole frames under concurrent callers.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "native_support.h"

namespace {

using namespace mivo::native_test;

// A 27-byte J1708 command: code and fields, 0xFF fill.
Bytes j1708Command(uint8_t code, std::initializer_list<uint8_t> fields = {}) {
    return frame(code, fields, 27, 0xFF);
}

class NativeWire : public OpenHandle {};

// A frame written while no port is open would reach the bus at some later open, long after the
// caller meant it: it is refused instead, and the open sends nothing of it.
TEST(NativeWireBeforeOpen, WritesWithoutAnOpenPortAreRefusedAndNeverSent) {
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(KV_VC_CAN_Write(h, canMessage(0x18FEF100, 0x40)));
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 115200));
    ASSERT_TRUE(KV_VC_DeInit(h));
    EXPECT_FALSE(KV_VC_CAN_Write(h, canMessage(0x18FEF101, 0x41)));
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 115200));
    ASSERT_TRUE(KV_VC_CAN_Write(h, canMessage(0x7AA, 0x42)));
    EXPECT_EQ(peer.receive(21), canFrame(0x7AA, 0x42));
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(50)).empty());
    DisposeKVSDKClass(h);
}

// Frames accepted before a close go out before the port closes, whole and in order; none of
// them is written by the next open.
TEST(NativeWireBeforeOpen, FramesAcceptedBeforeACloseGoOutBeforeItAndNeverLater) {
    constexpr int kFrames = 200;  // within what the pseudo-terminal buffers: no reader race
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    Bytes wire;
    std::thread reader([&] { wire = peer.receive(21u * kFrames, std::chrono::seconds(10)); });
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 115200));
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(KV_VC_CAN_Write(h, canMessage(static_cast<uint32_t>(i), 0x20)));
    ASSERT_TRUE(KV_VC_DeInit(h));
    reader.join();
    ASSERT_EQ(wire.size(), 21u * kFrames);
    for (int i = 0; i < kFrames; ++i) {
        const auto at = wire.begin() + 21L * i;
        ASSERT_EQ(Bytes(at, at + 21), canFrame(static_cast<uint32_t>(i), 0x20)) << "frame " << i;
    }
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 115200));
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(100)).empty());
    DisposeKVSDKClass(h);
}

// A peer that takes nothing: the close gives the queue at most the stall limit and drops what
// is left, and the next open starts with an empty queue.
TEST(NativeWireBeforeOpen, FramesAPeerDoesNotTakeAreDroppedAtTheClose) {
    constexpr int kFrames = 20000;  // more than the pseudo-terminal buffers
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 115200));
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(KV_VC_CAN_Write(h, canMessage(static_cast<uint32_t>(i), 0x20)));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(KV_VC_DeInit(h));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // What the pseudo-terminal took before the close is the kernel's; the library's queue is
    // what must not survive.
    const Bytes taken = peer.receive(21u * kFrames, std::chrono::milliseconds(200));
    EXPECT_LT(taken.size(), 21u * kFrames);
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 115200));
    ASSERT_TRUE(KV_VC_CAN_Write(h, canMessage(0x7AA, 0x42)));
    EXPECT_EQ(peer.receive(21), canFrame(0x7AA, 0x42));
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(50)).empty());
    DisposeKVSDKClass(h);
}

TEST_F(NativeWire, BusModeAcknowledgedChangesNoFrameLength) {
    std::thread box = answerAfter(21, frame(0xA0, {0}));
    EXPECT_TRUE(KV_VC_ModeActive(h, 0, 3));
    box.join();
    EXPECT_EQ(sent, frame(0x11, {0, 3}));

    ASSERT_TRUE(KV_VC_CAN_Write(h, canMessage(0x123, 1)));
    EXPECT_EQ(peer.receive(21), canFrame(0x123, 1));
    ASSERT_TRUE(KV_VC_J1708Filter_Config(h, 1, 0x80));
    EXPECT_EQ(peer.receive(27), j1708Command(0x34, {0x01, 0x80}));
    // Nothing trails either frame: a 27-byte CAN frame would leave six bytes here.
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(50)).empty());
}

TEST_F(NativeWire, J1708CommandsAreAlways27Bytes) {
    J1708_message_t m{};
    m.mid = 0x80;
    m.p = 2;
    m.dlc = 3;
    m.data[0] = 0xA;
    m.data[1] = 0xB;
    m.data[2] = 0xC;
    m.data[3] = 0xD;  // beyond dlc: not sent
    ASSERT_TRUE(KV_VC_J1708_Write(h, m));
    EXPECT_EQ(peer.receive(27), j1708Command(0x31, {0x80, 2, 3, 0xA, 0xB, 0xC}));

    // Returns at once: no acknowledgement is awaited, and none comes.
    ASSERT_TRUE(KV_VC_J1708Filter_Config(h, 3, 0x80));
    EXPECT_EQ(peer.receive(27), j1708Command(0x34));
}

TEST_F(NativeWire, J1708MessageTooLongForAFrameIsRefused) {
    J1708_message_t m{};
    m.dlc = 20;
    EXPECT_FALSE(KV_VC_J1708_Write(h, m));
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(50)).empty());
}

TEST_F(NativeWire, J1708FilterCountTakesTheLastCountOfTheWholeWait) {
    Bytes request;
    std::thread box([&] {
        request = peer.receive(27);
        peer.send(concat({frame(0xA4, {5}), frame(0xA4, {3})}));
    });
    uint8_t count = 0xEE;
    EXPECT_TRUE(KV_VC_J1708_get_filter_count(h, &count));
    box.join();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(request, j1708Command(0x32, {0x00}));
}

TEST_F(NativeWire, J1708FilterCountOfZeroIsStoredAndReportsFalse) {
    std::thread box = answerAfter(27, frame(0xA4, {0}));
    uint8_t count = 0xEE;
    EXPECT_FALSE(KV_VC_J1708_get_filter_count(h, &count));
    box.join();
    EXPECT_EQ(count, 0);
}

TEST_F(NativeWire, J1708FilterReadNamesTheIndex) {
    std::thread box = answerAfter(27, frame(0xA5, {0, 0x8C}));
    EXPECT_EQ(KV_VC_J1708Filter_Get(h, 2), 0x8C);
    box.join();
    EXPECT_EQ(sent, j1708Command(0x33, {0x02}));
}

TEST_F(NativeWire, J1939FilterRemovalIsRefusedAndSendsNothing) {
    MivoSDK_B copy = *h;  // the member is reached through the handle class only
    EXPECT_FALSE(copy.VC_J1939Filter_Config(2, 0, 0xF004));
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(50)).empty());

    // An add still goes out, at 21 bytes, and is acknowledged.
    std::thread box = answerAfter(21, frame(0xA0, {0}));
    EXPECT_TRUE(copy.VC_J1939Filter_Config(1, 0, 0xF004));
    box.join();
    ASSERT_EQ(sent.size(), 21u);
    EXPECT_EQ(sent[2], 0x09);
    EXPECT_EQ(sent[4], 3);  // bank of PGN 0xF004
}

TEST_F(NativeWire, AcknowledgementWithNonZeroStatusFails) {
    std::thread box = answerAfter(21, frame(0xA0, {1}));
    can_config_t cfg{};
    cfg.port = 1;
    cfg.speed = CAN_SPEED_500K;
    EXPECT_FALSE(KV_VC_CAN_Config(h, cfg));
    box.join();
    EXPECT_EQ(sent, frame(0x02, {1, 2, 0}));
}

TEST_F(NativeWire, SilentModeTravelsWithTheSpeed) {
    can_config_t cfg{};
    cfg.port = 1;
    cfg.speed = CAN_SPEED_250K;
    for (const bool silent : {true, false}) {
        std::thread box = answerAfter(21, frame(0xA0, {0}));
        EXPECT_TRUE(KV_VC_CAN_Config_Silent(h, cfg, silent));
        box.join();
        EXPECT_EQ(sent, frame(0x02, {1, 3, static_cast<uint8_t>(silent)})) << silent;
    }
    EXPECT_FALSE(KV_VC_CAN_Config_Silent(nullptr, cfg, true));
}

TEST_F(NativeWire, FramesOfConcurrentCallersStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i)
                KV_VC_CAN_Write(h, canMessage(static_cast<uint32_t>(t << 16 | i), 0x10));
        });
    }
    const Bytes wire = peer.receive(21u * kThreads * kPerThread, std::chrono::seconds(10));
    for (auto& c : callers)
        c.join();
    ASSERT_EQ(wire.size(), 21u * kThreads * kPerThread);
    std::set<uint32_t> ids;
    std::vector<int> nextOf(kThreads, 0);
    for (std::size_t off = 0; off < wire.size(); off += 21) {
        const Bytes f(wire.begin() + static_cast<long>(off),
                      wire.begin() + static_cast<long>(off) + 21);
        const uint32_t id = static_cast<uint32_t>(f[4]) << 24 | f[5] << 16 | f[6] << 8 | f[7];
        ASSERT_EQ(f, canFrame(id, 0x10)) << "frame at byte " << off;
        // Each caller's frames leave in the order it queued them.
        const int t = static_cast<int>(id >> 16);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(static_cast<int>(id & 0xFFFF), nextOf[static_cast<std::size_t>(t)]++);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
