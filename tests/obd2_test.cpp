// OBD-II: the PID length table, request frames, answer decoding, both value conversions, the
// table bounds, and the engine's queue and event.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/messages/obd2/Obd2Frames.h"
#include "support/FrameBytes.h"
#include "support/PtyPeer.h"

namespace {

using namespace KorvelMivoSDK;
namespace obd2 = mivo::obd2;
using mivo::obd2::Conversion;
using mivo::test::Bytes;
using mivo::test::bytesOf;
using mivo::test::frame;
using mivo::test::payload;

// An 0x82 answer payload (code first, 17 bytes) with payload bytes 1 .. 16 as given.
Bytes answerPayload(const Bytes& fields) {
    // Bytes not given stay 0. The bound i + 1 < 17 ignores anything after the sixteenth field, so
    // a long list can't write past the payload.
    Bytes p(17, 0x00);
    p[0] = 0x82;
    for (std::size_t i = 0; i < fields.size() && i + 1 < p.size(); ++i)
        p[1 + i] = fields[i];
    return p;
}

// An 0x82 answer of the given fields; data bytes fill payload 9 .. 16.
Bytes answerFields(uint8_t port, uint32_t id24, uint8_t service, uint8_t pid, uint8_t mode,
                   uint8_t boxLen, const Bytes& data) {
    // The id travels as three bytes, highest first: 0xDAF110 becomes DA F1 10. Bits above the
    // lower 24 are lost here, so a test must not expect them back from the wire.
    Bytes f{port,
            static_cast<uint8_t>(id24 >> 16),
            static_cast<uint8_t>(id24 >> 8),
            static_cast<uint8_t>(id24),
            service,
            pid,
            mode,
            boxLen};
    // Pads short data with zeros and cuts long data at eight bytes. With the eight fields before
    // it, the result has 16 bytes, exactly the room answerPayload has after the code.
    for (std::size_t i = 0; i < 8; ++i)
        f.push_back(i < data.size() ? data[i] : 0x00);
    return f;
}

// Hands the vector's real size to the decoder, so a vector shorter than 17 bytes exercises its
// handling of missing bytes.
OBD2_message_t decode(const Bytes& payload, Conversion conv = Conversion::Classic) {
    return obd2::decodeAnswer(mivo::Payload(payload.data(), static_cast<int>(payload.size())),
                              conv);
}

// Sets just the four fields that encodeRequest reads. The noisy record further down shows that the
// others have no effect on the frame.
OBD2_message_t request(uint8_t port, uint8_t mode, uint8_t service, uint8_t pid) {
    OBD2_message_t m;
    m.port = port;
    m.mode = mode;
    m.service = service;
    m.pid = pid;
    return m;
}

// Copying the bytes with memcpy is the well-defined way to see a float's bits. Comparing bits is
// stricter than ==, which treats 0.0f and -0.0f as equal.
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// ---- Table ------------------------------------------------------------------------------------

TEST(Obd2Table, HasNinetyFiveEntriesWithTheSupportedPidsAtZero) {
    // Checked at compile time. With 95 entries the last valid index is 0x5E, the edge that the
    // bounds tests below rely on.
    static_assert(obd2::Service1_2_PidLen.size() == 95);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x00], 0);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x20], 0);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x40], 0);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x01], 4);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x0C], 2);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x0D], 1);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x10], 2);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x2F], 1);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x42], 2);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x4F], 4);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x50], 4);
    EXPECT_EQ(obd2::Service1_2_PidLen[0x5E], 2);
    // Row sums of the length table, so that a shifted entry shows.
    const int rowSums[] = {21, 26, 42, 46, 26, 27};
    // Five full rows of 16 make 80 entries, so the sixth has 15. It must stop at end(), because b
    // + 16 would lie one past it.
    for (int row = 0; row < 6; ++row) {
        const auto b = obd2::Service1_2_PidLen.begin() + row * 16;
        const auto e = row == 5 ? obd2::Service1_2_PidLen.end() : b + 16;
        // The int starting value 0 makes accumulate add in int, so a sum can't wrap at the width
        // of a table entry.
        EXPECT_EQ(std::accumulate(b, e, 0), rowSums[row]) << "row " << row;
    }
}

// ---- Request frames ---------------------------------------------------------------------------

TEST(Obd2Frames, RequestsAreByteExactAtBothLengths) {
    // Id is the address handed over beside the record; it is not the id field inside m.
    struct Case {
        uint32_t Id;
        OBD2_message_t m;
        int length;
        Bytes expected;
    };
    OBD2_message_t noisy = request(1, 1, 0x02, 0x05);
    noisy.id = 0xFFFFFFFF;  // none of these is read
    noisy.dlc = 7;
    noisy.data = {9, 9, 9, 9, 9, 9, 9, 9};
    noisy.realdata = 42.0f;
    // Mode 1 puts the low 16 bits of Id behind 18 DB, so 0x33F1 becomes 18 DB 33 F1. The other
    // modes here put them behind two zero bytes, so 0x7DF becomes 00 00 07 DF. After the mode and
    // a zero come 08, the number of data bytes, and 02, which counts the service and PID that
    // follow.
    const Case cases[] = {
        // A 29-bit functional request to 18 DB 33 F1.
        {0x33F1, request(0, 1, 1, 0x0C), 21, {0x10, 0x02, 0x01, 0x00, 0x18, 0xDB, 0x33,
                                              0xF1, 0x01, 0x00, 0x08, 0x02, 0x01, 0x0C,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x03}},
        // An 11-bit request to 0x7DF.
        {0x7DF, request(0, 0, 1, 0x0D), 21,
         frame(0x01, {0x00, 0x00, 0x00, 0x07, 0xDF, 0x00, 0x00, 0x08, 0x02, 0x01, 0x0D})},
        // Upper bits of Id are dropped; the record's other fields are not used.
        {0xABCD18DA, noisy, 21,
         frame(0x01, {0x01, 0x18, 0xDB, 0x18, 0xDA, 0x01, 0x00, 0x08, 0x02, 0x02, 0x05})},
        // Any mode other than 1 gives an 11-bit layout but travels unchanged.
        {0x7E0, request(1, 2, 9, 0x02), 21,
         frame(0x01, {0x01, 0x00, 0x00, 0x07, 0xE0, 0x02, 0x00, 0x08, 0x02, 0x09, 0x02})},
        {0x33F1, request(0, 1, 1, 0x0C), 27,
         frame(0x01, {0x00, 0x18, 0xDB, 0x33, 0xF1, 0x01, 0x00, 0x08, 0x02, 0x01, 0x0C}, 27)},
        {0x7DF, request(1, 0, 3, 0x00), 27,
         frame(0x01, {0x01, 0x00, 0x00, 0x07, 0xDF, 0x00, 0x00, 0x08, 0x02, 0x03, 0x00}, 27)},
    };
    for (const auto& c : cases) {
        const mivo::Frame f = obd2::encodeRequest(c.Id, c.m, c.length);
        // Stops here if encoding failed, before the bytes of an invalid frame are compared.
        ASSERT_TRUE(f.valid());
        EXPECT_EQ(bytesOf(f), c.expected) << std::hex << c.Id << " at " << std::dec << c.length;
    }
    // A length of 20 gives an invalid frame instead of a shortened one.
    EXPECT_FALSE(obd2::encodeRequest(0x7DF, request(0, 0, 1, 0x0D), 20).valid());
}

// ---- Answer decoding --------------------------------------------------------------------------

TEST(Obd2Decode, SpecExamples) {
    // 00 00 07 E8 01 0C 00 02 1A F8: dlc from the table (2), not the box's 2 -> same; 1726.
    {
        // The data bytes 1A F8 are 6904, and PID 0x0C divides by 4, which gives 1726.
        const auto m =
            decode(answerPayload({0x00, 0x00, 0x07, 0xE8, 0x01, 0x0C, 0x00, 0x02, 0x1A, 0xF8}));
        EXPECT_EQ(m.port, 0);
        EXPECT_EQ(m.id, 0x7E8u);
        EXPECT_EQ(m.service, 1);
        EXPECT_EQ(m.pid, 0x0C);
        EXPECT_EQ(m.mode, 0);
        EXPECT_EQ(m.dlc, 2);
        EXPECT_EQ(m.data, (std::array<uint8_t, 8>{0x1A, 0xF8, 0, 0, 0, 0, 0, 0}));
        EXPECT_FLOAT_EQ(m.realdata, 1726.0f);
    }
    // The box's length byte is ignored for services 1 and 2.
    {
        // The box's 7 contradicts the table's 2 on purpose. Had the 7 been used, the value would
        // be read from the wrong bytes.
        const auto m = decode(answerPayload(answerFields(1, 0x7E8, 1, 0x0C, 0, 7, {0x1A, 0xF8})));
        EXPECT_EQ(m.port, 1);
        EXPECT_EQ(m.dlc, 2);
        EXPECT_EQ(m.realdata, 1726.0f);
    }
    // 29-bit: DA F1 10 with mode 1 gives 18 DA F1 10; any non-zero mode counts.
    for (uint8_t mode : {1, 2, 0xFF}) {
        // The wire carries three id bytes only; the decoder puts 0x18 in front when the mode is
        // non-zero, and stores the mode as it came.
        const auto m = decode(answerPayload(answerFields(0, 0xDAF110, 1, 0x0D, mode, 0, {0x32})));
        EXPECT_EQ(m.id, 0x18DAF110u) << int(mode);
        EXPECT_EQ(m.mode, mode);
        EXPECT_EQ(m.realdata, 50.0f);
    }
    // PID 0x05 at 0x7B is 123 (no offset).
    EXPECT_EQ(decode(answerPayload(answerFields(0, 0x7E8, 1, 0x05, 0, 1, {0x7B}))).realdata,
              123.0f);
    // Service 1, PID 0x20: dlc 0, realdata 0.
    {
        const auto m =
            decode(answerPayload(answerFields(0, 0x7E8, 1, 0x20, 0, 4, {0xBE, 0x1F, 0xA8, 0x13})));
        EXPECT_EQ(m.dlc, 0);
        EXPECT_EQ(m.realdata, 0.0f);
        EXPECT_EQ(m.data[0], 0xBE);  // data bytes are kept anyway
    }
    // Service 3 takes the box's length, 12 stored as 8.
    EXPECT_EQ(decode(answerPayload(answerFields(0, 0x7E8, 3, 0x01, 0, 12, {}))).dlc, 8);
    // A box length of 8 or less is kept as it is.
    EXPECT_EQ(decode(answerPayload(answerFields(0, 0x7E8, 3, 0x01, 0, 3, {}))).dlc, 3);
    // pid 0: no conversion.
    EXPECT_EQ(decode(answerPayload(answerFields(0, 0x7E8, 1, 0x00, 0, 4, {1, 2, 3, 4}))).realdata,
              0.0f);
    // pid 0x5F and above with a service above 2: no conversion.
    EXPECT_EQ(decode(answerPayload(answerFields(0, 0x7E8, 3, 0x5F, 0, 2, {1, 2}))).realdata, 0.0f);
}

// The first dlc bytes are read as one big-endian number that keeps 32 bits, so with more than four
// bytes the leading ones drop out. PIDs 0x01 and 0x0D are used because their values pass through
// unscaled.
TEST(Obd2Decode, ValueIsBigEndianOverTheFirstDlcBytes) {
    // Four bytes (PID 0x01, service 1).
    EXPECT_EQ(decode(answerPayload(answerFields(0, 0x7E8, 1, 0x01, 0, 0, {0x00, 0x07, 0xE5, 0x00})))
                  .realdata,
              static_cast<float>(0x0007E500));
    // Service 4, PID 0x0D, three bytes: A B C.
    EXPECT_EQ(decode(answerPayload(answerFields(0, 0x7E8, 4, 0x0D, 0, 3, {0x01, 0x02, 0x03, 0xFF})))
                  .realdata,
              static_cast<float>(0x010203));
    // Service 3 with a box length of 0 converts the value 0 (PID 0x0F gives -40).
    EXPECT_EQ(decode(answerPayload(answerFields(0, 0x7E8, 3, 0x0F, 0, 0, {0x50}))).realdata,
              -40.0f);
    // dlc above 4: the value is truncated to the last four of the first dlc bytes.
    const auto m6 = decode(
        answerPayload(answerFields(0, 0x7E8, 5, 0x0D, 0, 6, {0xAA, 0xBB, 0, 0, 0x01, 0x00, 0xCC})));
    // The first six bytes are AA BB 00 00 01 00. Their last four give 0x00000100, which is 256; CC
    // lies beyond dlc and plays no part.
    EXPECT_EQ(m6.dlc, 6);
    EXPECT_EQ(m6.realdata, static_cast<float>(0x00000100));
    EXPECT_EQ(obd2::valueOf({0xAA, 0xBB, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 8), 0x33445566u);
    // Five bytes are AA BB 11 22 33, and the leading AA drops out.
    EXPECT_EQ(obd2::valueOf({0xAA, 0xBB, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 5), 0xBB112233u);
    EXPECT_EQ(obd2::valueOf({0xAA, 0xBB}, 0), 0u);
    EXPECT_EQ(obd2::valueOf({0, 0, 0, 0, 0xAA, 0xBB, 0, 0}, 200), 0xAABB0000u);  // capped at 8
}

// The seven bytes end after the PID, so mode, box length and data all read as 0. A mode of 0
// leaves the id without the 0x18 prefix, while dlc is still 2 because it comes from the table and
// not from the payload.
TEST(Obd2Decode, ShortPayloadReadsZeros) {
    const Bytes p{0x82, 0x01, 0x00, 0x07, 0xE8, 0x01, 0x0C};
    const auto m = decode(p);
    EXPECT_EQ(m.id, 0x7E8u);
    EXPECT_EQ(m.dlc, 2);
    EXPECT_EQ(m.realdata, 0.0f);
    EXPECT_EQ(m.data, (std::array<uint8_t, 8>{}));
}

TEST(Obd2Decode, DecoderUsesTheRequestedConversion) {
    // 1001 / 4 is 250.25, and the integer variant drops the fraction before the result becomes a
    // float.
    const Bytes p = answerPayload(answerFields(0, 0x7E8, 1, 0x0C, 0, 2, {0x03, 0xE9}));  // 1001
    EXPECT_EQ(decode(p, Conversion::Classic).realdata, 250.25f);
    EXPECT_EQ(decode(p, Conversion::Integer).realdata, 250.0f);
    // Classic computes 64.5 - 64 = 0.5. Integer halves 129 to 64 first, so nothing is left after
    // the subtraction.
    const Bytes t = answerPayload(answerFields(0, 0x7E8, 1, 0x0E, 0, 1, {0x81}));  // 129
    EXPECT_EQ(decode(t, Conversion::Classic).realdata, 0.5f);
    EXPECT_EQ(decode(t, Conversion::Integer).realdata, 0.0f);
}

// ---- Bounds -----------------------------------------------------------------------------------

TEST(Obd2Bounds, EdgePidsWithServicesOneTwoAndThree) {
    struct Case {
        uint8_t service;
        uint8_t pid;
        uint8_t expectedDlc;
        float expectedReal;
    };
    // Box length 5; data 01 02 03 04 05.
    const Case cases[] = {
        // pid 0: table entry 0 for services 1 and 2; never converted.
        {1, 0x00, 0, 0.0f},
        {2, 0x00, 0, 0.0f},
        {3, 0x00, 5, 0.0f},
        // pid 0x5E: last table entry (2), converted raw.
        {1, 0x5E, 2, 258.0f},
        {2, 0x5E, 2, 258.0f},
        {3, 0x5E, 5, static_cast<float>(0x02030405)},
        // pid 0x5F and 0xFF: past the table; the box's length for every service; not converted.
        {1, 0x5F, 5, 0.0f},
        {2, 0x5F, 5, 0.0f},
        {3, 0x5F, 5, 0.0f},
        {1, 0xFF, 5, 0.0f},
        {2, 0xFF, 5, 0.0f},
        {3, 0xFF, 5, 0.0f},
    };
    // At PID 0x5E the table gives 2 bytes for services 1 and 2, so 01 02 is 258. Service 3 takes
    // the box's 5, and the last four of those bytes make 0x02030405. One PID further the table has
    // no entry, and its end must not be read.
    for (const auto& c : cases) {
        const auto m =
            decode(answerPayload(answerFields(0, 0x7E8, c.service, c.pid, 0, 5, {1, 2, 3, 4, 5})));
        EXPECT_EQ(m.dlc, c.expectedDlc) << int(c.service) << " " << std::hex << int(c.pid);
        EXPECT_EQ(m.realdata, c.expectedReal) << int(c.service) << " " << std::hex << int(c.pid);
        EXPECT_EQ(m.service, c.service);
        EXPECT_EQ(m.pid, c.pid);
    }
    // Past the table, the box's length is capped at 8 as for services above 2.
    EXPECT_EQ(decode(answerPayload(answerFields(0, 0x7E8, 1, 0xA0, 0, 0xFF, {}))).dlc, 8);
    EXPECT_EQ(decode(answerPayload(answerFields(0, 0x7E8, 2, 0x60, 0, 0, {}))).dlc, 0);
    // The table's 2 wins over the box's 7 here as well.
    EXPECT_EQ(obd2::answerLength(0, 0x0C, 7), 2);  // service 0 counts as "2 or less"
}

// ---- Conversions ------------------------------------------------------------------------------

TEST(Obd2Convert, EachConvertedPidInBothVariants) {
    // One raw value with the result of each variant; they differ only where a division leaves a
    // remainder.
    struct Case {
        uint8_t pid;
        uint32_t raw;
        float classic;
        float integer;
    };
    // For PID 0x0E, raw 1 gives 0.5 - 64 = -63.5 in the classic variant, but 1 / 2 = 0 and so -64
    // in the integer one. For PID 0x2F, raw 128 gives 12800 / 255, about 50.2 against 50. The last
    // row passes 0xFFFFFFFF through unscaled: a float can't hold it exactly, and the nearest one
    // is 4294967296.
    const Case cases[] = {
        {0x04, 255, 99.449997f, 99.449997f},
        {0x04, 100, 39.0f, 39.0f},
        {0x04, 0, 0.0f, 0.0f},
        {0x0A, 0x55, 255.0f, 255.0f},
        {0x0C, 1001, 250.25f, 250.0f},
        {0x0C, 0x1AF8, 1726.0f, 1726.0f},
        {0x0C, 3, 0.75f, 0.0f},
        {0x0E, 0x80, 0.0f, 0.0f},
        {0x0E, 0x81, 0.5f, 0.0f},
        {0x0E, 0, -64.0f, -64.0f},
        {0x0E, 1, -63.5f, -64.0f},
        {0x0E, 255, 63.5f, 63.0f},
        {0x0F, 0x3C, 20.0f, 20.0f},
        {0x0F, 0, -40.0f, -40.0f},
        {0x10, 12345, 123.45f, 123.45f},
        {0x10, 1, 0.01f, 0.01f},
        {0x2F, 255, 100.0f, 100.0f},
        {0x2F, 128, static_cast<float>(128.0 * 100.0 / 255.0), 50.0f},
        {0x2F, 1, static_cast<float>(100.0 / 255.0), 0.0f},
        {0x42, 12345, 12.345f, 12.345f},
        {0x42, 14200, 14.2f, 14.2f},
        {0x05, 0x7B, 123.0f, 123.0f},
        {0x0D, 88, 88.0f, 88.0f},
        {0x01, 0xFFFFFFFF, 4294967296.0f, 4294967296.0f},
    };
    for (const auto& c : cases) {
        const float got = obd2::OBD2DataTransfer(c.pid, c.raw);
        const float gotInt = obd2::OBD2DataTransferInteger(c.pid, c.raw);
        // Exact: both variants must give the very same float, not one close to it.
        EXPECT_EQ(bitsOf(got), bitsOf(c.classic))
            << std::hex << int(c.pid) << " " << std::dec << c.raw << ": " << got;
        EXPECT_EQ(bitsOf(gotInt), bitsOf(c.integer))
            << std::hex << int(c.pid) << " " << std::dec << c.raw << ": " << gotInt;
        // convert must pick the matching variant and add no rounding of its own.
        EXPECT_EQ(bitsOf(obd2::convert(Conversion::Classic, c.pid, c.raw)), bitsOf(got));
        EXPECT_EQ(bitsOf(obd2::convert(Conversion::Integer, c.pid, c.raw)), bitsOf(gotInt));
        // The console function follows the classic variant, bit for bit.
        EXPECT_EQ(bitsOf(console::OBD2DataTransfer(c.pid, c.raw)), bitsOf(got));
    }
}

TEST(Obd2Convert, PrecisionFollowsEachPid) {
    // 0x04 multiplies by the single-precision 0.39 in single precision.
    EXPECT_EQ(bitsOf(obd2::OBD2DataTransfer(0x04, 255)), bitsOf(255.0f * 0.39f));
    // Here the product is formed in double and rounded once. For 255 both routes still end at the
    // same float, as the 0x04 row in the test above shows.
    EXPECT_EQ(bitsOf(obd2::OBD2DataTransferInteger(0x04, 255)),
              bitsOf(static_cast<float>(255.0 * 0.39)));
    EXPECT_FLOAT_EQ(obd2::OBD2DataTransfer(0x04, 255), 99.449997f);
    // The double-precision cases round once, at the end.
    for (uint32_t raw : {1u, 7u, 99u, 12345u, 65535u}) {
        // Dividing in float would round the operand or the quotient at a different point and could
        // change the last bit, which a comparison of bits would report.
        EXPECT_EQ(bitsOf(obd2::OBD2DataTransfer(0x10, raw)),
                  bitsOf(static_cast<float>(static_cast<double>(raw) / 100.0)));
        EXPECT_EQ(bitsOf(obd2::OBD2DataTransfer(0x42, raw)),
                  bitsOf(static_cast<float>(static_cast<double>(raw) / 1000.0)));
        EXPECT_EQ(bitsOf(obd2::OBD2DataTransfer(0x2F, raw)),
                  bitsOf(static_cast<float>(static_cast<double>(raw) * 100.0 / 255.0)));
        EXPECT_EQ(bitsOf(obd2::OBD2DataTransfer(0x0E, raw)),
                  bitsOf(static_cast<float>(static_cast<double>(raw) * 0.5 - 64.0)));
    }
    // x is float(tdata) first: a value above 2^24 is rounded before the arithmetic.
    EXPECT_EQ(obd2::OBD2DataTransfer(0x0F, 16777217u), 16777216.0f - 40.0f);
    // The integer variant cannot wrap for large raw values.
    EXPECT_EQ(obd2::OBD2DataTransferInteger(0x2F, 0xFFFFFFFFu),
              static_cast<float>(0xFFFFFFFFull * 100 / 255));
    // Halving 0xFFFFFFFF gives 0x7FFFFFFF, and 64 is taken off in a signed 64-bit type. Signed
    // matters at the other end of the range, where raw 0 must give -64.
    EXPECT_EQ(obd2::OBD2DataTransferInteger(0x0E, 0xFFFFFFFFu),
              static_cast<float>(int64_t{0x7FFFFFFF} - 64));
}

// ---- Engine without a port --------------------------------------------------------------------

class Obd2Engine : public ::testing::Test {
  protected:
    // Initialises the SDK without opening a port; WriteFailsWithoutAPort depends on that.
    void SetUp() override { sdk.KV_VC_Init(); }
    // Runs the receive path on the calling thread. Events have been raised and records queued by
    // the time it returns, so the tests can check them at once without waiting.
    void feed(const Bytes& bytes) {
        sdk.processReceivedBytes(bytes.data(), static_cast<int>(bytes.size()));
    }
    // GoogleTest builds a new fixture for each test, so queued records and callbacks held by this
    // object don't carry over.
    MivoSDK sdk;
};

TEST_F(Obd2Engine, AnswerFrameThroughTheStateMachineQueuesAndRaisesTheEvent) {
    // Collects type and count in order of arrival. The count is the queue's depth with the new
    // record included, hence 1 and then 2 below.
    std::vector<std::pair<MIVOSDK_CAN_EVENT_E, int>> events;
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E type, int cnt) {
        events.emplace_back(type, cnt);
        return 0;
    });
    const Bytes answer = frame(0x82, {0x00, 0x00, 0x07, 0xE8, 0x01, 0x0C, 0x00, 0x02, 0x1A, 0xF8});
    // Byte by byte: only the closing byte completes the frame.
    for (std::size_t i = 0; i + 1 < answer.size(); ++i)
        EXPECT_EQ(sdk.CheckUartDataPorc(answer[i]), 0) << i;
    // The closing byte reports the full length, but finding a frame this way neither queues a
    // record nor raises an event. That is why the same bytes are fed again below and the first
    // event still counts 1.
    EXPECT_EQ(sdk.CheckUartDataPorc(answer.back()), 21);

    // The receive path dispatches it.
    feed(answer);
    // The box length is 0 here, yet the value is 123: PID 0x05 takes its length from the table.
    feed(frame(0x82, answerFields(1, 0xDAF110, 1, 0x05, 1, 0, {0x7B})));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(SDK_EVENT_OBD2, 1));
    EXPECT_EQ(events[1], std::make_pair(SDK_EVENT_OBD2, 2));
    // Both functions must report the same depth.
    ASSERT_EQ(sdk.KV_VC_OBD2_Read_Count(), 2);
    EXPECT_EQ(sdk.GotQObd2Data_count(), 2);

    OBD2_message_t m;
    // Records come out in the order they arrived, so the 11-bit answer is first.
    ASSERT_TRUE(sdk.KV_VC_OBD2_Read(m));
    EXPECT_EQ(m.id, 0x7E8u);
    EXPECT_EQ(m.pid, 0x0C);
    EXPECT_EQ(m.dlc, 2);
    EXPECT_EQ(m.realdata, 1726.0f);
    ASSERT_TRUE(sdk.KV_VC_OBD2_Read(m));
    EXPECT_EQ(m.port, 1);
    EXPECT_EQ(m.id, 0x18DAF110u);
    EXPECT_EQ(m.realdata, 123.0f);

    // Empty: false and the record untouched.
    m.pid = 0x77;
    EXPECT_FALSE(sdk.KV_VC_OBD2_Read(m));
    EXPECT_EQ(m.pid, 0x77);
    EXPECT_EQ(sdk.KV_VC_OBD2_Read_Count(), 0);
}

TEST_F(Obd2Engine, QueueFollowsItsCapacity) {
    Queue_buffer_t q;
    // The sizes travel as one structure, so the current ones are read first and only obd2Buf is
    // changed before writing them back.
    sdk.KV_VC_GetQueueBuffer(q);
    EXPECT_EQ(q.obd2Buf, 1000);
    q.obd2Buf = 2;
    sdk.KV_VC_SetQueueBuffer(q);
    std::vector<int> counts;
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E, int cnt) {
        counts.push_back(cnt);
        return 0;
    });
    // With room for two, the third answer pushes out the first. The depth goes 1, 2, 2, an event
    // is still raised for the third, and the next read returns the value 2.
    for (uint8_t v = 1; v <= 3; ++v)
        feed(frame(0x82, answerFields(0, 0x7E8, 1, 0x0D, 0, 1, {v})));
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(sdk.KV_VC_OBD2_Read_Count(), 2);
    OBD2_message_t m;
    ASSERT_TRUE(sdk.KV_VC_OBD2_Read(m));
    EXPECT_EQ(m.realdata, 2.0f);  // the oldest was dropped
}

TEST_F(Obd2Engine, ThrowingCallbackLeavesTheRecordQueued) {
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    sdk.pCanE->add_CanEvent([](MIVOSDK_CAN_EVENT_E, int) -> int { throw std::runtime_error("x"); });
    const Bytes p = answerPayload(answerFields(0, 0x7E8, 1, 0x0D, 0, 1, {5}));
    // Called directly with the 17-byte payload, not a whole frame. It reports success although the
    // callback threw, since the record is already in the queue.
    EXPECT_TRUE(sdk.GotObd2Data(p.data(), static_cast<int>(p.size())));
    // Two more answers show that an exception from a callback doesn't stop the receive path: one
    // direct call and two feeds make three records.
    feed(frame(0x82, answerFields(0, 0x7E8, 1, 0x0D, 0, 1, {6})));
    feed(frame(0x82, answerFields(0, 0x7E8, 1, 0x0D, 0, 1, {7})));
    EXPECT_EQ(sdk.KV_VC_OBD2_Read_Count(), 3);
    // A null pointer is refused even when the length beside it is plausible.
    EXPECT_FALSE(sdk.GotObd2Data(nullptr, 17));
}

// The fixture has opened no port, so the write must report failure to its caller.
TEST_F(Obd2Engine, WriteFailsWithoutAPort) {
    EXPECT_FALSE(sdk.KV_VC_OBD2_Write(0x7DF, request(0, 0, 1, 0x0D)));
}

// ---- Engine on a port ---------------------------------------------------------------------------

class Obd2Port : public Obd2Engine {
  protected:
    // The base class initialises the SDK before the port is opened. A failed ASSERT in SetUp keeps
    // the test body from running.
    void SetUp() override {
        Obd2Engine::SetUp();
        ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    }
    // Belongs to the derived class, so it is destroyed before sdk. The SDK's destructor therefore
    // runs when the peer object no longer exists.
    mivo::test::PtyPeer peer;
};

TEST_F(Obd2Port, WriteSendsTheRequestAndWaitsForNothing) {
    // The peer sends no answer, so a true result shows that the write doesn't depend on one.
    ASSERT_TRUE(sdk.KV_VC_OBD2_Write(0x33F1, request(0, 1, 1, 0x0C)));
    EXPECT_EQ(peer.receive(21),
              (Bytes{0x10, 0x02, 0x01, 0x00, 0x18, 0xDB, 0x33, 0xF1, 0x01, 0x00, 0x08,
                     0x02, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x03}));
    ASSERT_TRUE(sdk.KV_VC_OBD2_Write(0x7DF, request(0, 0, 1, 0x0D)));
    const Bytes second = peer.receive(21);
    ASSERT_EQ(second.size(), 21u);
    // Bytes 4 to 7 are the id and byte 8 is the mode; the code and port sit before them at 2 and
    // 3.
    EXPECT_EQ(Bytes(second.begin() + 4, second.begin() + 9), (Bytes{0x00, 0x00, 0x07, 0xDF, 0x00}));
}

TEST_F(Obd2Port, WriteFollowsTheFrameLength) {
    // The mode change waits for an acknowledgement that this thread has to send, so it needs a
    // thread of its own. launch::async forces one; a deferred call would start only at get(), and
    // the peer would wait for a request that was never sent.
    auto mode =
        std::async(std::launch::async, [&] { return sdk.KV_VC_ModeActive(0, ACT_MOD_J1708); });
    // The request that switches the mode still has the old length of 21 bytes.
    EXPECT_EQ(peer.receive(21).size(), 21u);
    peer.send(frame(0xA0, {0x00}));
    ASSERT_TRUE(mode.get());
    // The acknowledged J1708 mode has raised the frame length to 27, and the OBD-II request below
    // must follow it.
    ASSERT_EQ(MivoSDK::uartDataleng_cur(), 27);
    ASSERT_TRUE(sdk.KV_VC_OBD2_Write(0x33F1, request(1, 1, 2, 0x42)));
    EXPECT_EQ(peer.receive(27),
              frame(0x01, {0x01, 0x18, 0xDB, 0x33, 0xF1, 0x01, 0x00, 0x08, 0x02, 0x02, 0x42}, 27));
}

TEST_F(Obd2Port, AnswerFromTheBoxRaisesTheEventOnTheReceiveThread) {
    // Registered after the open, which replaced the callback lists.
    std::promise<std::pair<MIVOSDK_CAN_EVENT_E, int>> raised;
    auto got = raised.get_future();
    // A promise can be fulfilled once, and a second set_value would throw. This test triggers two
    // events, so the flag lets only the first one through.
    std::atomic<bool> once{false};
    // The callback refers to locals of this test, so it must not be called after the test body has
    // ended.
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E type, int cnt) {
        if (!once.exchange(true)) raised.set_value({type, cnt});
        return 0;
    });
    // The data 30 39 is 12345, and PID 0x42 divides by 1000, giving 12.345. The box length of 0 is
    // ignored in favour of the table's 2.
    ASSERT_TRUE(peer.send(frame(0x82, answerFields(0, 0xDAF110, 1, 0x42, 1, 0, {0x30, 0x39}))));
    // The bounded wait turns a missing event into a failure; get() alone would block forever.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(got.get(), std::make_pair(SDK_EVENT_OBD2, 1));
    OBD2_message_t m;
    ASSERT_TRUE(sdk.KV_VC_OBD2_Read(m));
    EXPECT_EQ(m.id, 0x18DAF110u);
    EXPECT_EQ(m.dlc, 2);
    EXPECT_EQ(bitsOf(m.realdata), bitsOf(12.345f));

    // Close empties the queue.
    ASSERT_TRUE(peer.send(frame(0x82, answerFields(0, 0x7E8, 1, 0x0D, 0, 0, {1}))));
    // The record arrives on the receive thread, so it is polled for, up to 300 times 5 ms, about
    // 1.5 s. It has to be queued before the close, or the zero count afterwards would prove
    // nothing.
    for (int i = 0; i < 300 && sdk.KV_VC_OBD2_Read_Count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sdk.KV_VC_OBD2_Read_Count(), 1);
    sdk.KV_VC_ClosePort();
    EXPECT_EQ(sdk.KV_VC_OBD2_Read_Count(), 0);
}

}  // namespace
