// The native library's frame finder, byte by byte: how it differs from the class library's.
#include <gtest/gtest.h>

#include <vector>

#include "core/protocol/RelaxedRxStateMachine.h"
#include "native_support.h"

namespace {

using mivo::native_test::Bytes;
using mivo::native_test::concat;
using mivo::native_test::frame;
using mivo::test::withByte;

// Lengths of the frames the finder reports, in order.
std::vector<int> completions(const Bytes& stream) {
    // A new finder for each stream, so a case that ends in the middle of a frame can't affect the
    // next one.
    mivo::RelaxedRxStateMachine rx;
    std::vector<int> out;
    for (uint8_t b : stream) {
        // feed returns 0 until a byte completes a frame, then that frame's length.
        if (const int len = rx.feed(b)) out.push_back(len);
    }
    return out;
}

// An empty expected list means that the stream must yield no frame.
struct Case {
    const char* name;
    Bytes stream;
    std::vector<int> expected;
};

TEST(RelaxedRxStateMachine, FindsFramesAsTheNativeEngineDoes) {
    const Bytes a = frame(0x81, {1, 2, 3});
    // Positions are counted from 0, so byte 20 is where a 21-byte frame ends and byte 26 where
    // this one does.
    const Bytes longFrame = frame(0x84, {7}, 27);
    const std::vector<Case> cases = {
        {"plain 21-byte frame", a, {21}},
        {"byte before the closing 03 is not checked", withByte(a, 19, 0x55), {21}},
        {"no 03 at byte 20: runs on to 27 bytes", withByte(longFrame, 20, 0x00), {27}},
        {"27-byte frame with 03 at byte 20 ends there", withByte(longFrame, 20, 0x03), {21}},
        {"27-byte frame without 03 at its end is dropped",
         withByte(withByte(longFrame, 20, 0), 26, 0),
         {}},
        {"dropped long frame, then a frame",
         concat({withByte(withByte(longFrame, 20, 0), 26, 0), a}),
         {21}},
        {"noise before a frame", concat({Bytes{0x00, 0x03, 0x02, 0xFF}, a}), {21}},
        {"two frames back to back", concat({a, a}), {21, 21}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(completions(c.stream), c.expected) << c.name;
    }
}

TEST(RelaxedRxStateMachine, KeepsTheWholeFrameAndItsPayload) {
    mivo::RelaxedRxStateMachine rx;
    const Bytes f = frame(0xA1, {1, 2, 3, 4, 5});
    int done = 0;
    // done keeps the last result only, so 21 must come from the final byte.
    for (uint8_t b : f)
        done = rx.feed(b);
    ASSERT_EQ(done, 21);
    EXPECT_EQ(Bytes(rx.frame(), rx.frame() + 21), f);
    // The payload skips two opening bytes and stops before two closing ones: 2 + 17 + 2 = 21.
    EXPECT_EQ(Bytes(rx.payload(), rx.payload() + 17), Bytes(f.begin() + 2, f.begin() + 19));
    // The count is back at 0 while the finished frame can still be read.
    EXPECT_EQ(rx.count(), 0);
}

}  // namespace
