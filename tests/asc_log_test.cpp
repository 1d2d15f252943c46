// Vector ASC logs: the lines the tool writes and what it reads from other writers' logs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "log/AscLog.h"

namespace {

using KorvelMivoSDK::can_message_t;
using namespace mivo::cli;

// Ports count from 0, as in the SDK. The length comes from the size of data, also for a remote
// frame, where the bytes only set the count: four zeros with remote set give dlc 4. data must not
// be longer than m.data, since the copy does not check.
can_message_t msg(uint8_t port, uint32_t id, bool extended, std::vector<uint8_t> data,
                  bool remote = false) {
    can_message_t m;
    m.port = port;
    m.id = id;
    m.mode = extended ? 1 : 0;
    m.rtr = remote ? 1 : 0;
    m.dlc = static_cast<uint8_t>(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        m.data[i] = data[i];
    return m;
}

class Asc : public testing::Test {
  protected:
    // A zone with summer time, so local dates are not UTC by accident.
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    // TZ belongs to the whole process, so it is removed again after each test. tzset makes the C
    // library take up the change.
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

// Times go in as microseconds from the start and come out as seconds: 4520 becomes 0.004520. Port
// 0 is written as channel 1.
TEST_F(Asc, WritesVectorsLines) {
    EXPECT_EQ(ascFrameLine(4520, msg(0, 0x123, false, {0xDE, 0xAD, 0xBE, 0xEF})),
              "   0.004520 1  123             Rx   d 4 DE AD BE EF");
    // Five digits of seconds overrun the padding, and the line grows by one character instead of
    // losing a digit. The x after the id marks a 29-bit one.
    EXPECT_EQ(ascFrameLine(12345678901, msg(1, 0x18FEF100, true, {0, 1, 2, 3, 4, 5, 6, 7})),
              "12345.678901 2  18FEF100x       Rx   d 8 00 01 02 03 04 05 06 07");
    // A remote frame has r in place of d and gives its length with no bytes after it.
    EXPECT_EQ(ascFrameLine(20000, msg(0, 0x7FF, false, {0, 0, 0, 0}, true)),
              "   0.020000 1  7FF             Rx   r 4");
    EXPECT_EQ(ascFrameLine(0, msg(1, 0x7FF, false, {})), "   0.000000 2  7FF             Rx   d 0");
    EXPECT_EQ(ascErrorLine(30000, 1), "   0.030000 2  ErrorFrame");
    // 2023-11-14 22:13:20.123 UTC is 23:13 in Berlin; 2023-07-01 12:00 UTC is 14:00 in summer,
    // and 22:00 UTC the night before is midnight there.
    EXPECT_EQ(ascDate(1700000000123456), "Tue Nov 14 11:13:20.123 pm 2023");
    EXPECT_EQ(ascDate(1688212800000000), "Sat Jul 01 02:00:00.000 pm 2023");
    // On the 12-hour clock midnight is written as 12 am, not 00.
    EXPECT_EQ(ascDate(1688162400000000), "Sat Jul 01 12:00:00.000 am 2023");
}

TEST_F(Asc, ReadsBackWhatItWrites) {
    // The start is a whole number of milliseconds because the date line carries no finer digits.
    // With 123456 at the end, the last 456 microseconds would be lost and the exact time check
    // below would fail.
    const int64_t start = 1700000000123000;
    AscReader reader;
    // The header goes through the same reader as the frames. Its lines come back as Skip, yet the
    // reader keeps the start date from them, and the later times are built on it.
    for (const std::string& line : ascHeader(start)) {
        const auto read = reader.read(line);
        ASSERT_TRUE(read) << line;
        EXPECT_EQ(read->kind, AscReader::Kind::Skip) << line;
    }
    const can_message_t sent[] = {msg(0, 0x123, false, {0xDE, 0xAD}),
                                  msg(1, 0x18FEF100, true, {1, 2, 3, 4, 5, 6, 7, 8}),
                                  msg(0, 0x7FF, false, {0, 0, 0}, true), msg(1, 0, false, {})};
    int64_t offset = 0;
    for (const can_message_t& m : sent) {
        // The step uses all six decimals, so a time rounded to milliseconds would be noticed.
        offset += 1234567;
        const auto read = reader.read(ascFrameLine(offset, m));
        ASSERT_TRUE(read);
        ASSERT_EQ(read->kind, AscReader::Kind::Frame);
        const CanLogLine& l = read->frame;
        EXPECT_EQ(l.micros, start + offset);  // to the microsecond, through the local date
        EXPECT_EQ(l.interface, m.port ? "can1" : "can0");
        EXPECT_EQ(std::make_tuple(l.frame.id, l.frame.mode, l.frame.rtr, l.frame.dlc),
                  std::make_tuple(m.id, m.mode, m.rtr, m.dlc));
        // A remote frame carries no data, so its bytes must read back as all zeros.
        EXPECT_EQ(l.frame.data, m.rtr ? decltype(m.data){} : m.data);
    }
    // An error frame counts as Kind::Frame and is told apart by frame.error being set. Channel 2
    // in the text turns back into port 1.
    const auto error = reader.read(ascErrorLine(offset, 1));
    ASSERT_TRUE(error && error->kind == AscReader::Kind::Frame && error->frame.error);
    EXPECT_EQ(error->frame.error->port, 1);
    EXPECT_EQ(reader.read(ascFooter())->kind, AscReader::Kind::Skip);
}

// Lines as CANoe, CANalyzer and python-can write them.
TEST_F(Asc, ReadsOtherWritersLogs) {
    AscReader reader;
    // A line the reader rejects gives an empty result, shown here as -1 so that it fits in the
    // same table as the kinds. One reader takes all the lines in order, so the date and base lines
    // at the top apply to those after them.
    const auto kindOf = [&](const std::string& line) {
        const auto read = reader.read(line);
        return read ? static_cast<int>(read->kind) : -1;
    };
    // These numbers stand for the enumerators of AscReader::Kind and must be kept in step with
    // their order.
    constexpr int skip = 0, frame = 1, fd = 2, event = 3, bad = -1;
    struct Case {
        const char* line;
        int kind;
    } cases[] = {
        {"date Tue Nov 14 10:13:20.123 PM 2023", skip},  // python-can's capitals
        {"base hex  timestamps absolute", skip},
        {"no internal events logged", skip},
        {"// version 13.0.0", skip},
        {"Begin Triggerblock Tue Nov 14 10:13:20.123 pm 2023", skip},
        {"", skip},
        {"   0.000000 Start of measurement", skip},
        {"   0.015991 1  123             Rx   d 4 DE AD BE EF  Length = 272000 BitCount = 140 "
         "ID = 291",
         frame},
        {"   0.015991 1  123  Tx   d 2 de ad", frame},
        {"   0.100000 CANFD   1 Rx        123                                   1 0 8  8 11 22 "
         "33 44 55 66 77 88",
         fd},
        {"   0.200000 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%", event},
        {"   0.300000 CAN 1 Status:chip status error active", event},
        {"   0.400000 1  ErrorFrame	ECC: 10100010", frame},
        {"   0.5 1  123 Rx d 4 DE AD BE", bad},           // a byte short
        {"   0.5 1  800 Rx d 0", bad},                    // too wide for 11 bits
        {"   0.5 1  123 Rx d 9 1 2 3 4 5 6 7 8 9", bad},  // more than 8 bytes
        {"   0.5 1  123 Rx d 1 1G", bad},
        {"   0.5 0  123 Rx d 0", bad},  // channels count from 1
        {"(1700000000.000000) can0 123#DEADBEEF", bad},
        {"Begin", bad},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kindOf(c.line), c.kind) << c.line;
}

TEST_F(Asc, DecimalNumbersAndRelativeTimes) {
    AscReader reader;
    // This one line sets both the number base and the way times count, for every line read after
    // it.
    ASSERT_TRUE(reader.read("base dec  timestamps relative"));
    // In decimal, 291x is the 29-bit id 0x123, and 222 173 are the bytes 0xDE 0xAD. The id 2047 on
    // the next line is 0x7FF, the highest that fits in 11 bits.
    const auto first = reader.read("   1.000000 2  291x Rx d 2 222 173");
    const auto second = reader.read("   0.250000 1  2047 Rx d 0");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->frame.frame.id, 291u);
    EXPECT_EQ(first->frame.frame.mode, 1);
    EXPECT_EQ(first->frame.frame.data[1], 173);
    EXPECT_EQ(first->frame.interface, "can1");
    EXPECT_EQ(second->frame.frame.id, 0x7FFu);
    EXPECT_EQ(second->frame.micros - first->frame.micros, 250000);  // each after the one before
    // Without a readable date, times count from zero.
    EXPECT_EQ(first->frame.micros, 1000000);
}

// Case does not matter, but the dot does: a file named just asc has no ending.
TEST_F(Asc, KnowsTheEnding) {
    EXPECT_TRUE(isAscPath("trip.asc"));
    EXPECT_TRUE(isAscPath("/tmp/TRIP.ASC"));
    EXPECT_FALSE(isAscPath("trip.log"));
    EXPECT_FALSE(isAscPath("asc"));
}

}  // namespace
