// Shared pieces of the native library's tests: answer frames, a bounded wait, and a handle
// opened on a pseudo-terminal that stands in for the box.
#pragma once

#include <gtest/gtest.h>

#include <MivoSDK_New/MivoSDK_New.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace mivo::native_test {

using mivo::test::Bytes;

using mivo::test::concat;
using mivo::test::frame;

using mivo::test::eventually;

inline can_message_t canMessage(uint32_t id, uint8_t first = 0) {
    can_message_t m{};
    m.port = 1;
    m.id = id;
    m.mode = 1;
    m.dlc = 8;
    for (int i = 0; i < 8; ++i)
        m.data[i] = static_cast<uint8_t>(first + i);
    return m;
}

// The raw CAN frame the library sends for canMessage(id, first).
inline Bytes canFrame(uint32_t id, uint8_t first = 0) {
    return frame(0x01, {1, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 8, first,
                        static_cast<uint8_t>(first + 1), static_cast<uint8_t>(first + 2),
                        static_cast<uint8_t>(first + 3), static_cast<uint8_t>(first + 4),
                        static_cast<uint8_t>(first + 5), static_cast<uint8_t>(first + 6),
                        static_cast<uint8_t>(first + 7)});
}

// A raw CAN answer; sent after frames whose effect is "nothing", it shows that they were
// processed, since payloads are decoded in order.
inline Bytes canAnswer(uint8_t first) {
    return frame(0x81, {0, 0, 0, 0x07, 0xE8, 0, 0, 8, first});
}

// A handle opened on a fresh pseudo-terminal.
class OpenHandle : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(peer.path().empty());
        h = CreateKVSDKClass();
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
    }
    void TearDown() override { DisposeKVSDKClass(h); }

    // Sends answers and waits until the raw CAN answer sent after them has been decoded.
    void sendAndSettle(const Bytes& bytes) {
        const int before = KV_VC_CAN_Read_Count(h);
        ASSERT_TRUE(peer.send(concat({bytes, canAnswer(0xEE)})));
        ASSERT_TRUE(eventually([&] { return KV_VC_CAN_Read_Count(h) > before; }));
        can_message_t last{};
        uint32_t dw = 0;
        const int n = KV_VC_CAN_Read_Count(h);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(KV_VC_CAN_Read(h, &last, &dw));
        ASSERT_EQ(last.data[0], 0xEE);
    }

    // Answers `reply` once the library has sent `request_len` bytes, on a thread of its own, so
    // that a waiting call sees the answer arrive during its wait.
    std::thread answerAfter(std::size_t request_len, Bytes reply) {
        return std::thread([this, request_len, reply = std::move(reply)] {
            sent = peer.receive(request_len);
            peer.send(reply);
        });
    }

    mivo::test::PtyPeer peer;
    MivoSDK_B* h = nullptr;
    Bytes sent;
};

}  // namespace mivo::native_test
