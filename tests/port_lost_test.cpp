// "Is the port lost?" in both libraries: false while a box is merely quiet, true once the far
// end of the port went away, false again after the close; the class library's PortEvent, and
// writes after the loss.
#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

// A pseudo-terminal whose far end the test can close, as an unplugged adapter looks.
struct Unpluggable {
    Unpluggable() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        char name[128] = {};
        if (::ptsname_r(master, name, sizeof name) == 0) path = name;
    }
    ~Unpluggable() { unplug(); }
    void unplug() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    int master = -1;
    std::string path;
};

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

TEST(PortLost, ClassLibraryTellsAGonePortFromAQuietOne) {
    Unpluggable pty;
    ASSERT_FALSE(pty.path.empty());
    KorvelMivoSDK::MivoSDK sdk;
    EXPECT_FALSE(sdk.KV_VC_IsPortLost());  // nothing open yet
    ASSERT_TRUE(sdk.KV_VC_Init());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(pty.path, 921600));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sdk.KV_VC_IsPortLost());  // open and quiet

    pty.unplug();
    EXPECT_TRUE(eventually([&] { return sdk.KV_VC_IsPortLost(); }));
    ASSERT_TRUE(sdk.KV_VC_ClosePort());
    EXPECT_FALSE(sdk.KV_VC_IsPortLost());
}

TEST(PortLost, NativeLibraryTellsAGonePortFromAQuietOne) {
    EXPECT_FALSE(KV_VC_IsPortLost(nullptr));
    Unpluggable pty;
    ASSERT_FALSE(pty.path.empty());
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(KV_VC_IsPortLost(h));
    ASSERT_TRUE(KV_VC_Init(h, pty.path.c_str(), 921600));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(KV_VC_IsPortLost(h));

    pty.unplug();
    EXPECT_TRUE(eventually([&] { return KV_VC_IsPortLost(h); }));
    EXPECT_TRUE(KV_VC_DeInit(h));
    EXPECT_FALSE(KV_VC_IsPortLost(h));
    DisposeKVSDKClass(h);
}

// The loss is announced once, on the receive side, and a callback may close the port from
// there; from then on writes fail at once.
TEST(PortLost, ClassLibraryRaisesPortEventOnceAndWritesFail) {
    Unpluggable pty;
    ASSERT_FALSE(pty.path.empty());
    KorvelMivoSDK::MivoSDK sdk;
    ASSERT_TRUE(sdk.KV_VC_Init());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(pty.path, 921600));
    std::atomic<int> raised{0};
    std::atomic<bool> lostSeen{false};
    sdk.pPortE->add_PortEvent([&] {
        lostSeen = sdk.KV_VC_IsPortLost();
        return ++raised;
    });
    const KorvelMivoSDK::can_message_t m{};
    EXPECT_TRUE(sdk.KV_VC_CAN_Write(m));

    pty.unplug();
    EXPECT_TRUE(eventually([&] { return raised.load() > 0; }));
    EXPECT_TRUE(lostSeen);
    EXPECT_FALSE(sdk.KV_VC_CAN_Write(m));
    ASSERT_TRUE(sdk.KV_VC_ClosePort());  // a close is no loss
    EXPECT_EQ(raised, 1);
}

TEST(PortLost, ClassLibraryCallbackMayCloseThePortItWasToldAbout) {
    Unpluggable pty;
    ASSERT_FALSE(pty.path.empty());
    KorvelMivoSDK::MivoSDK sdk;
    ASSERT_TRUE(sdk.KV_VC_Init());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(pty.path, 921600));
    std::atomic<bool> closed{false};
    sdk.pPortE->add_PortEvent([&] {
        closed = sdk.KV_VC_ClosePort();
        return 0;
    });
    pty.unplug();
    EXPECT_TRUE(eventually([&] { return closed.load(); }));
    EXPECT_FALSE(sdk.KV_VC_IsPortLost());
}

}  // namespace
