// The tool's candump text forms: screen and log lines, and frames given as ID#DATA.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "log/CanLog.h"

namespace {

using KorvelMivoSDK::can_message_t;
using namespace mivo::cli;

// The length follows from the data, so pass at most 8 bytes; a test that needs another dlc sets it
// afterwards.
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

// The mode, not the size of the number, decides the width of the identifier: 0x1 as a standard
// frame prints as 001, 0x5 as an extended one as 00000005. The log time is given in microseconds,
// and its fraction is padded to six digits, so 1700000000000042 ends in .000042.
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
        // candump ends a frame without data with the space after the length.
        {msg(0, 0x7FF, 0, {}), "  can0  7FF   [0] ", "(1700000000.000042) can0 7FF#"},
        {msg(1, 0x1, 0, {0x0A}), "  can1  001   [1]  0A", "(1700000000.000042) can1 001#0A"},
        {msg(0, 0x5, 1, {}), "  can0  00000005   [0] ", "(1700000000.000042) can0 00000005#"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(candumpLine(c.m), c.screen);
        EXPECT_EQ(candumpLogLine(1700000000000042, c.m), c.log);
    }
    // The three data bytes are there to show that a remote request prints none of them; just its
    // length survives, as R3 in the log.
    can_message_t remote = msg(0, 0x7FF, 0, {1, 2, 3});
    remote.rtr = 1;
    EXPECT_EQ(candumpLine(remote), "  can0  7FF   [3]  remote request");
    EXPECT_EQ(candumpLogLine(1700000000000042, remote), "(1700000000.000042) can0 7FF#R3");
    // With length 0 the log form drops the digit and ends in a bare R.
    remote.dlc = 0;
    EXPECT_EQ(candumpLogLine(1700000000000042, remote), "(1700000000.000042) can0 7FF#R");
    can_message_t big = msg(0, 0x10, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    big.dlc = 12;  // the box may report more than 8; only the 8 bytes there are shown
    EXPECT_EQ(candumpLine(big), "  can0  010   [8]  01 02 03 04 05 06 07 08");
}

// The screen keeps state between lines, so the order of these calls matters. The extended frame on
// can0 widens the column for can1 too: 123 then gets five more spaces, the difference between
// eight digits and three. The line before it had no such indent.
TEST(CanLog, ScreenIndentsStandardIdentifiersOnceAnExtendedOneWasShown) {
    CandumpScreen screen;
    EXPECT_EQ(screen.line(0, msg(0, 0x123, 0, {1})), "  can0  123   [1]  01");
    EXPECT_EQ(screen.line(0, msg(0, 0x18FEF100, 1, {})), "  can0  18FEF100   [0] ");
    EXPECT_EQ(screen.line(0, msg(1, 0x123, 0, {1})), "  can1       123   [1]  01");
}

// The time zone is set before the first column is made, because the expected date text holds for
// UTC alone and must not depend on the machine's setting.
TEST(CanLog, TimeColumnsAsCandumpShowsThem) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const int64_t t0 = 1700000000123456;  // 2023-11-14 22:13:20.123456 UTC
    struct Case {
        Stamp stamp;
        const char* first;
        const char* second;  // 1.5 s later
    } cases[] = {
        {Stamp::None, "", ""},
        {Stamp::Absolute, " (1700000000.123456)", " (1700000001.623456)"},
        {Stamp::Delta, " (000.000000)", " (001.500000)"},
        {Stamp::Zero, " (000.000000)", " (001.500000)"},
        {Stamp::Date, " (2023-11-14 22:13:20.123456)", " (2023-11-14 22:13:21.623456)"},
    };
    for (const Case& c : cases) {
        // Each case needs a new screen, since the first call to column() sets the reference time
        // that the second is measured from.
        CandumpScreen screen(c.stamp);
        EXPECT_EQ(screen.column(t0), c.first);
        EXPECT_EQ(screen.column(t0 + 1500000), c.second);
    }
    // Two steps would not tell Delta from Zero, as both show 001.500000 for the second frame.
    // After frames at 0, 1.5 and 1.75 s, one at 1.8 s is 0.05 s after the last and 1.8 s after the
    // first.
    CandumpScreen delta(Stamp::Delta), zero(Stamp::Zero);
    for (int64_t at : {t0, t0 + 1500000, t0 + 1750000}) {
        delta.column(at);
        zero.column(at);
    }
    EXPECT_EQ(delta.column(t0 + 1800000), " (000.050000)");  // to the frame before
    EXPECT_EQ(zero.column(t0 + 1800000), " (001.800000)");   // to the first frame
    // line() puts the time column in front itself. The column() call two lines up already moved
    // the reference to this same time, so the difference is zero.
    EXPECT_EQ(delta.line(t0 + 1800000, msg(0, 0x1, 0, {})), " (000.000000)  can0  001   [0] ");
    EXPECT_EQ(stampOf("a"), Stamp::Absolute);
    EXPECT_EQ(stampOf("A"), Stamp::Date);
    EXPECT_FALSE(stampOf("x"));
    // A valid letter followed by another is refused as a whole, not read by its first letter.
    EXPECT_FALSE(stampOf("az"));
}

TEST(CanLog, FramesGivenAsText) {
    // Three digits make a standard identifier, eight an extended one.
    const auto std11 = parseFrameSpec("123#DEADBEEF");
    ASSERT_TRUE(std11);
    EXPECT_EQ(std11->id, 0x123u);
    EXPECT_EQ(std11->mode, 0);
    EXPECT_EQ(std11->dlc, 4);
    EXPECT_EQ(std11->data[3], 0xEF);

    // Hex digits may be in either case, and dots may stand between the data bytes.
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
    EXPECT_EQ(remote->dlc, 0);
    // The digit after R is the length asked for; it sets dlc although no data follows.
    const auto asking = parseFrameSpec("123#R8");
    ASSERT_TRUE(asking);
    EXPECT_EQ(asking->rtr, 1);
    EXPECT_EQ(asking->dlc, 8);

    // The refusals cover a missing separator or identifier, 800 above the three-digit limit, an
    // odd number of data digits, more than 8 bytes, a nine-digit identifier, a space within the
    // data, and a requested length above 8.
    for (const char* bad : {"123", "#00", "800#00", "123#ABC", "123#0011223344556677889", "12G#00",
                            "123456789#00", "123#0 0", "123#R9", "123#RR"})
        EXPECT_FALSE(parseFrameSpec(bad)) << bad;
}

TEST(CanLog, LogFileLines) {
    // The fraction is read by position, not as a plain number: .5 means 500000 microseconds, and
    // of .123456789 the digits after the sixth are cut off, not rounded. The interface name is
    // kept as written, so vcan1 stays vcan1. A single T or R after the frame is accepted and
    // changes nothing in the result.
    struct Case {
        const char* line;
        int64_t micros;
        const char* interface;
        uint32_t id;
        uint8_t mode, rtr, dlc;
        std::vector<uint8_t> data;
    } cases[] = {
        {"(1700000000.123456) can0 123#DEADBEEF",
         1700000000123456,
         "can0",
         0x123,
         0,
         0,
         4,
         {0xDE, 0xAD, 0xBE, 0xEF}},
        {"(0000000001.000001) vcan1 18FEF100#0102030405060708",
         1000001,
         "vcan1",
         0x18FEF100,
         1,
         0,
         8,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"(5.000000) can1 00000005#", 5000000, "can1", 5, 1, 0, 0, {}},
        {"(5.5) can0 7FF#R", 5500000, "can0", 0x7FF, 0, 1, 0, {}},  // short fraction: tenths
        {"(5.123456789) can0 123#R3", 5123456, "can0", 0x123, 0, 1, 3, {}},
        {"\t(1.000000)  can0\t001#0A T\r", 1000000, "can0", 1, 0, 0, 1, {0x0A}},
        {"(1.000000) can0 001#0a R", 1000000, "can0", 1, 0, 0, 1, {0x0A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = parseLogLine(c.line);
        // The lines below dereference the result, so a refused line has to end the test here.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->micros, c.micros);
        EXPECT_EQ(parsed->interface, c.interface);
        EXPECT_EQ(parsed->frame.id, c.id);
        EXPECT_EQ(parsed->frame.mode, c.mode);
        EXPECT_EQ(parsed->frame.rtr, c.rtr);
        EXPECT_EQ(parsed->frame.dlc, c.dlc);
        for (std::size_t i = 0; i < c.data.size(); ++i)
            EXPECT_EQ(parsed->frame.data[i], c.data[i]);
    }
    // A log line is candump's own form; frames typed on the command line are freer than this.
    for (const char* bad :
         {"", "# comment", "can0 123#00", "(1.000000) can0", "(1.000000) can0 12#00",
          "(1.000000) can0 1234#00", "(1.000000) can0 123#00 X", "(1.000000) can0 123#00 T extra",
          "(1.000000) can0 123##100", "(1.000000) can0 123#R9", "1.000000 can0 123#00",
          "(1.) can0 123#00", "(.5) can0 123#00", "(1.0000000000) can0 123#00",
          "(1a.000000) can0 123#00", "(1234567890123.0) can0 123#00", "(1.000000) can0 800#00"})
        EXPECT_FALSE(parseLogLine(bad)) << bad;
}

TEST(CanLog, ErrorReportsAsSocketCanErrorFrames) {
    // Take 0x80000013: the low bits 3 mean warning and passive, bits 4-6 hold error code 1 (stuff
    // error), and the top byte is a receive counter of 128. In the identifier 2000028C, 20000000
    // marks an error frame, 200 says that counters are present, 80 is a bus error, 8 a protocol
    // violation and 4 a controller problem. Data bytes 6 and 7 carry the transmit and receive
    // counters.
    struct Case {
        uint32_t status;
        const char* screen;
        const char* log;
        std::vector<std::string> words;
    } cases[] = {
        {0x00600001,  // the simulated box's error warning: transmit errors at 96
         "  can1  20000204   [8]  00 08 00 00 00 00 60 00   ERRORFRAME",
         "(1700000000.000042) can1 20000204#0008000000006000",
         {"controller-problem{tx-error-warning}", "error-counter-tx-rx{{96}{0}}"}},
        {0x80000013,  // passive (receive side), a stuff error
         "  can1  2000028C   [8]  00 10 04 00 00 00 00 80   ERRORFRAME",
         "(1700000000.000042) can1 2000028C#0010040000000080",
         {"controller-problem{rx-error-passive}",
          "protocol-violation{{bit-stuffing-error}{unspecified}}", "bus-error",
          "error-counter-tx-rx{{0}{128}}"}},
        {0xFFFF0037,  // bus off after an ACK error, both counters at 255
         "  can1  200002E4   [8]  00 30 00 19 00 00 FF FF   ERRORFRAME",
         "(1700000000.000042) can1 200002E4#003000190000FFFF",
         {"controller-problem{rx-error-passive,tx-error-passive}", "no-acknowledgement-on-tx",
          "bus-off", "bus-error", "error-counter-tx-rx{{255}{255}}"}},
        {0x00000070,  // 7: the last error code set by software, no error
         "  can1  20000200   [8]  00 00 00 00 00 00 00 00   ERRORFRAME",
         "(1700000000.000042) can1 20000200#0000000000000000",
         {"error-counter-tx-rx{{0}{0}}"}},
        {0x00000060,  // a CRC error
         "  can1  20000288   [8]  00 00 00 08 00 00 00 00   ERRORFRAME",
         "(1700000000.000042) can1 20000288#0000000800000000",
         {"protocol-violation{{unspecified}{crc-sequence}}", "bus-error",
          "error-counter-tx-rx{{0}{0}}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const ErrorFrame f = errorFrameOf(1, c.status);
        EXPECT_EQ(candumpErrorLine(f), c.screen);
        const std::string log = candumpErrorLogLine(1700000000000042, f);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(errorWords(f), c.words);
        // Read back as the error frame it is, never as a frame to send.
        const auto parsed = parseLogLine(log);
        // Both parts are needed: a line taken as an ordinary frame would also parse, but leave
        // error unset.
        ASSERT_TRUE(parsed && parsed->error);
        EXPECT_EQ(parsed->error->canId, f.canId);
        EXPECT_EQ(parsed->error->data, f.data);
    }
    ErrorFrame shortOne;  // candump puts ERRORFRAME where 8 bytes would end
    shortOne.dlc = 2;
    // The 21 spaces are three for each of the six missing bytes plus the three that precede the
    // word after a full frame.
    EXPECT_EQ(candumpErrorLine(shortOne),
              "  can0  20000000   [2]  00 00" + std::string(21, ' ') + "ERRORFRAME");
    // An error frame cannot be a remote request, and 40000004 lacks the error bit 20000000 while
    // exceeding the 29-bit range.
    EXPECT_FALSE(parseLogLine("(1.000000) can0 20000004#R"));
    EXPECT_FALSE(parseLogLine("(1.000000) can0 40000004#00"));
}

TEST(CanLog, InterfacePorts) {
    // The whole trailing number counts, not its last digit: can10 is no port, although it ends in
    // 0. A bare number without a name before it is refused too.
    struct Case {
        const char* name;
        int port;  // -1: none
    } cases[] = {{"can0", 0},   {"can1", 1}, {"vcan0", 0}, {"slcan1", 1}, {"can2", -1},
                 {"can10", -1}, {"can", -1}, {"0", -1},    {"eth0x", -1}, {"", -1}};
    for (const Case& c : cases) {
        const auto port = portOfInterface(c.name);
        // Port 0 is a valid result, so the optional itself is tested and -1 stands for no port.
        EXPECT_EQ(port ? *port : -1, c.port) << c.name;
    }
}

// The 0x prefix is optional here, but needs digits after it. FFFFFFFF is the largest value taken;
// 1FFFFFFFF is refused rather than cut to 32 bits.
TEST(CanLog, HexNumbers) {
    EXPECT_EQ(parseHexNumber("7DF"), 0x7DFu);
    EXPECT_EQ(parseHexNumber("0x18FEF1"), 0x18FEF1u);
    EXPECT_EQ(parseHexNumber("FFFFFFFF"), 0xFFFFFFFFu);
    for (const char* bad : {"", "0x", "1FFFFFFFF", "12 3", "-1"})
        EXPECT_FALSE(parseHexNumber(bad)) << bad;
}

}  // namespace
