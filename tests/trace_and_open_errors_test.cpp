// Where the libraries' trace lines go, and why an open failed, in both libraries.
#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/PtyPeer.h"

namespace {

using KorvelMivoSDK::MivoSDK;
using namespace testing::internal;

// Both methods take the same lock, so a sink may append on one thread while the test looks on
// another. The vector itself is unguarded: code that touches `lines` directly must do so while no
// sink is running.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    // Compares whole lines, so a stray prefix or a line end left on by the library would count as
    // missing.
    bool has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines) {
            if (l == line) return true;
        }
        return false;
    }
};

// Restores the default sinks of both libraries whatever a test did.
struct TraceSinks : testing::Test {
    // The sinks belong to the process, not to an object, so one left behind would reach the next
    // test. The callbacks point at locals of the test body, which are already gone here; the
    // destructor also runs when an ASSERT ended the body early.
    ~TraceSinks() override {
        MivoSDK::KV_VC_SetTraceSink(KorvelMivoSDK::MIVO_TRACE_STDOUT);
        KV_VC_SetTraceSink(MIVOSDK_TRACE_STDOUT, nullptr, nullptr);
    }
};

TEST_F(TraceSinks, ClassLibraryModesChooseTheStream) {
    struct Case {
        KorvelMivoSDK::MIVO_TRACE_SINK_E sink;
        bool onStdout, onStderr;
    };
    for (const Case c : {Case{KorvelMivoSDK::MIVO_TRACE_STDOUT, true, false},
                         Case{KorvelMivoSDK::MIVO_TRACE_STDERR, false, true},
                         Case{KorvelMivoSDK::MIVO_TRACE_NONE, false, false}}) {
        SCOPED_TRACE(c.sink);
        MivoSDK::KV_VC_SetTraceSink(c.sink);
        // Both streams are captured in each case, so a line on the wrong stream fails the test as
        // surely as a lost one.
        CaptureStdout();
        CaptureStderr();
        { MivoSDK sdk; }
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        // Searched for as one string: the two lines must be neighbours in this order, while other
        // output around them is tolerated.
        const std::string lines = "Com port Instructure\nSDK Instructure\n";
        EXPECT_EQ(out.find(lines) != std::string::npos, c.onStdout) << out;
        EXPECT_EQ(err.find(lines) != std::string::npos, c.onStderr) << err;
    }
}

TEST_F(TraceSinks, ClassLibraryCallbackGetsWholeLinesAndMayReplaceItself) {
    Lines got;
    // The constructor's two lines bring this to 2, so the sink replaces itself while its second
    // call is still running. Whatever the destructor traces then meets MIVO_TRACE_NONE and must
    // leave the count alone.
    std::atomic<int> calls{0};
    MivoSDK::KV_VC_SetTraceSink([&](const std::string& line) {
        got.add(line);
        // A sink that changes the sink from inside itself must not deadlock.
        if (++calls == 2) MivoSDK::KV_VC_SetTraceSink(KorvelMivoSDK::MIVO_TRACE_NONE);
    });
    CaptureStdout();
    { MivoSDK sdk; }
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(got.has("Com port Instructure"));
    EXPECT_TRUE(got.has("SDK Instructure"));
    EXPECT_EQ(calls.load(), 2);  // nothing after the sink went
    EXPECT_EQ(out, "");

    // An empty function sends lines nowhere, and a throwing sink harms nobody.
    MivoSDK::KV_VC_SetTraceSink(std::function<void(const std::string&)>());
    CaptureStdout();
    { MivoSDK sdk; }
    EXPECT_EQ(GetCapturedStdout(), "");
    // An int is thrown rather than a std::exception, so the library has to stop exceptions of
    // other types too. `sdk` is destroyed with this sink still set, which puts its destructor to
    // the same test.
    MivoSDK::KV_VC_SetTraceSink([](const std::string&) { throw 1; });
    MivoSDK sdk;
    EXPECT_TRUE(sdk.KV_VC_Init());
}

// The C form of a sink: `user` comes back as the pointer given at registration, here the test's
// Lines. The text is copied into a std::string before returning.
void collect(const char* line, void* user) {
    static_cast<Lines*>(user)->add(line);
}

TEST_F(TraceSinks, NativeLibraryModesAndCallback) {
    Lines got;
    ASSERT_TRUE(KV_VC_SetTraceSink(MIVOSDK_TRACE_CALLBACK, &collect, &got));
    CaptureStdout();
    DisposeKVSDKClass(CreateKVSDKClass());
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(got.has("Create"));
    EXPECT_TRUE(got.has("MivoSDK_B Distructure"));

    // Refusals change nothing: the callback stays.
    EXPECT_FALSE(KV_VC_SetTraceSink(MIVOSDK_TRACE_CALLBACK, nullptr, nullptr));
    // 7 stands for a mode the library does not know. A usable callback goes with it, so the mode
    // alone can be the ground for refusal.
    EXPECT_FALSE(KV_VC_SetTraceSink(7, &collect, &got));
    got.lines.clear();
    // Disposing of a null handle still traces one line, a cheap way to ask where lines go without
    // creating an object.
    DisposeKVSDKClass(nullptr);
    EXPECT_TRUE(got.has("DisposeKVSDKClass"));

    ASSERT_TRUE(KV_VC_SetTraceSink(MIVOSDK_TRACE_STDERR, nullptr, nullptr));
    got.lines.clear();
    CaptureStderr();
    DisposeKVSDKClass(nullptr);
    // The library adds the line end on a stream; the callback above got the same text without it.
    EXPECT_EQ(GetCapturedStderr(), "DisposeKVSDKClass\n");
    EXPECT_TRUE(got.lines.empty());

    ASSERT_TRUE(KV_VC_SetTraceSink(MIVOSDK_TRACE_NONE, nullptr, nullptr));
    CaptureStdout();
    CaptureStderr();
    DisposeKVSDKClass(nullptr);
    EXPECT_EQ(GetCapturedStdout() + GetCapturedStderr(), "");
}

// A path whose open is refused for want of permission, also to root.
std::string unpermittedPath() {
    // Mode bits do not stop root, so chmod 0 would prove nothing there and a sysfs file takes its
    // place. An empty result means no such path was found, and refusals() then leaves the case
    // out.
    if (::geteuid() == 0)
        return ::access("/sys/kernel/notes", F_OK) == 0 ? "/sys/kernel/notes" : "";
    // Made once per process and reused, so repeated calls name the same file. mkstemp writes the
    // final name over the X's, which is why `name` is an array and not a pointer to a literal.
    static std::string path = [] {
        char name[] = "/tmp/mivo-no-permission-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) return std::string();
        ::close(fd);
        ::chmod(name, 0);
        return std::string(name);
    }();
    return path;
}

struct Refusal {
    std::string path;
    std::string reason;  // the whole text the libraries give
};

// The last entry matters: the native test takes back() as the reason its handle still holds after
// the loop.
std::vector<Refusal> refusals() {
    std::vector<Refusal> r = {
        {"/dev/mivo-no-such-port", "no such port: /dev/mivo-no-such-port"},
        {"/dev/null", "not a serial port: /dev/null"},
        {"/tmp", "not a serial port: /tmp"},
    };
    const std::string denied = unpermittedPath();
    if (!denied.empty()) r.push_back({denied, "permission denied: " + denied});
    return r;
}

TEST(OpenErrors, ClassLibrarySaysWhyAndTheSearchStopsAtOnce) {
    MivoSDK sdk;
    EXPECT_FALSE(sdk.KV_VC_OpenPort("/dev/null", 921600));  // before any initialisation
    EXPECT_EQ(sdk.KV_VC_GetLastError(), "no port object: the engine was not initialised");
    sdk.KV_VC_Init();
    for (const Refusal& c : refusals()) {
        SCOPED_TRACE(c.path);
        // With a rate the call tries that rate and returns a bool; without one it searches and
        // returns a number, -1 on failure.
        EXPECT_FALSE(sdk.KV_VC_OpenPort(c.path, 921600));
        EXPECT_EQ(sdk.KV_VC_GetLastError(), c.reason);
    }
    mivo::test::PtyPeer pty;
    // The path is a good one here, so the rate alone can be at fault.
    EXPECT_FALSE(sdk.KV_VC_OpenPort(pty.path(), 0));
    EXPECT_EQ(sdk.KV_VC_GetLastError(), "baud rate refused: " + pty.path() + " at 0 baud");
    ASSERT_TRUE(sdk.KV_VC_OpenPort(pty.path(), 921600));
    // A successful open clears the reason of the failure before it.
    EXPECT_EQ(sdk.KV_VC_GetLastError(), "");
    EXPECT_FALSE(sdk.KV_VC_OpenPort(pty.path(), 921600));
    EXPECT_EQ(sdk.KV_VC_GetLastError(), "port already open: " + pty.path());
    sdk.KV_VC_ClosePort();

    // Nothing another rate could mend: one attempt, not five.
    CaptureStdout();
    EXPECT_EQ(sdk.KV_VC_OpenPort("/dev/null"), -1);
    const std::string out = GetCapturedStdout();
    // Exact equality is what counts the attempts: one error line, then one closing line.
    EXPECT_EQ(out, "open port Error!!!\nclose port!!!\n");
    EXPECT_EQ(sdk.KV_VC_GetLastError(), "not a serial port: /dev/null");
}

TEST(OpenErrors, BusyPortNamesItsHolder) {
    mivo::test::PtyPeer pty;
    const int holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A flock belongs to the open file description, so this second descriptor blocks the library
    // even within the same process. That is why the expected pid is the test's own.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    char comm[64] = {};
    FILE* f = std::fopen("/proc/self/comm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(std::fgets(comm, sizeof comm, f), nullptr);
    std::fclose(f);
    // The kernel ends the name with a line feed, which the library's text does not have.
    comm[std::strcspn(comm, "\n")] = '\0';
    const std::string reason = "port busy: " + pty.path() + " is in use by pid " +
                               std::to_string(::getpid()) + " (" + comm + ")";

    MivoSDK sdk;
    sdk.KV_VC_Init();
    EXPECT_FALSE(sdk.KV_VC_OpenPort(pty.path(), 921600));
    EXPECT_EQ(sdk.KV_VC_GetLastError(), reason);
    CaptureStdout();
    EXPECT_EQ(sdk.KV_VC_OpenPort(pty.path()), -1);
    EXPECT_EQ(GetCapturedStdout(), "open port Error!!!\nclose port!!!\n");
    EXPECT_EQ(sdk.KV_VC_GetLastError(), reason);

    MivoSDK_B* h = CreateKVSDKClass();
    EXPECT_FALSE(KV_VC_Init(h, pty.path().c_str(), 921600));
    char text[256];
    EXPECT_EQ(KV_VC_GetLastError(h, text, sizeof text), static_cast<int>(reason.size()));
    EXPECT_EQ(text, reason);
    DisposeKVSDKClass(h);
    ::close(holder);
}

TEST(OpenErrors, NativeLibraryWritesTheReasonLikeSnprintf) {
    // Large enough for the longest reason: "permission denied: " is 19 characters and the
    // temporary path 30, so 49 and the terminator need 50.
    char text[64];
    // -1 marks a missing handle, as distinct from 0, which means there is no error to tell.
    EXPECT_EQ(KV_VC_GetLastError(nullptr, text, sizeof text), -1);
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KV_VC_GetLastError(h, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    for (const Refusal& c : refusals()) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(KV_VC_Init(h, c.path.c_str(), 921600));
        EXPECT_EQ(KV_VC_GetLastError(h, text, sizeof text), static_cast<int>(c.reason.size()));
        EXPECT_EQ(text, c.reason);
    }
    // Cut short but terminated; the result still tells the full length.
    const std::string last = refusals().back().reason;
    char small[6];
    // Filled with non-zero bytes, so a forgotten terminator cannot go unnoticed. Six bytes leave
    // room for five characters: "permission denied: ..." becomes "permi".
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(KV_VC_GetLastError(h, small, sizeof small), static_cast<int>(last.size()));
    EXPECT_EQ(std::string(small), last.substr(0, 5));
    // A size of 0 only asks for the length; the buffer may then be null.
    EXPECT_EQ(KV_VC_GetLastError(h, nullptr, 0), static_cast<int>(last.size()));
    EXPECT_EQ(KV_VC_GetLastError(h, small, 0), static_cast<int>(last.size()));

    mivo::test::PtyPeer pty;
    // The handle that failed several times can still be opened, and success empties its reason.
    ASSERT_TRUE(KV_VC_Init(h, pty.path().c_str(), 921600));
    EXPECT_EQ(KV_VC_GetLastError(h, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    DisposeKVSDKClass(h);
}

}  // namespace
