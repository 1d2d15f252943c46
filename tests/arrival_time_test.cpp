// Every streamed record keeps the time its bytes were read from the port, and the waiting reads
// end when a record comes rather than at their timeout.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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

// Uses the system clock because the results are compared with the SDK's arrival times, which are
// microseconds on that same clock. A steady clock has another starting point and could not be
// compared.
int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Arrival : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can count on an
        // open port.
        ASSERT_TRUE(sdk.KV_VC_Init());
        ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    }

    // Declared before `sdk` and so destroyed after it: the SDK shuts down while the other end of
    // its port still exists.
    mivo::test::PtyPeer peer;
    MivoSDK sdk;
};

TEST_F(Arrival, EveryStreamedRecordCarriesTheTimeItArrived) {
    // `count` looks without taking anything, while `read` removes the record and gives its time.
    // The test needs both, to wait first and then check the timed read.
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
        // Taken before the bytes are sent, so the arrival time must fall between this moment and
        // the one just after the read.
        const int64_t before = nowMicros();
        ASSERT_TRUE(peer.send(c.bytes));
        ASSERT_TRUE(mivo::test::waitUntil([&] { return c.count(sdk) > 0; }));
        // -1 lies before any real time, so a read that returns true without setting `at` fails the
        // lower bound.
        int64_t at = -1;
        ASSERT_TRUE(c.read(sdk, at));
        EXPECT_GE(at, before);
        EXPECT_LE(at, nowMicros());
        // One frame must give exactly one record. For the dead-reckoning state this differs from
        // the read without a time, which returns true on an empty queue too.
        EXPECT_FALSE(c.read(sdk, at)) << "an empty queue gives nothing";
    }
}

TEST_F(Arrival, WaitingReadsEndWhenARecordComes) {
    KorvelMivoSDK::can_message_t m;
    KorvelMivoSDK::J1939_message_t j;
    int64_t at = 0;
    // Nothing has been sent yet, so both reads must come back false, one after its 20 ms and the
    // other with no waiting time at all.
    EXPECT_FALSE(sdk.KV_VC_CAN_Read_Wait(m, at, 20));
    EXPECT_FALSE(sdk.KV_VC_J1939_Read_Wait(j, at, 0));
    std::thread box([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the reads wait first
        peer.send(frame(0x81, {0, 0, 0, 0x01, 0x23, 0, 0, 1, 0x42}));
        // The pause lets the CAN read finish and the J1939 read begin its wait before the second
        // record is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.send(frame(0x83, {0x18, 0xFE, 0xF1, 0x17, 0x00, 0xFE, 0xF1, 8}));
    });
    const auto start = std::chrono::steady_clock::now();
    // Results are kept in variables and checked after the join. A failing ASSERT returns from the
    // test at once, and destroying a thread that is still joinable ends the program.
    const bool gotCan = sdk.KV_VC_CAN_Read_Wait(m, at, 10000);
    const bool gotJ1939 = sdk.KV_VC_J1939_Read_Wait(j, at, 10000);
    const auto waited = std::chrono::steady_clock::now() - start;
    box.join();
    ASSERT_TRUE(gotCan);
    EXPECT_EQ(m.id, 0x123u);
    EXPECT_EQ(m.data[0], 0x42);
    ASSERT_TRUE(gotJ1939);
    EXPECT_EQ(j.pgn, 0xFEF1u);
    // Records are due after roughly 100 ms, while two expired timeouts would take 20 s. The 5 s
    // limit leaves ample room for a slow machine.
    EXPECT_LT(waited, std::chrono::seconds(5)) << "woken by the records, not by the timeouts";
}

// A long read's records reach a waiting reader in batches; none may be held back or lost, in
// either library, and the records come in the order sent.
TEST_F(Arrival, AWaitingReaderGetsEveryFrameOfALongRead) {
    constexpr int kFrames = 600;  // more than one batch, less than the queue holds
    Bytes burst;
    std::vector<int> sent;
    for (int i = 0; i < kFrames; ++i) {
        // The marker is split over two data bytes, low byte first, because 600 does not fit in
        // one. 300 is sent as 2C 01 and read back as 0x2C | 1 << 8.
        const Bytes f = frame(0x81, {0, 0, 0, 0x01, 0x23, 0, 0, 2, static_cast<uint8_t>(i),
                                     static_cast<uint8_t>(i >> 8)});
        burst.insert(burst.end(), f.begin(), f.end());
        sent.push_back(i);
    }
    // Sends the burst from `box` and collects the markers `waitOne` reads until none comes.
    const auto collect = [&](mivo::test::PtyPeer& box, const std::function<int()>& waitOne) {
        std::vector<int> got;
        // Sending from a second thread lets the reader wait and take records while the burst is
        // still being written.
        std::thread writer([&] { box.send(burst); });
        // Markers run from 0 to 599, so -1 can stand for a timeout. The size test comes first,
        // which spares a last five-second wait once everything is there.
        for (int marker; static_cast<int>(got.size()) < kFrames && (marker = waitOne()) >= 0;)
            got.push_back(marker);
        // The thread uses `burst` and `box` by reference, so it must be finished before the lambda
        // returns.
        writer.join();
        return got;
    };

    EXPECT_EQ(collect(peer,
                      [&] {
                          KorvelMivoSDK::can_message_t m;
                          int64_t at = 0;
                          return sdk.KV_VC_CAN_Read_Wait(m, at, 5000) ? m.data[0] | m.data[1] << 8
                                                                      : -1;
                      }),
              sent);

    // The second library gets a port of its own, because the fixture's is held open by `sdk`.
    mivo::test::PtyPeer nativePeer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_TRUE(KV_VC_Init(h, nativePeer.path().c_str(), 921600));
    EXPECT_EQ(collect(nativePeer,
                      [&] {
                          // This is the other library's own `can_message_t`, not the one in
                          // KorvelMivoSDK, and its time is unsigned.
                          can_message_t c{};
                          uint64_t at = 0;
                          return KV_VC_CAN_Read_Wait(h, &c, &at, 5000) ? c.data[0] | c.data[1] << 8
                                                                       : -1;
                      }),
              sent);
    DisposeKVSDKClass(h);
}

// A callback runs while the rest of its read is still being decoded; the record it is told of
// is readable in it all the same.
TEST_F(Arrival, ACallbackReadsTheRecordItIsToldOf) {
    // Guards both vectors, which the callback fills while the test thread polls them.
    std::mutex mutex;
    std::vector<int> read;
    std::vector<int> counts;
    sdk.pCanE->add_CanEvent([&](KorvelMivoSDK::MIVOSDK_CAN_EVENT_E, int cnt) {
        KorvelMivoSDK::can_message_t m;
        // -1 marks a callback that found nothing to read. It matches no expected value, so the
        // loop at the end reports it.
        const int got = sdk.KV_VC_CAN_Read_Count() > 0 && sdk.KV_VC_CAN_Read(m) ? m.data[0] : -1;
        // Locked after the SDK calls, so the callback does not hold the test's mutex while it is
        // inside the SDK.
        std::lock_guard<std::mutex> lock(mutex);
        counts.push_back(cnt);
        read.push_back(got);
        return 0;
    });
    Bytes burst;
    for (int i = 0; i < 50; ++i) {
        const Bytes f = frame(0x81, {0, 0, 0, 0x01, 0x23, 0, 0, 1, static_cast<uint8_t>(i)});
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(peer.send(burst));
    ASSERT_TRUE(mivo::test::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return read.size() == 50;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(read[static_cast<std::size_t>(i)], i);
        // Each callback removes the record it was told of, so the next one finds a single record
        // again. A higher count would mean later records of the burst were queued before their
        // callback ran.
        EXPECT_EQ(counts[static_cast<std::size_t>(i)], 1);
    }
}

// Frames that come in one read are placed in time by where they lie in it: each frame's stamp
// is the read's time less the transfer time of the bytes after it, so frames sent back to back
// are stamped a frame's transfer time apart (21 bytes of 10 bits each at the line's rate), in
// both libraries. Split over several reads (the pty is quicker than the line) they still get
// rising stamps, none later than the read.
TEST(FrameStamps, FramesOfOneReadAreSpacedByTheLineRate) {
    constexpr int kFrames = 7;
    struct Reader {
        const char* name;
        // Opens `path` at `baud`; then reads one stamped CAN frame (false when none came).
        std::function<bool(const std::string&, int)> open;
        std::function<bool(int64_t&)> read;
        std::function<void()> close;
    };
    MivoSDK sdk;
    ASSERT_TRUE(sdk.KV_VC_Init());
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    const std::vector<Reader> readers = {
        {"class library", [&](const std::string& p, int b) { return sdk.KV_VC_OpenPort(p, b); },
         [&](int64_t& at) {
             KorvelMivoSDK::can_message_t m;
             return sdk.KV_VC_CAN_Read_Wait(m, at, 2000);
         },
         [&] { sdk.KV_VC_ClosePort(); }},
        {"native library", [&](const std::string& p, int b) { return KV_VC_Init(h, p.c_str(), b); },
         [&](int64_t& at) {
             can_message_t c{};
             uint64_t us = 0;
             const bool got = KV_VC_CAN_Read_Wait(h, &c, &us, 2000);
             at = static_cast<int64_t>(us);
             return got;
         },
         [&] { KV_VC_DeInit(h); }},
    };
    for (const Reader& r : readers) {
        for (const int baud : {921600, 115200}) {
            SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(baud));
            const int64_t frameMicros = (21 * 10'000'000LL + baud / 2) / baud;  // 228 at 921600
            mivo::test::PtyPeer peer;
            ASSERT_TRUE(r.open(peer.path(), baud));
            // The pty may hand a write over in more than one read now and then: the order holds
            // for every try, the exact spacing for at least one of a few.
            bool exact = false;
            for (int attempt = 0; attempt < 5 && !exact; ++attempt) {
                // A line could not bring a burst sooner than its transfer time after the last.
                std::this_thread::sleep_for(std::chrono::microseconds(2 * kFrames * frameMicros));
                const int64_t before = nowMicros();
                ASSERT_TRUE(peer.send(mivo::test::numberedCanAnswers(kFrames)));
                std::vector<int64_t> at(kFrames);
                for (int64_t& t : at)
                    ASSERT_TRUE(r.read(t));
                const int64_t after = nowMicros();
                EXPECT_GE(at.front(), before - kFrames * frameMicros);
                EXPECT_LE(at.back(), after + kFrames * frameMicros);
                exact = true;
                for (int i = 1; i < kFrames; ++i) {
                    const int64_t gap = at[i] - at[i - 1];
                    EXPECT_GT(gap, 0) << "frame " << i;
                    if (gap < frameMicros - 1 || gap > frameMicros + 1) exact = false;
                }
            }
            EXPECT_TRUE(exact) << "no burst came in one read spaced by the line rate";
            r.close();
        }
    }
    DisposeKVSDKClass(h);
}

}  // namespace
