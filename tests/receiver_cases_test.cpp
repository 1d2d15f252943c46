// What each library makes of awkward byte streams from a pseudo-terminal: long frames whose
// fields look like a frame, a lone 0x03 at byte 20, a frame cut short on a quiet line.
#include <gtest/gtest.h>

#include <vector>

#include "support/BothLibraries.h"
#include "support/Eventually.h"
#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace {

using mivo::test::Bytes;
using mivo::test::concat;
using mivo::test::frame;
using mivo::test::J1708Record;
using mivo::test::LibraryFactory;

constexpr uint8_t kLast = 0xEE;

Bytes canAnswer(uint8_t marker) {
    return frame(0x81, {0, 0, 0, 0x07, 0xE8, 0, 0, 8, marker});
}

// A whole J1708 message (27 bytes): MID, priority, dlc and 19 data bytes from frame byte 7.
Bytes j1708Whole(uint8_t mid, uint8_t p, uint8_t dlc, const Bytes& data) {
    Bytes fields = {mid, p, dlc};
    fields.insert(fields.end(), data.begin(), data.end());
    fields.resize(22, 0x00);
    return frame(0x84, fields, 27);
}

Bytes nineteen(uint8_t first) {
    Bytes d(19);
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(first + i);
    return d;
}

struct Case {
    const char* name;
    Bytes stream;
    std::vector<uint8_t> can;        // markers of the raw CAN frames to be found, in order
    std::vector<J1708Record> j1708;  // J1708 messages to be found
    bool quiet;                      // the stream ends on a quiet line, with no frame after it
};

J1708Record record(uint8_t mid, uint8_t p, uint8_t dlc, const Bytes& data) {
    J1708Record r{mid, p, dlc, {}};
    for (std::size_t i = 0; i < data.size() && i < r.data.size(); ++i)
        r.data[i] = data[i];
    return r;
}

std::vector<Case> cases() {
    // A long frame whose fields hold 10 02 81 at frame bytes 4..6 and 10 03 at bytes 23..24.
    Bytes phantomData = nineteen(0x20);
    phantomData[0] = 0x81;
    phantomData[17] = 0x10;
    phantomData[18] = 0x03;
    const Bytes phantom = j1708Whole(0x80, 0x10, 0x02, phantomData);

    Bytes etxData = nineteen(0x40);
    etxData[14] = 0x03;  // frame byte 20, after a byte other than 0x10

    const Bytes full = nineteen(0x60);
    const Bytes spoilt = canAnswer(9);
    const Bytes cutShort(spoilt.begin(), spoilt.begin() + 4);
    return {
        {"a long frame that holds a short one in its fields is taken whole",
         phantom,
         {},
         {record(0x80, 0x10, 0x02, phantomData)},
         false},
        {"a lone 0x03 at byte 20 is data",
         j1708Whole(0x81, 3, 19, etxData),
         {},
         {record(0x81, 3, 19, etxData)},
         false},
        {"a long frame's data bytes 13..18 arrive",
         j1708Whole(0x82, 1, 19, full),
         {},
         {record(0x82, 1, 19, full)},
         false},
        {"short, long and short frames in a row",
         concat({canAnswer(1), j1708Whole(0x83, 2, 19, full), canAnswer(2)}),
         {1, 2},
         {record(0x83, 2, 19, full)},
         false},
        {"a frame cut short, then a whole answer, then silence",
         concat({cutShort, canAnswer(5)}),
         {5},
         {},
         true},
    };
}

class ReceiverCases : public ::testing::TestWithParam<LibraryFactory> {};

TEST_P(ReceiverCases, EveryFrameIsFoundAndNoPhantom) {
    mivo::test::PtyPeer peer;
    auto lib = GetParam()();
    ASSERT_TRUE(lib->open(peer.path()));
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer.send(c.quiet ? c.stream : concat({c.stream, canAnswer(kLast)})));
        std::vector<uint8_t> can;
        std::vector<uint8_t> expectedCan = c.can;
        if (!c.quiet) expectedCan.push_back(kLast);
        ASSERT_TRUE(mivo::test::eventually([&] {
            for (uint8_t m : lib->takeCan())
                can.push_back(m);
            return can.size() >= expectedCan.size();
        }));
        EXPECT_EQ(can, expectedCan);
        const std::vector<J1708Record> got = lib->takeJ1708();
        ASSERT_EQ(got.size(), c.j1708.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].mid, c.j1708[i].mid);
            EXPECT_EQ(got[i].p, c.j1708[i].p);
            EXPECT_EQ(got[i].dlc, c.j1708[i].dlc);
            EXPECT_EQ(got[i].data, c.j1708[i].data);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothLibraries, ReceiverCases,
                         ::testing::ValuesIn(mivo::test::bothLibraries()), mivo::test::libraryName);

}  // namespace
