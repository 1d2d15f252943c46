// The engine without a box: frames fed into the receive path as a notification would.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/WireBytes.h"

namespace {

using namespace KorvelMivoSDK;
using mivo::test::Bytes;
using mivo::test::frame;

// The bytes 0, 0, 0x07, 0xE8 are read as identifier 0x7E8, highest byte first. The argument ends
// up in data[0], where a test can recognise the frame.
Bytes rawCan(uint8_t first) {
    return frame(0x81, {0, 0, 0, 0x07, 0xE8, 0, 0, 8, first});
}

// GoogleTest builds a new fixture for each test, so queued records, capacities and callbacks do
// not carry over from one to the next.
class Engine : public ::testing::Test {
  protected:
    void SetUp() override { sdk.KV_VC_Init(); }
    // The records are queued by the time this returns, so the tests check counts straight after it
    // without waiting.
    void feed(const Bytes& bytes) {
        sdk.processReceivedBytes(bytes.data(), static_cast<int>(bytes.size()));
    }
    MivoSDK sdk;
};

TEST_F(Engine, AckAndVersionAnswersAreQueued) {
    feed(frame(0xA0, {0}));
    feed(frame(0xA1, {1, 2, 3, 26, 51}));
    EXPECT_EQ(sdk.GotAckData_count(), 1);
    EXPECT_EQ(sdk.GotAckData(), 0);
    EXPECT_EQ(sdk.GotAckData(), 0xFF);  // empty
    fw_ver_t v;
    ASSERT_TRUE(sdk.GotVersionData(v));
    // This field is not in the payload: the five bytes sent are main, revision, beta, year and
    // week.
    EXPECT_EQ(v.valid, 1);
    EXPECT_EQ(v.main, 1);
    EXPECT_EQ(v.revision, 2);
    EXPECT_EQ(v.beta, 3);
    EXPECT_EQ(v.year, 26);
    EXPECT_EQ(v.week, 51);
    // Reading took the record out, so a second read finds nothing.
    EXPECT_FALSE(sdk.GotVersionData(v));
}

TEST_F(Engine, AnswerQueuesKeepTheLatestFive) {
    for (uint8_t i = 1; i <= 6; ++i)
        feed(frame(0xA1, {i}));
    EXPECT_EQ(sdk.GotVersionData_count(), 5);
    fw_ver_t v;
    sdk.GotVersionData(v);
    // Versions 1 to 6 went into five places; 1 was dropped, so the oldest left is 2.
    EXPECT_EQ(v.main, 2);
}

TEST_F(Engine, UnknownCodesChangeNothing) {
    for (uint8_t code : {0x87, 0x90, 0xB2, 0x00, 0x80, 0xBE, 0xFF})
        feed(frame(code, {1, 2, 3}));
    feed(frame(0xA0, {0}));
    // Exactly one shows two things: the codes above queued no acknowledgement, and the receiver
    // still finds the next frame.
    EXPECT_EQ(sdk.GotAckData_count(), 1);
    EXPECT_EQ(sdk.KV_VC_CAN_Read_Count(), 0);
}

TEST_F(Engine, CanEventCarriesTheNewCountAndTheQueueKeepsTheNewest) {
    std::vector<int> counts;
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E type, int cnt) {
        EXPECT_EQ(type, SDK_EVENT_RAWCAN);
        counts.push_back(cnt);
        return 0;
    });
    for (int i = 0; i < 1001; ++i)
        feed(rawCan(static_cast<uint8_t>(i)));
    // This must hold before front() and back() are used, which are undefined on an empty vector.
    ASSERT_EQ(counts.size(), 1001u);
    EXPECT_EQ(counts.front(), 1);
    // The 1001st frame pushes out the oldest, so the count reported stays at 1000.
    EXPECT_EQ(counts.back(), 1000);
    can_message_t m;
    ASSERT_TRUE(sdk.KV_VC_CAN_Read(m));
    EXPECT_EQ(m.data[0], 1);  // frame 0 was dropped
    EXPECT_EQ(m.id, 0x7E8u);
}

TEST_F(Engine, CapacityZeroDropsFramesWithoutCallback) {
    Queue_buffer_t caps;
    // The capacities are set as one structure, so the current ones are read first and a single
    // field is changed.
    sdk.KV_VC_GetQueueBuffer(caps);
    EXPECT_EQ(caps.rawCanBuf, 1000);
    EXPECT_EQ(caps.qABuf, 5);
    caps.rawCanBuf = 0;
    sdk.KV_VC_SetQueueBuffer(caps);
    int calls = 0;
    sdk.pCanE->add_CanEvent([&](MIVOSDK_CAN_EVENT_E, int) { return ++calls; });
    feed(rawCan(1));
    // The callback follows a stored record; with nothing stored there is no event.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(sdk.KV_VC_CAN_Read_Count(), 0);

    // It follows that capacities have to be set after KV_VC_Init, which would otherwise overwrite
    // them.
    sdk.KV_VC_Init();  // restores the defaults
    sdk.KV_VC_GetQueueBuffer(caps);
    EXPECT_EQ(caps.rawCanBuf, 1000);
}

TEST_F(Engine, ThrowingCallbackKeepsTheRecordAndDecodingGoesOn) {
    sdk.pCanE->add_CanEvent([](MIVOSDK_CAN_EVENT_E, int) -> int { throw std::runtime_error("x"); });
    Bytes two = rawCan(1);
    Bytes second = rawCan(2);
    two.insert(two.end(), second.begin(), second.end());
    // Both frames go in with one call, so an exception from the first callback would lose the
    // second frame if it left the receive loop.
    feed(two);
    EXPECT_EQ(sdk.KV_VC_CAN_Read_Count(), 2);
}

TEST_F(Engine, GarbageNeverStopsTheNextGoodFrame) {
    // The pattern i * 37 repeats every 256 bytes; adding i >> 8 shifts it by one each time, so the
    // blocks differ.
    Bytes junk;
    for (int i = 0; i < 70000; ++i)
        junk.push_back(static_cast<uint8_t>(i * 37 + (i >> 8)));
    feed(junk);
    feed(frame(0xA0, {0}));
    // At least one, not exactly one, because the junk might itself contain something that decodes
    // as an acknowledgement.
    EXPECT_GE(sdk.GotAckData_count(), 1);
}

TEST_F(Engine, CanErrorReadIsTrueEvenWhenEmpty) {
    can_error_t e;
    // The 9 is a marker: finding it unchanged shows that an empty queue leaves the structure
    // alone. The true result therefore does not tell a caller that a record was read, unlike
    // KV_VC_CAN_Read below.
    e.port = 9;
    EXPECT_TRUE(sdk.KV_VC_CAN_Error_Read(e));
    EXPECT_EQ(e.port, 9);
    can_message_t m;
    EXPECT_FALSE(sdk.KV_VC_CAN_Read(m));
}

TEST_F(Engine, RequestsOnAClosedPortFailAtOnce) {
    fw_ver_t v;
    EXPECT_FALSE(sdk.KV_VC_GetFWVer(v));
    EXPECT_FALSE(sdk.KV_VC_ModeActive(0, 3));
    EXPECT_EQ(MivoSDK::uartDataleng_cur(), 21);
    can_message_t m;
    EXPECT_FALSE(sdk.KV_VC_CAN_Write(m));
}

// This test does without the fixture because the fixture's SetUp calls KV_VC_Init.
TEST(EngineWithoutInit, OpenFailsAndNothingCrashes) {
    MivoSDK sdk;
    EXPECT_FALSE(sdk.KV_VC_OpenPort("/dev/null", 921600));
    // A null pointer with a length of 10 must be turned away before a byte is read.
    sdk.processReceivedBytes(nullptr, 10);
    EXPECT_EQ(sdk.KV_VC_GetCommPortCount(), 0);
    std::string name;
    // The count is 0, so index 0 does not exist, yet the call returns true and reports that only
    // through the name.
    EXPECT_TRUE(sdk.KV_VC_GetCommPort(0, name));
    EXPECT_EQ(name, "Error");
}

// Every stream decoder, called as the dispatch calls it, with a callback that throws: the
// record is queued, the decoder says so, and nothing escapes.
TEST_F(Engine, StreamDecodersKeepTheirRecordWhenACallbackThrows) {
    // The generic parameters let one lambda fit all five event types. The int has to be written
    // out, as a body that only throws would be deduced as void.
    auto fail = [](auto&&...) -> int { throw std::runtime_error("callback"); };
    sdk.pCanE->add_CanEvent(fail);
    sdk.pCanErrE->add_CanErrEvent(fail);
    sdk.pJ1708E->add_J1708Event(fail);
    sdk.pSensorE->add_SensorEvent(fail);
    sdk.pAdrE->add_AdrEvent(fail);
    struct Case {
        const char* name;
        uint8_t code;
        bool (console::*decode)(const uint8_t*, int);
        int (console::*count)();
    };
    const Case cases[] = {
        {"raw CAN", 0x81, &console::GotRawCanData, &console::GotQRawCanData_count},
        {"CAN error", 0xB8, &console::GotCanErrorData, &console::GotQCanErrorState_count},
        {"J1939 port 0", 0x83, &console::GotPort0J1939Data, &console::GotQJ1939Data_count},
        {"OBD-II", 0x82, &console::GotObd2Data, &console::GotQObd2Data_count},
        {"J1708", 0x84, &console::GotJ1708Data, &console::GotQJ1708Data_count},
        {"sensor sample", 0x8A, &console::GotSensorData, &console::GotQSensorData_count},
        {"dead-reckoning state", 0xB7, &console::GotAdrData, &console::GotQAdrState_count},
    };
    for (const Case& c : cases) {
        Bytes p(17, 0x01);
        p[0] = c.code;
        // If the decoder throws, the assignment is skipped and this stays false, so the check
        // below fails as well.
        bool queued = false;
        EXPECT_NO_THROW(queued = (sdk.*c.decode)(p.data(), 17)) << c.name;
        EXPECT_TRUE(queued) << c.name;
        EXPECT_EQ((sdk.*c.count)(), 1) << c.name;
    }
}

// Every answer code with every payload length up to the long frame's, each in a buffer of
// exactly that size: a decoder that reads past its payload shows up under AddressSanitizer.
TEST_F(Engine, EveryCodeAtEveryLengthStaysInsideItsPayload) {
    // The counter is an int because a uint8_t is never above 0xFF and the loop would not end.
    for (int code = 0; code <= 0xFF; ++code) {
        for (int len = 1; len <= 23; ++len) {
            auto payload = std::make_unique<uint8_t[]>(static_cast<std::size_t>(len));
            payload[0] = static_cast<uint8_t>(code);
            // A decoder that takes a count from the payload finds values such as 0xF1 here, far
            // more than the bytes present. From i = 16 the value wraps round to 0x00.
            for (int i = 1; i < len; ++i)
                payload[static_cast<std::size_t>(i)] = static_cast<uint8_t>(0xF0 + i);
            sdk.console_Analysize(payload.get(), len);
        }
    }
    // Still decoding as before.
    while (sdk.GotAckData_count() > 0)
        sdk.GotAckData();
    // The queue was emptied first because the 0xA0 rounds left acknowledgements in it; the one
    // counted next is this frame's.
    feed(frame(0xA0, {0}));
    EXPECT_EQ(sdk.GotAckData_count(), 1);
}

// Random bytes rich in the envelope's own values, in random pieces: the frame after them is
// decoded, whatever state they left the receive path in.
TEST_F(Engine, RandomStreamsNeverStopTheNextGoodFrame) {
    // The seed is fixed, so a round that fails will fail again with the same bytes.
    std::mt19937 rng(20261222);
    const uint8_t alphabet[] = {0x10, 0x02, 0x03, 0x81, 0xA0, 0xA1, 0x84, 0x85, 0x86, 0x00, 0xFF};
    for (int round = 0; round < 50; ++round) {
        Bytes junk(static_cast<std::size_t>(rng() % 4000));
        // About two bytes in three come from the alphabet and the rest may have any value.
        for (auto& b : junk)
            b = rng() % 3 ? alphabet[rng() % sizeof alphabet] : static_cast<uint8_t>(rng());
        for (std::size_t at = 0; at < junk.size();) {
            // Pieces are 1 to 64 bytes long, so frames are split at arbitrary places and the
            // receiver has to keep its state between calls. At least one byte is taken, which ends
            // the loop.
            const std::size_t piece = std::min<std::size_t>(1 + rng() % 64, junk.size() - at);
            sdk.processReceivedBytes(junk.data() + at, static_cast<int>(piece));
            at += piece;
        }
        // A stray 0x10 at the end may swallow the next frame's start; one frame of filler
        // (no envelope byte in it) ends whatever is pending.
        feed(Bytes(27, 0x55));
        // Counted after the junk and the filler, since the junk may have held complete raw CAN
        // frames.
        const int before = sdk.GotQRawCanData_count();
        feed(rawCan(static_cast<uint8_t>(round)));
        // At the default capacity of 1000 a new frame replaces the oldest, and the count no longer
        // grows.
        ASSERT_EQ(sdk.GotQRawCanData_count(), std::min(before + 1, 1000)) << "round " << round;
    }
}

}  // namespace
