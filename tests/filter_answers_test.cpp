// The filter counts of both libraries tell "the box did not answer" from "no filters": the
// first calls give 0 for both, the added forms return false for the first only.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>

#include <cstdint>
#include <string>
#include <thread>

#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace {

using mivo::test::Bytes;
using mivo::test::frame;

// Answers the next request of `length` bytes with `answer`, on a thread of its own.
std::thread answerOnce(const mivo::test::PtyPeer& peer, std::size_t length, Bytes answer) {
    return std::thread([&peer, length, answer] {
        if (peer.receive(length).size() == length) peer.send(answer);
    });
}

const Bytes kJ1939NoFilters = frame(0x88, {0, 0, 0});  // port 0, count 0
const Bytes kJ1708NoFilters = frame(0xA4, {0});

TEST(FilterAnswers, ClassLibrary) {
    mivo::test::PtyPeer peer;
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));

    int j1939 = 7;
    EXPECT_FALSE(sdk.KV_VC_J1939_get_filter_count(0, j1939));  // a silent box
    EXPECT_EQ(j1939, 7);
    EXPECT_NE(sdk.KV_VC_GetLastError().find("no answer"), std::string::npos);
    std::thread box = answerOnce(peer, 21, kJ1939NoFilters);
    EXPECT_TRUE(sdk.KV_VC_J1939_get_filter_count(0, j1939));
    box.join();
    EXPECT_EQ(j1939, 0);

    uint8_t j1708 = 7;
    EXPECT_FALSE(sdk.KV_VC_J1708_get_filter_count(j1708));
    EXPECT_EQ(j1708, 7);
    box = answerOnce(peer, 21, kJ1708NoFilters);
    EXPECT_TRUE(sdk.KV_VC_J1708_get_filter_count(j1708));
    box.join();
    EXPECT_EQ(j1708, 0);
}

TEST(FilterAnswers, NativeLibrary) {
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));

    int j1939 = 7;
    EXPECT_FALSE(KV_VC_J1939_Filter_Count(h, 0, &j1939));
    EXPECT_EQ(j1939, 7);
    char why[128] = {};
    KV_VC_GetLastError(h, why, sizeof why);
    EXPECT_NE(std::string(why).find("no answer"), std::string::npos) << why;
    std::thread box = answerOnce(peer, 21, kJ1939NoFilters);
    EXPECT_TRUE(KV_VC_J1939_Filter_Count(h, 0, &j1939));
    box.join();
    EXPECT_EQ(j1939, 0);

    uint8_t j1708 = 7;
    EXPECT_FALSE(KV_VC_J1708_Filter_Count(h, &j1708));
    EXPECT_EQ(j1708, 7);
    box = answerOnce(peer, 27, kJ1708NoFilters);  // the native J1708 commands are 27 bytes
    EXPECT_TRUE(KV_VC_J1708_Filter_Count(h, &j1708));
    box.join();
    EXPECT_EQ(j1708, 0);
    EXPECT_FALSE(KV_VC_J1708_get_filter_count(h, &j1708)) << "the older form: no filters";

    EXPECT_FALSE(KV_VC_J1939_Filter_Count(nullptr, 0, &j1939));
    EXPECT_FALSE(KV_VC_J1708_Filter_Count(h, nullptr));
    DisposeKVSDKClass(h);
}

// The C form of the J1939 filter command: an add goes out as command 0x09 and waits for the
// acknowledgement; a removal, and a PGN the box cannot name, are refused without sending.
TEST(FilterAnswers, NativeJ1939FilterConfig) {
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
    Bytes sent;
    std::thread box([&] {
        sent = peer.receive(21);
        peer.send(frame(0xA0, {0}));
    });
    EXPECT_TRUE(KV_VC_J1939Filter_Config(h, 1, 0, 0xF004));
    box.join();
    ASSERT_EQ(sent.size(), 21u);
    EXPECT_EQ(sent[2], 0x09);
    EXPECT_FALSE(KV_VC_J1939Filter_Config(h, 2, 0, 0xF004));
    // The add names its PGN by the row of the box's table: one the table lacks would go out
    // as row 0's PGN.
    EXPECT_FALSE(KV_VC_J1939Filter_Config(h, 1, 0, 0x12345));
    char why[128] = {};
    KV_VC_GetLastError(h, why, sizeof why);
    EXPECT_NE(std::string(why).find("PGN 0x12345 is not in the parameter group table"),
              std::string::npos)
        << why;
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(50)).empty());
    EXPECT_FALSE(KV_VC_J1939Filter_Config(nullptr, 1, 0, 0xF004));
    DisposeKVSDKClass(h);
}

}  // namespace
