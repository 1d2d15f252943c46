// The tool's candump text forms: screen and log lines, and frames given as ID#DATA.
#include <gtest/gtest.h>

#include "CanLog.h"

namespace {

using KorvelMivoSDK::can_message_t;
using namespace mivo::cli;

can_message_t msg(uint8_t port, uint32_t id, uint8_t mode, std::vector<uint8_t> data) {
    can_message_t m;
    m.port = port;
    m.id = id;
    m.mode = mode;
    m.dlc = static_cast<uint8_t>(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        m.data[i] = data[i];
    m.data[7] = data.size() < 8 ? 0xEE : m.data[7];  // bytes beyond dlc must not show
    return m;
}

TEST(CanLog, ScreenAndLogLines) {
    struct Case {
        can_message_t m;
        const char* screen;
        const char* log;
    } cases[] = {
        {msg(0, 0x123, 0, {0xDE, 0xAD, 0xBE, 0xEF}), "  can0  123   [4]  DE AD BE EF",
         "(1700000000.000042) can0 123#DEADBEEF"},
        {msg(1, 0x18FEF100, 1, {1, 2, 3, 4, 5, 6, 7, 8}),
         "  can1  18FEF100   [8]  01 02 03 04 05 06 07 08",
         "(1700000000.000042) can1 18FEF100#0102030405060708"},
        {msg(0, 0x7FF, 0, {}), "  can0  7FF   [0]", "(1700000000.000042) can0 7FF#"},
        {msg(1, 0x1, 0, {0x0A}), "  can1  001   [1]  0A", "(1700000000.000042) can1 001#0A"},
        {msg(0, 0x5, 1, {}), "  can0  00000005   [0]", "(1700000000.000042) can0 00000005#"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(candumpLine(c.m), c.screen);
        EXPECT_EQ(candumpLogLine(1700000000000042, c.m), c.log);
    }
    can_message_t big = msg(0, 0x10, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    big.dlc = 12;  // the box may report more than 8; only the 8 bytes there are shown
    EXPECT_EQ(candumpLine(big), "  can0  010   [8]  01 02 03 04 05 06 07 08");
}

TEST(CanLog, FramesGivenAsText) {
    const auto std11 = parseFrameSpec("123#DEADBEEF");
    ASSERT_TRUE(std11);
    EXPECT_EQ(std11->id, 0x123u);
    EXPECT_EQ(std11->mode, 0);
    EXPECT_EQ(std11->dlc, 4);
    EXPECT_EQ(std11->data[3], 0xEF);

    const auto ext = parseFrameSpec("18feF100#11.22");
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->id, 0x18FEF100u);
    EXPECT_EQ(ext->mode, 1);
    EXPECT_EQ(ext->dlc, 2);

    const auto empty = parseFrameSpec("7FF#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dlc, 0);
    const auto remote = parseFrameSpec("123#R");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->rtr, 1);

    for (const char* bad : {"123", "#00", "800#00", "123#ABC", "123#0011223344556677889", "12G#00",
                            "123456789#00", "123#0 0"})
        EXPECT_FALSE(parseFrameSpec(bad)) << bad;
}

TEST(CanLog, HexNumbers) {
    EXPECT_EQ(parseHexNumber("7DF"), 0x7DFu);
    EXPECT_EQ(parseHexNumber("0x18FEF1"), 0x18FEF1u);
    EXPECT_EQ(parseHexNumber("FFFFFFFF"), 0xFFFFFFFFu);
    for (const char* bad : {"", "0x", "1FFFFFFFF", "12 3", "-1"})
        EXPECT_FALSE(parseHexNumber(bad)) << bad;
}

}  // namespace
