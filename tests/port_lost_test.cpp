// "Is the port lost?" in both libraries: false while a box is merely quiet, true once the far
// end of the port went away, false again after the close.
#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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

}  // namespace
