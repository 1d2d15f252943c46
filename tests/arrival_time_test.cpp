// Every streamed record keeps the time its bytes were read from the port, and the waiting reads
// end when a record comes rather than at their timeout.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace {

using KorvelMivoSDK::MivoSDK;
using mivo::test::Bytes;
using mivo::test::frame;

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Arrival : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sdk.KV_VC_Init());
        ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    }

    mivo::test::PtyPeer peer;
    MivoSDK sdk;
};

TEST_F(Arrival, EveryStreamedRecordCarriesTheTimeItArrived) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<int(MivoSDK&)> count;
        std::function<bool(MivoSDK&, int64_t&)> read;
    };
    const std::vector<Case> cases = {
        {"raw CAN", frame(0x81, {0, 0, 0, 0x07, 0xE8, 0, 0, 8, 1}),
         [](MivoSDK& s) { return s.KV_VC_CAN_Read_Count(); },
         [](MivoSDK& s, int64_t& t) {
             KorvelMivoSDK::can_message_t m;
             return s.KV_VC_CAN_Read(m, t);
         }},
        {"J1939", frame(0x83, {0x18, 0xFE, 0xF1, 0x17, 0x00, 0xFE, 0xF1, 8}),
         [](MivoSDK& s) { return s.KV_VC_J1939_Read_Count(); },
         [](MivoSDK& s, int64_t& t) {
             KorvelMivoSDK::J1939_message_t m;
             return s.KV_VC_J1939_Read(m, t);
         }},
        {"OBD-II", frame(0x82, {0, 0, 0x07, 0xE8, 1, 0x0D, 0, 1, 50}),
         [](MivoSDK& s) { return s.KV_VC_OBD2_Read_Count(); },
         [](MivoSDK& s, int64_t& t) {
             KorvelMivoSDK::OBD2_message_t m;
             return s.KV_VC_OBD2_Read(m, t);
         }},
        {"J1708", frame(0x84, {0x80, 1, 2, 0xA, 0xB}),
         [](MivoSDK& s) { return s.KV_VC_J1708_Read_Count(); },
         [](MivoSDK& s, int64_t& t) {
             KorvelMivoSDK::J1708_message_t m;
             return s.KV_VC_J1708_Read(m, t);
         }},
        {"sensor sample", frame(0x8A, {1}), [](MivoSDK& s) { return s.KV_VC_Sensor_Read_Count(); },
         [](MivoSDK& s, int64_t& t) {
             KorvelMivoSDK::sensor_ctrl_format_t m;
             return s.KV_VC_Sensor_Read(m, t);
         }},
        {"dead-reckoning state", frame(0xB7, {1}),
         [](MivoSDK& s) { return s.KV_VC_ADR_State_Read_Count(); },
         [](MivoSDK& s, int64_t& t) {
             KorvelMivoSDK::ADR_status_t m;
             return s.KV_VC_ADR_State_Read(m, t);
         }},
        {"CAN error", frame(0xB8, {1}), [](MivoSDK& s) { return s.KV_VC_CAN_Error_Read_Count(); },
         [](MivoSDK& s, int64_t& t) {
             KorvelMivoSDK::can_error_t m;
             return s.KV_VC_CAN_Error_Read(m, t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = nowMicros();
        ASSERT_TRUE(peer.send(c.bytes));
        ASSERT_TRUE(mivo::test::waitUntil([&] { return c.count(sdk) > 0; }));
        int64_t at = -1;
        ASSERT_TRUE(c.read(sdk, at));
        EXPECT_GE(at, before);
        EXPECT_LE(at, nowMicros());
        EXPECT_FALSE(c.read(sdk, at)) << "an empty queue gives nothing";
    }
}

TEST_F(Arrival, WaitingReadsEndWhenARecordComes) {
    KorvelMivoSDK::can_message_t m;
    KorvelMivoSDK::J1939_message_t j;
    int64_t at = 0;
    EXPECT_FALSE(sdk.KV_VC_CAN_Read_Wait(m, at, 20));
    EXPECT_FALSE(sdk.KV_VC_J1939_Read_Wait(j, at, 0));
    std::thread box([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the reads wait first
        peer.send(frame(0x81, {0, 0, 0, 0x01, 0x23, 0, 0, 1, 0x42}));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.send(frame(0x83, {0x18, 0xFE, 0xF1, 0x17, 0x00, 0xFE, 0xF1, 8}));
    });
    const auto start = std::chrono::steady_clock::now();
    const bool gotCan = sdk.KV_VC_CAN_Read_Wait(m, at, 10000);
    const bool gotJ1939 = sdk.KV_VC_J1939_Read_Wait(j, at, 10000);
    const auto waited = std::chrono::steady_clock::now() - start;
    box.join();
    ASSERT_TRUE(gotCan);
    EXPECT_EQ(m.id, 0x123u);
    EXPECT_EQ(m.data[0], 0x42);
    ASSERT_TRUE(gotJ1939);
    EXPECT_EQ(j.pgn, 0xFEF1u);
    EXPECT_LT(waited, std::chrono::seconds(5)) << "woken by the records, not by the timeouts";
}

}  // namespace
