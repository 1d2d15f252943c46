// The tool's table of the standard OBD-II PIDs: each scaling against worked values, the
// answers it cannot decode, and the table against the library's length table.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "box/Obd2Pids.h"
#include "core/messages/obd2/Obd2Frames.h"

namespace {

using mivo::cli::decodeObd2;
using mivo::cli::findObd2Pid;
using mivo::cli::obd2Pids;

struct Case {
    uint8_t pid;
    std::vector<uint8_t> bytes;
    double value;
    const char* unit;
};

TEST(Obd2Pids, EachScalingGivesTheJ1979Value) {
    const Case cases[] = {
        {0x01, {0x83, 0x07, 0xE5, 0x00}, 3, ""},  // the MIL bit is not a code
        {0x04, {0xFF}, 100, "%"},
        {0x05, {0x7B}, 83, "\u00B0C"},  // realdata holds 123 for this one
        {0x05, {0x00}, -40, "\u00B0C"},
        {0x06, {0x00}, -100, "%"},
        {0x06, {0x80}, 0, "%"},
        {0x0A, {0xFF}, 765, "kPa"},
        {0x0C, {0x1A, 0xF8}, 1726, "rpm"},
        {0x0D, {0xFF}, 255, "km/h"},
        {0x0E, {0x00}, -64, "\u00B0 before TDC"},
        {0x10, {0xFF, 0xFF}, 655.35, "g/s"},
        {0x14, {0xFF, 0x80}, 1.275, "V"},
        {0x1F, {0x01, 0x00}, 256, "s"},
        {0x22, {0xFF, 0xFF}, 5177.265, "kPa"},
        {0x23, {0x00, 0x10}, 160, "kPa"},
        {0x24, {0x80, 0x00, 0x00, 0x00}, 1.0, ""},
        {0x2D, {0xFF}, 99.21875, "%"},
        {0x32, {0x80, 0x00}, -8192, "Pa"},  // signed
        {0x32, {0x7F, 0xFF}, 8191.75, "Pa"},
        {0x3C, {0x00, 0x00}, -40, "\u00B0C"},
        {0x3C, {0xFF, 0xFF}, 6513.5, "\u00B0C"},
        {0x42, {0x30, 0xD4}, 12.5, "V"},
        {0x44, {0xFF, 0xFF}, 1.999969482421875, ""},
        {0x50, {0xFF, 0x00, 0x00, 0x00}, 2550, "g/s"},
        {0x53, {0xFF, 0xFF}, 327.675, "kPa"},
        {0x54, {0xFF, 0xFF}, -1, "Pa"},  // signed
        {0x5D, {0x69, 0x00}, 0, "\u00B0"},
        {0x5D, {0x00, 0x00}, -210, "\u00B0"},
        {0x5E, {0x00, 0x14}, 1, "L/h"},
        {0x61, {0x00}, -125, "%"},
        {0x63, {0xFF, 0xFF}, 65535, "N\u00B7m"},
        {0xA6, {0x00, 0x01, 0x00, 0x01}, 6553.7, "km"},
        {0xA6, {0xFF, 0xFF, 0xFF, 0xFF}, 429496729.5, "km"},  // no 32-bit overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pid " << std::hex << int(c.pid));
        const auto value = decodeObd2(c.pid, c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(value.has_value());
        EXPECT_NEAR(*value, c.value, 1e-9);
        EXPECT_STREQ(findObd2Pid(c.pid)->unit, c.unit);
    }
}

TEST(Obd2Pids, NoValueForBitmapsUnknownPidsOrTooFewBytes) {
    const uint8_t bytes[4] = {0xBE, 0x1F, 0xA8, 0x13};
    EXPECT_FALSE(decodeObd2(0x00, bytes, 4));  // a bitmap has no value
    EXPECT_FALSE(decodeObd2(0x20, bytes, 4));
    EXPECT_FALSE(decodeObd2(0x02, bytes, 4));  // freeze-frame trouble code: not in the table
    EXPECT_FALSE(decodeObd2(0xFF, bytes, 4));
    EXPECT_FALSE(decodeObd2(0x0C, bytes, 1));  // engine speed takes two bytes
    EXPECT_FALSE(decodeObd2(0xA6, bytes, 3));
    EXPECT_FALSE(decodeObd2(0x05, bytes, 0));
    EXPECT_EQ(findObd2Pid(0x02), nullptr);
}

// The lookup searches the table in PID order; an entry out of order or one that needs more
// bytes than the library hands out for its PID would never be shown.
TEST(Obd2Pids, TableIsOrderedAndFitsTheLibrarysLengths) {
    const auto& pids = obd2Pids();
    ASSERT_GE(pids.size(), 50u);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const auto& p = pids[i];
        SCOPED_TRACE(testing::Message() << "pid " << std::hex << int(p.pid));
        if (i > 0) {
            EXPECT_LT(pids[i - 1].pid, p.pid);
        }
        EXPECT_EQ(findObd2Pid(p.pid), &p);
        const bool bitmap = p.pid % 0x20 == 0;
        EXPECT_EQ(mivo::cli::isObd2Bitmap(p.pid), bitmap);
        EXPECT_EQ(p.decode == nullptr, bitmap);
        EXPECT_EQ(p.unit == nullptr, bitmap);
        if (bitmap) continue;
        EXPECT_GE(p.bytes, 1);
        EXPECT_LE(p.bytes, 4);
        if (p.pid < mivo::obd2::Service1_2_PidLen.size()) {
            EXPECT_LE(p.bytes, mivo::obd2::Service1_2_PidLen[p.pid]);
        }
    }
}

}  // namespace
