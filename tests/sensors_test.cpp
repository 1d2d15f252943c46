// Motion sensors: command layouts, the sample decoder, the sample stream with its callback and
// capacity, the setting reads and the acknowledged settings, full scale.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "KorvelMivoSDK/MivoSDK.h"
#include "core/messages/sensors/SensorFrames.h"
#include "support/EngineSeam.h"
#include "support/FrameBytes.h"
#include "support/PtyPeer.h"

using namespace KorvelMivoSDK;
using mivo::test::Bytes;
using mivo::test::bytesOf;
using mivo::test::frame;
using mivo::test::payload;

namespace {

// Payload bytes 1 .. 16 of the data answer the box documentation uses: 01 .. 10.
Bytes counting() {
    Bytes b;
    for (uint8_t v = 0x01; v <= 0x10; ++v)
        b.push_back(v);
    return b;
}

sensor_ctrl_format_t ctrlRecord() {
    sensor_ctrl_format_t c;
    c.cmd = 0xEE;  // never sent
    c.dlc_cfg = 0x09;
    c.ctrl1 = 0xC1;
    c.ctrl2 = 0xC2;
    c.ctrl3 = 0xC3;
    c.ctrl4 = 0xC4;
    c.ctrl5 = 0xC5;
    c.ctrl6 = 0xC6;
    c.ctrl7 = 0xC7;
    c.reserve.fill(0xDD);
    return c;
}

sensor_Gyro_format_t gyroThresholds() {
    sensor_Gyro_format_t g;
    g.cmd = 0xEE;
    g.dlc_cfg = 0x07;
    g.dcrm = 0x00;
    g.xx_H = 0x01;
    g.xx_L = 0x2C;
    g.yy_H = 0x00;
    g.yy_L = 0x64;
    g.zz_H = 0x00;
    g.zz_L = 0xC8;
    g.reserve.fill(0xDD);
    return g;
}

sensor_GyroDUR_format_t gyroDuration() {
    sensor_GyroDUR_format_t d;
    d.cmd = 0xEE;
    d.dlc_cfg = 0x03;
    d.wait = 0x11;
    d.durData = 0x22;
    d.reserve.fill(0xDD);
    return d;
}

Bytes recordBytes(const sensor_ctrl_format_t& s) {
    Bytes b{s.cmd, s.dlc_cfg, s.ctrl1, s.ctrl2, s.ctrl3, s.ctrl4, s.ctrl5, s.ctrl6, s.ctrl7};
    b.insert(b.end(), s.reserve.begin(), s.reserve.end());
    return b;
}

using Sdk = MivoSDK;
using KorvelMivoSDK::EngineSeam;

using SensorEngine = mivo::test::OpenEngine<Sdk>;

// ---- Pure layouts -----------------------------------------------------------------------------

TEST(SensorFrames, GyroThresholdFrameMatchesTheWireExample) {
    const Bytes expected{0x10, 0x02, 0x43, 0x07, 0x00, 0x01, 0x2C, 0x00, 0x64, 0x00, 0xC8,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x03};
    const mivo::Frame f = mivo::sensors::encodeGyroThsSet(gyroThresholds(), 21);
    EXPECT_EQ(Bytes(f.data(), f.data() + f.length()), expected);
}

TEST(SensorFrames, SampleTakesPayloadBytesZeroToSixteen) {
    Bytes data = payload(0x91, counting());
    Bytes expected = data;

    // A 27-byte answer: the six extra payload bytes are not part of the record.
    Bytes longer = payload(0x91, counting(), 23);
    for (std::size_t k = 17; k < 23; ++k)
        longer[k] = 0xEE;

    // A short payload must decode without reading past it; the missing bytes read as 0.
    Bytes shortData{0x8A, 0x05, 0x06};
    Bytes shortExpected(17, 0x00);
    shortExpected[0] = 0x8A;
    shortExpected[1] = 0x05;
    shortExpected[2] = 0x06;

    const std::pair<Bytes, Bytes> cases[] = {
        {data, expected}, {longer, expected}, {shortData, shortExpected}};
    for (const auto& [in, out] : cases) {
        const auto s =
            mivo::sensors::decodeSample(mivo::Payload(in.data(), static_cast<int>(in.size())));
        EXPECT_EQ(recordBytes(s), out) << "payload length " << in.size();
    }
}

TEST(SensorFrames, FullScaleFieldsComeFromTheirOwnBytes) {
    const Bytes result = payload(0x8E, {0xAA, 0xBB, 0x07, 0xCC});
    const Bytes scale = payload(0x8F, {0xAA, 0x02, 0xBB});
    EXPECT_EQ(mivo::sensors::decodeFullScaleResult(mivo::Payload(result.data(), 17)), 0x07);
    EXPECT_EQ(mivo::sensors::decodeFullScale(mivo::Payload(scale.data(), 17)), 0x02);
}

// ---- Writers on the wire ------------------------------------------------------------------------

TEST_F(SensorEngine, EveryWriterSendsItsLayoutAtBothFrameLengths) {
    const auto ctrl = ctrlRecord();
    const auto ths = gyroThresholds();
    const auto dur = gyroDuration();
    const std::vector<mivo::test::WriterCase> cases = {
        {"GetGyroData", [](console& c, int l) { return c.writeGetGyroData(l); }, 0x41, {}},
        {"GetGyroThs", [](console& c, int l) { return c.writeGetGyroThs(l); }, 0x42, {}},
        {"SetGyroThs",
         [&](console& c, int l) { return c.writeSetGyroThs(ths, l); },
         0x43,
         {0x07, 0x00, 0x01, 0x2C, 0x00, 0x64, 0x00, 0xC8}},
        {"GetGyroDur", [](console& c, int l) { return c.writeGetGyroDur(l); }, 0x44, {}},
        {"SetGyroDur",
         [&](console& c, int l) { return c.writeSetGyroDur(dur, l); },
         0x45,
         {0x03, 0x11, 0x22}},
        {"GyroCalibration",
         [](console& c, int l) { return c.writeSetGyroCalibration(l); },
         0x46,
         {}},
        // Constant count 4 in place of dlc_cfg, and no ctrl5.
        {"ConfigGyroInt",
         [&](console& c, int l) { return c.writeConfigGyroInt(ctrl, l); },
         0x49,
         {0x04, 0xC1, 0xC2, 0xC3, 0xC4}},
        {"GetAccData", [](console& c, int l) { return c.writeGetAccData(l); }, 0x51, {}},
        {"GetAccDur", [](console& c, int l) { return c.writeGetAccDurData(l); }, 0x52, {}},
        // dlc_cfg as given.
        {"SetAccIntData",
         [&](console& c, int l) { return c.writeQSetAccIntData(ctrl, l); },
         0x53,
         {0x09, 0xC1, 0xC2, 0xC3, 0xC4}},
        // Constant count 5 in place of dlc_cfg, and ctrl5 in byte 8.
        {"ConfigAccInt",
         [&](console& c, int l) { return c.writeConfigAccInt(ctrl, l); },
         0x54,
         {0x05, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}},
        {"AccCalibration",
         [](console& c, int l) { return c.writeSetAccCalibrationData(l); },
         0x55,
         {}},
        {"AccFullScale",
         [](console& c, int l) { return c.writeAccFullScale(0x03, l); },
         0x5F,
         {0x00, 0x03}},
        {"GetAccFullScale",
         [](console& c, int l) { return c.writeGetAccFullScale(l); },
         0x60,
         {0x00}},
    };
    mivo::test::expectWritersAtBothLengths(sdk, peer, cases);
}

TEST_F(SensorEngine, DataRequestsReuseOneFrameAndFollowTheFrameLength) {
    struct Case {
        bool (MivoSDK::*request)();
        std::unique_ptr<mivo::Frame> EngineSeam::State::*kept;
        uint8_t code;
    };
    const Case cases[] = {{&MivoSDK::KV_VC_GetACCData, &EngineSeam::State::accDataFrame_, 0x51},
                          {&MivoSDK::KV_VC_GetGyroData, &EngineSeam::State::gyroDataFrame_, 0x41}};
    for (const auto& c : cases) {
        EngineSeam::setFrameLength(21);
        ASSERT_TRUE((sdk.*c.request)());
        EXPECT_EQ(peer.receive(21), frame(c.code, {}, 21));
        EXPECT_EQ(sdk.KV_VC_Sensor_Read_Count(), 0);  // the request waits for nothing
        const mivo::Frame* first = (EngineSeam::of(sdk).*c.kept).get();

        // A kept 21-byte frame must not leak into a 27-byte session.
        EngineSeam::setFrameLength(27);
        ASSERT_TRUE((sdk.*c.request)());
        EXPECT_EQ(peer.receive(27), frame(c.code, {}, 27));
        ASSERT_TRUE((sdk.*c.request)());
        EXPECT_EQ(peer.receive(27), frame(c.code, {}, 27));
        EXPECT_EQ((EngineSeam::of(sdk).*c.kept).get(), first) << "the frame is kept, not made anew";
    }
}

// ---- Decoders and the sample stream -------------------------------------------------------------

TEST_F(SensorEngine, EachAnswerCodeLandsInItsOwnQueue) {
    using Reader = std::function<std::optional<sensor_ctrl_format_t>(console&)>;
    const std::pair<uint8_t, Reader> routes[] = {
        {0x8A, [](console& c) { return c.GotQSensorData(); }},
        {0x91, [](console& c) { return c.GotQSensorData(); }},
        {0x92, [](console& c) { return c.GotQAccDurData(); }},
        {0x8B, [](console& c) { return c.GotQGyroThsData(); }},
        {0x8C, [](console& c) { return c.GotQGyroDuData(); }},
    };
    auto total = [&] {
        return sdk.GotQSensorData_count() + sdk.GotQAccDurData_count() +
               sdk.GotQGyroThsData_count() + sdk.GotQGyroDuData_count();
    };
    for (const auto& [code, read] : routes) {
        answer(payload(code, counting()));
        EXPECT_EQ(total(), 1) << std::hex << int(code);
        const auto got = read(sdk);
        ASSERT_TRUE(got.has_value()) << std::hex << int(code);
        EXPECT_EQ(recordBytes(*got), payload(code, counting()));
        EXPECT_EQ(total(), 0);
    }
}

TEST_F(SensorEngine, SamplesFromThePortRaiseTheEventWithCodeAndCount) {
    std::mutex m;
    std::vector<std::pair<int, int>> events;
    sdk.pSensorE->add_SensorEvent([&](int type, int cnt) {
        std::lock_guard<std::mutex> lock(m);
        events.emplace_back(type, cnt);
        return 0;
    });

    Bytes first{0x10, 0x02, 0x91};
    for (uint8_t v = 0x01; v <= 0x10; ++v)
        first.push_back(v);
    first.insert(first.end(), {0x10, 0x03});
    // A 27-byte answer with the same record bytes and six more that must be ignored.
    Bytes second = frame(0x8A, counting(), 27);
    for (std::size_t i = 19; i < 25; ++i)
        second[i] = 0xEE;
    ASSERT_TRUE(peer.send(first));
    ASSERT_TRUE(peer.send(second));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (sdk.KV_VC_Sensor_Read_Count() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(sdk.KV_VC_Sensor_Read_Count(), 2);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{0x91, 1}, {0x8A, 2}}));
    }

    sensor_ctrl_format_t s;
    ASSERT_TRUE(sdk.KV_VC_Sensor_Read(s));
    EXPECT_EQ(recordBytes(s), payload(0x91, counting()));
    ASSERT_TRUE(sdk.KV_VC_Sensor_Read(s));
    EXPECT_EQ(recordBytes(s), payload(0x8A, counting()));
    EXPECT_FALSE(sdk.KV_VC_Sensor_Read(s));
    EXPECT_EQ(sdk.KV_VC_Sensor_Read_Count(), 0);
}

TEST_F(SensorEngine, SensorBufferCapacityDropsTheOldestAndZeroDropsAll) {
    Queue_buffer_t q;
    ASSERT_TRUE(sdk.KV_VC_GetQueueBuffer(q));
    q.sensorBuf = 3;
    ASSERT_TRUE(sdk.KV_VC_SetQueueBuffer(q));
    std::vector<int> counts;
    sdk.pSensorE->add_SensorEvent([&](int, int cnt) {
        counts.push_back(cnt);
        return 0;
    });

    for (uint8_t i = 1; i <= 4; ++i)
        answer(payload(0x8A, {i}));
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 3}));
    sensor_ctrl_format_t s;
    for (uint8_t i = 2; i <= 4; ++i) {
        ASSERT_TRUE(sdk.KV_VC_Sensor_Read(s));
        EXPECT_EQ(s.dlc_cfg, i);
    }
    EXPECT_FALSE(sdk.KV_VC_Sensor_Read(s));

    q.sensorBuf = 0;
    ASSERT_TRUE(sdk.KV_VC_SetQueueBuffer(q));
    const Bytes dropped = payload(0x91, counting());
    EXPECT_FALSE(sdk.GotSensorData(dropped.data(), 17));
    EXPECT_EQ(sdk.KV_VC_Sensor_Read_Count(), 0);
    EXPECT_EQ(counts.size(), 4u) << "no callback for a dropped sample";
}

TEST_F(SensorEngine, ThrowingCallbackKeepsTheSampleQueued) {
    sdk.pSensorE->add_SensorEvent([](int, int) -> int { throw 1; });
    const Bytes p = payload(0x91, counting());
    EXPECT_NO_THROW(sdk.GotSensorData(p.data(), 17));
    EXPECT_EQ(sdk.KV_VC_Sensor_Read_Count(), 1);
}

// ---- Operations ---------------------------------------------------------------------------------

TEST_F(SensorEngine, SettingReadsTakeAWaitingAnswerAndSendTheirCommand) {
    struct Case {
        const char* name;
        std::function<bool(MivoSDK&, sensor_ctrl_format_t&)> read;
        uint8_t answerCode;
        uint8_t command;
    };
    const Case cases[] = {
        {"GetACCDurData", [](MivoSDK& s, auto& out) { return s.KV_VC_GetACCDurData(out); }, 0x92,
         0x52},
        {"GetGyroTHS", [](MivoSDK& s, auto& out) { return s.KV_VC_GetGyroTHS(out); }, 0x8B, 0x42},
        {"GetGyroDUR", [](MivoSDK& s, auto& out) { return s.KV_VC_GetGyroDUR(out); }, 0x8C, 0x44},
    };
    for (const auto& c : cases) {
        // An answer that came late for an earlier request serves this one.
        answer(payload(c.answerCode, counting()));
        sensor_ctrl_format_t out;
        ASSERT_TRUE(c.read(sdk, out)) << c.name;
        EXPECT_EQ(recordBytes(out), payload(c.answerCode, counting())) << c.name;
        EXPECT_EQ(peer.receive(21), frame(c.command, {}, 21)) << c.name;
    }
}

TEST_F(SensorEngine, AcknowledgedSettingsFollowTheStatus) {
    const auto ctrl = ctrlRecord();
    const auto ths = gyroThresholds();
    const auto dur = gyroDuration();
    const std::pair<uint8_t, std::function<bool(MivoSDK&)>> ops[] = {
        {0x53, [&](MivoSDK& s) { return s.KV_VC_SetACCINTData(ctrl); }},
        {0x55, [](MivoSDK& s) { return s.KV_VC_ACCCalibration(); }},
        {0x54, [&](MivoSDK& s) { return s.KV_VC_ConfigACCINT(ctrl); }},
        {0x46, [](MivoSDK& s) { return s.KV_VC_GyroCalibration(); }},
        {0x43, [&](MivoSDK& s) { return s.KV_VC_SetGyroTHS(ths); }},
        {0x45, [&](MivoSDK& s) { return s.KV_VC_SetGyroDUR(dur); }},
        {0x49, [&](MivoSDK& s) { return s.KV_VC_ConfigGyroINT(ctrl); }},
    };
    for (const auto& [code, op] : ops) {
        for (const auto& [status, accepted] : {std::pair{0, true}, {2, false}}) {
            answer(payload(0xA0, {static_cast<uint8_t>(status)}));
            EXPECT_EQ(op(sdk), accepted) << std::hex << int(code) << " status " << status;
            const Bytes sent = peer.receive(21);
            ASSERT_EQ(sent.size(), 21u);
            EXPECT_EQ(sent[2], code);
            EXPECT_EQ(sdk.GotAckData_count(), 0);
        }
    }
}

TEST_F(SensorEngine, SetFullScaleIsTrueOnlyForStatusZeroInPayloadByteThree) {
    const std::pair<Bytes, bool> cases[] = {
        {{0x00, 0x00, 0x00}, true},
        {{0xFF, 0xFF, 0x00}, true},  // bytes 1 and 2 do not count
        {{0x00, 0x00, 0x01}, false},
        {{0x00, 0x00, 0x80}, false},
    };
    for (const auto& [rest, expected] : cases) {
        answer(payload(0x8E, rest));
        EXPECT_EQ(sdk.KV_VC_Set_Acc_FullScale(0x04), expected) << int(rest[2]);
        EXPECT_EQ(peer.receive(21), frame(0x5F, {0x00, 0x04}, 21));
    }
    EXPECT_EQ(sdk.GotQSetAccFullScaleResult(), 1) << "empty queue reads as refused";
}

TEST_F(SensorEngine, GetFullScaleHandsOutTheValue) {
    answer(payload(0x8F, {0x55, 0x02, 0x66}));
    uint8_t scale = 0;
    ASSERT_TRUE(sdk.KV_VC_Get_Acc_FullScale(scale));
    EXPECT_EQ(scale, 0x02);
    EXPECT_EQ(peer.receive(21), frame(0x60, {0x00}, 21));
    EXPECT_EQ(sdk.GotQAccFullScaleData(), 0xFF) << "empty queue value";
}

TEST(SensorOps, ClosedPortFailsWithoutTakingWaitingAnswers) {
    MivoSDK sdk;
    sdk.KV_VC_Init();
    // Answers already waiting would be taken if an operation went on to poll after its write.
    const Bytes waiting[] = {payload(0xA0, {0x00}), payload(0x92, {}), payload(0x8B, {}),
                             payload(0x8C, {}),     payload(0x8E, {}), payload(0x8F, {})};
    for (const auto& p : waiting)
        sdk.console_Analysize(p.data(), 17);

    sensor_ctrl_format_t rec;
    uint8_t scale = 0;
    const std::function<bool()> ops[] = {
        [&] { return sdk.KV_VC_GetACCData(); },
        [&] { return sdk.KV_VC_GetGyroData(); },
        [&] { return sdk.KV_VC_GetACCDurData(rec); },
        [&] { return sdk.KV_VC_SetACCINTData(rec); },
        [&] { return sdk.KV_VC_ACCCalibration(); },
        [&] { return sdk.KV_VC_ConfigACCINT(rec); },
        [&] { return sdk.KV_VC_GetGyroTHS(rec); },
        [&] { return sdk.KV_VC_GetGyroDUR(rec); },
        [&] { return sdk.KV_VC_GyroCalibration(); },
        [&] { return sdk.KV_VC_SetGyroTHS(sensor_Gyro_format_t{}); },
        [&] { return sdk.KV_VC_SetGyroDUR(sensor_GyroDUR_format_t{}); },
        [&] { return sdk.KV_VC_ConfigGyroINT(rec); },
        [&] { return sdk.KV_VC_Set_Acc_FullScale(1); },
        [&] { return sdk.KV_VC_Get_Acc_FullScale(scale); },
    };
    for (std::size_t i = 0; i < std::size(ops); ++i)
        EXPECT_FALSE(ops[i]()) << "op " << i;
    EXPECT_EQ(sdk.GotAckData_count(), 1);
    EXPECT_EQ(sdk.GotQAccDurData_count(), 1);
    EXPECT_EQ(sdk.GotQGyroThsData_count(), 1);
    EXPECT_EQ(sdk.GotQGyroDuData_count(), 1);
    EXPECT_EQ(sdk.GotQSetAccFullScaleResult_count(), 1);
    EXPECT_EQ(sdk.GotQAccFullScaleData_count(), 1);
}

// Waits out the full answer wait once.
TEST_F(SensorEngine, DurationReadWithZeroCapacityNeverSucceeds) {
    Queue_buffer_t q;
    ASSERT_TRUE(sdk.KV_VC_GetQueueBuffer(q));
    q.qABuf = 0;
    ASSERT_TRUE(sdk.KV_VC_SetQueueBuffer(q));
    const Bytes late = payload(0x92, counting());
    EXPECT_FALSE(sdk.GotAccDurData(late.data(), 17));

    sensor_ctrl_format_t out = ctrlRecord();
    EXPECT_FALSE(sdk.KV_VC_GetACCDurData(out));
    EXPECT_EQ(recordBytes(out), recordBytes(ctrlRecord())) << "out-parameter left as it was";
}

}  // namespace
