// A second SDK object (or native handle) of the process takes the port object over: the first
// one's writes then fail and say so, and the first opens again once the second has closed or
// gone.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>

#include <chrono>
#include <string>

#include "support/PtyPeer.h"

namespace {

using namespace std::chrono_literals;

bool says(const std::string& error, const char* what) {
    return error.find(what) != std::string::npos;
}

KorvelMivoSDK::can_message_t classMessage(uint8_t first) {
    KorvelMivoSDK::can_message_t m;
    m.id = 0x123;
    m.dlc = 1;
    m.data[0] = first;
    return m;
}

can_message_t nativeMessage(uint8_t first) {
    can_message_t m{};
    m.id = 0x123;
    m.dlc = 1;
    m.data[0] = first;
    return m;
}

std::string nativeError(MivoSDK_B* h) {
    char buf[256] = {};
    KV_VC_GetLastError(h, buf, sizeof buf);
    return buf;
}

TEST(PortTakeover, ClassLibrary) {
    mivo::test::PtyPeer line1, line2;
    KorvelMivoSDK::MivoSDK first;
    first.KV_VC_Init();
    ASSERT_TRUE(first.KV_VC_OpenPort(line1.path(), 921600));
    {
        KorvelMivoSDK::MivoSDK second;
        second.KV_VC_Init();
        ASSERT_TRUE(second.KV_VC_OpenPort(line2.path(), 921600));

        EXPECT_FALSE(first.KV_VC_CAN_Write(classMessage(1)));
        EXPECT_TRUE(says(first.KV_VC_GetLastError(), "taken over")) << first.KV_VC_GetLastError();
        // The second one's port is in the way, and the error names it.
        EXPECT_FALSE(first.KV_VC_OpenPort(line1.path(), 921600));
        EXPECT_TRUE(says(first.KV_VC_GetLastError(), line2.path().c_str()))
            << first.KV_VC_GetLastError();
        ASSERT_TRUE(second.KV_VC_CAN_Write(classMessage(2)));
        EXPECT_EQ(line2.receive(21).at(11), 2);
        EXPECT_TRUE(line2.receive(1, 100ms).empty()) << "the first one's frame went out";

        // Once the second has closed, the first opens again.
        second.KV_VC_ClosePort();
        ASSERT_TRUE(first.KV_VC_OpenPort(line1.path(), 921600)) << first.KV_VC_GetLastError();
        ASSERT_TRUE(first.KV_VC_CAN_Write(classMessage(3)));
        EXPECT_EQ(line1.receive(21).at(11), 3);
        first.KV_VC_ClosePort();

        second.KV_VC_Init();
        ASSERT_TRUE(second.KV_VC_OpenPort(line2.path(), 921600));
    }
    // And once the second is gone.
    ASSERT_TRUE(first.KV_VC_OpenPort(line1.path(), 921600)) << first.KV_VC_GetLastError();
    ASSERT_TRUE(first.KV_VC_CAN_Write(classMessage(4)));
    EXPECT_EQ(line1.receive(21).at(11), 4);
    EXPECT_TRUE(line2.receive(1, 100ms).empty());
}

TEST(PortTakeover, NativeLibrary) {
    mivo::test::PtyPeer line1, line2;
    MivoSDK_B* first = CreateKVSDKClass();
    ASSERT_TRUE(KV_VC_Init(first, line1.path().c_str(), 921600));
    MivoSDK_B* second = CreateKVSDKClass();
    ASSERT_TRUE(KV_VC_Init(second, line2.path().c_str(), 921600));

    EXPECT_FALSE(KV_VC_CAN_Write(first, nativeMessage(1)));
    EXPECT_TRUE(says(nativeError(first), "taken over")) << nativeError(first);
    EXPECT_FALSE(KV_VC_Init(first, line1.path().c_str(), 921600));
    EXPECT_TRUE(says(nativeError(first), line2.path().c_str())) << nativeError(first);
    ASSERT_TRUE(KV_VC_CAN_Write(second, nativeMessage(2)));
    EXPECT_EQ(line2.receive(21).at(11), 2);
    EXPECT_TRUE(line2.receive(1, 100ms).empty()) << "the first handle's frame went out";

    KV_VC_DeInit(second);
    ASSERT_TRUE(KV_VC_Init(first, line1.path().c_str(), 921600)) << nativeError(first);
    ASSERT_TRUE(KV_VC_CAN_Write(first, nativeMessage(3)));
    EXPECT_EQ(line1.receive(21).at(11), 3);
    KV_VC_DeInit(first);

    ASSERT_TRUE(KV_VC_Init(second, line2.path().c_str(), 921600));
    DisposeKVSDKClass(second);
    ASSERT_TRUE(KV_VC_Init(first, line1.path().c_str(), 921600)) << nativeError(first);
    ASSERT_TRUE(KV_VC_CAN_Write(first, nativeMessage(4)));
    EXPECT_EQ(line1.receive(21).at(11), 4);
    DisposeKVSDKClass(first);
}

}  // namespace
