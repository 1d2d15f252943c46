// Values the wire cannot carry are refused by both libraries with false and nothing written,
// where the old writers masked them into other, valid values; the edges the box does define
// still go out.
#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/PtyPeer.h"

namespace {

enum class Field {
    CanMode,
    CanRtr,
    StandardId,
    ExtendedId,
    CanDlc,
    Speed,
    Priority,
    J1939Dlc,
    BusMode
};

struct Refused {
    const char* what;
    Field field;
    uint32_t value;
};

const Refused kRefused[] = {
    {"mode 2", Field::CanMode, 2},
    {"rtr 2", Field::CanRtr, 2},
    {"11-bit identifier 0x800", Field::StandardId, 0x800},
    {"29-bit identifier 0x20000000", Field::ExtendedId, 0x20000000},
    {"CAN dlc 16", Field::CanDlc, 16},
    {"speed 6", Field::Speed, 6},
    {"speed 7", Field::Speed, 7},
    {"speed 9", Field::Speed, 9},
    {"speed 256 (its low byte is 1 Mbit/s)", Field::Speed, 256},
    {"J1939 priority 8", Field::Priority, 8},
    {"J1939 dlc 9", Field::J1939Dlc, 9},
    {"bus mode 10", Field::BusMode, 10},
    {"bus mode 0x0F", Field::BusMode, 0x0F},
    {"bus mode 0x12", Field::BusMode, 0x12},
};

// A message the wire carries, with the case's field set.
template <typename Can>
Can canWith(const Refused& c) {
    Can m{};
    m.id = 0x123;
    m.dlc = 8;
    switch (c.field) {
        case Field::CanMode:
            m.mode = static_cast<uint8_t>(c.value);
            break;
        case Field::CanRtr:
            m.rtr = static_cast<uint8_t>(c.value);
            break;
        case Field::StandardId:
            m.id = c.value;
            break;
        case Field::ExtendedId:
            m.mode = 1;
            m.id = c.value;
            break;
        case Field::CanDlc:
            m.dlc = static_cast<uint8_t>(c.value);
            break;
        default:
            break;
    }
    return m;
}

template <typename J1939>
J1939 j1939With(const Refused& c) {
    J1939 m{};
    m.p = c.field == Field::Priority ? static_cast<uint8_t>(c.value) : 6;
    m.pgn = 0xFEF1;
    m.dlc = c.field == Field::J1939Dlc ? static_cast<uint8_t>(c.value) : 8;
    return m;
}

bool isCan(Field f) {
    return f == Field::CanMode || f == Field::CanRtr || f == Field::StandardId ||
           f == Field::ExtendedId || f == Field::CanDlc;
}

void expectSilence(const mivo::test::PtyPeer& peer, const char* what) {
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(20)).empty()) << what;
}

TEST(RefusedValues, ClassLibrary) {
    namespace K = KorvelMivoSDK;
    mivo::test::PtyPeer peer;
    K::MivoSDK sdk;
    ASSERT_TRUE(sdk.KV_VC_Init());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    for (const Refused& c : kRefused) {
        bool sent = true;
        if (isCan(c.field)) {
            sent = sdk.KV_VC_CAN_Write(canWith<K::can_message_t>(c));
        } else if (c.field == Field::Speed) {
            K::can_config_t cfg{};
            cfg.speed = static_cast<K::CAN_SPEED_E>(c.value);
            sent = sdk.KV_VC_CAN_Config(cfg);
        } else if (c.field == Field::BusMode) {
            sent = sdk.KV_VC_ModeActive(0, static_cast<uint8_t>(c.value));
        } else {
            sent = sdk.KV_VC_J1939_Write(j1939With<K::J1939_message_t>(c));
        }
        EXPECT_FALSE(sent) << c.what;
        expectSilence(peer, c.what);
    }
    // The largest values the wire does carry.
    K::can_message_t edge{};
    edge.mode = 1;
    edge.rtr = 1;
    edge.id = 0x1FFFFFFF;
    edge.dlc = 15;
    EXPECT_TRUE(sdk.KV_VC_CAN_Write(edge));
    EXPECT_EQ(peer.receive(21).size(), 21u);
    K::J1939_message_t j{};
    j.p = 7;
    j.pgn = 0x3FFFF;
    j.dlc = 8;
    EXPECT_TRUE(sdk.KV_VC_J1939_Write(j));
    EXPECT_EQ(peer.receive(21).size(), 21u);
}

TEST(RefusedValues, NativeLibrary) {
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
    for (const Refused& c : kRefused) {
        bool sent = true;
        if (isCan(c.field)) {
            sent = KV_VC_CAN_Write(h, canWith<can_message_t>(c));
        } else if (c.field == Field::Speed) {
            can_config_t cfg{};
            cfg.speed = static_cast<can_speed>(c.value);
            sent = KV_VC_CAN_Config(h, cfg);
        } else if (c.field == Field::BusMode) {
            sent = KV_VC_ModeActive(h, 0, static_cast<uint8_t>(c.value));
        } else {
            sent = KV_VC_J1939_Write(h, j1939With<J1939_message_t>(c));
        }
        EXPECT_FALSE(sent) << c.what;
        char why[200] = {};
        KV_VC_GetLastError(h, why, sizeof why);
        EXPECT_NE(std::string(why).find("refused before sending"), std::string::npos)
            << c.what << ": " << why;
        expectSilence(peer, c.what);
    }
    can_message_t edge{};
    edge.id = 0x7FF;
    edge.rtr = 1;
    edge.dlc = 15;
    EXPECT_TRUE(KV_VC_CAN_Write(h, edge));
    EXPECT_EQ(peer.receive(21).size(), 21u);
    DisposeKVSDKClass(h);
}

// A filter of port 1, bank 2 with an identifier and mask that a reset must not send.
template <typename Filter>
Filter filterOfType(uint8_t type) {
    Filter f{};
    f.type = type;
    f.port = 1;
    f.bank = 2;
    f.mode = 1;
    f.filterId = 0x12345678;
    f.filterMask = 0x1FFFFFFF;
    return f;
}

// Every filter type from 2 up but 3 resets one bank: the frame of type 2 (code 0x05, byte 5 =
// 0x00, no identifier or mask); 3 resets them all.
TEST(FilterTypes, EveryTypeFromTwoButThreeSendsTypeTwosFrame) {
    const std::vector<uint8_t> typeTwo = [] {
        std::vector<uint8_t> f(21, 0x00);
        f[0] = 0x10;
        f[1] = 0x02;
        f[2] = 0x05;
        f[3] = 1;  // port
        f[4] = 2;  // bank
        f[19] = 0x10;
        f[20] = 0x03;
        return f;
    }();
    std::vector<uint8_t> typeThree = typeTwo;
    typeThree[5] = 0x01;
    const std::vector<uint8_t> ack = {0x10, 0x02, 0xA0, 0, 0, 0, 0, 0, 0,    0,   0,
                                      0,    0,    0,    0, 0, 0, 0, 0, 0x10, 0x03};
    const std::pair<uint8_t, const std::vector<uint8_t>*> cases[] = {
        {2, &typeTwo}, {3, &typeThree}, {4, &typeTwo}, {7, &typeTwo}, {255, &typeTwo}};

    namespace K = KorvelMivoSDK;
    mivo::test::PtyPeer sdkPeer;
    K::MivoSDK sdk;
    ASSERT_TRUE(sdk.KV_VC_Init());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(sdkPeer.path(), 921600));
    mivo::test::PtyPeer nativePeer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_TRUE(KV_VC_Init(h, nativePeer.path().c_str(), 921600));

    for (const auto& [type, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(type));
        std::vector<uint8_t> sent;
        std::thread box([&] {
            sent = sdkPeer.receive(21);
            sdkPeer.send(ack);
        });
        EXPECT_TRUE(sdk.KV_VC_CAN_Filter_Config(filterOfType<K::can_filter_config_t>(type)));
        box.join();
        EXPECT_EQ(sent, *expected) << "class library";

        box = std::thread([&] {
            sent = nativePeer.receive(21);
            nativePeer.send(ack);
        });
        EXPECT_TRUE(KV_VC_CAN_Filter_Config(h, filterOfType<can_filter_config_t>(type)));
        box.join();
        EXPECT_EQ(sent, *expected) << "native library";
    }
    DisposeKVSDKClass(h);
}

}  // namespace
