// Creation, opening and disposal of handles: the trace lines, the port list, the shared port
// object, and the C boundary's answers to null handles and pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "native_support.h"

namespace {

using namespace mivo::native_test;

// Splits captured output the way std::getline does: a final newline adds no empty entry, while a
// blank line in the middle is kept, so "a\n\nb\n" gives "a", "" and "b". A stray blank trace line
// therefore shows up in the comparisons.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Captures everything from creation to disposal and compares it as one sequence, so a missing,
// extra or reordered line fails. The calls that list the ports add no lines: nothing is expected
// between "Initial console" and "DisposeKVSDKClass".
TEST(NativeLifecycle, TraceLinesFromCreationToDisposal) {
    mivo::test::PtyPeer peer;
    testing::internal::CaptureStdout();
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    // Kept in a variable and asserted after the output has been fetched; returning from the test
    // here would leave stdout captured.
    const bool opened = KV_VC_Init(h, peer.path().c_str(), 921600);
    const int count = KV_VC_GetCommPortCount(h);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[MIVOSDK_PORT_NAME_MAX];
        ASSERT_TRUE(KV_VC_GetCommPort(h, i, name));
        names.push_back(name);
    }
    DisposeKVSDKClass(h);
    // Fetched after the disposal, because the last five expected lines are written by it.
    const std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(opened);

    std::vector<std::string> expected = {"Create", "Com port Instructure", "SDK Instructure",
                                         "Create serial port"};
    // The ports differ from machine to machine, so the names come from the library itself. With
    // two ports the trace holds both names, then "2", then "921600"; with none, "0" follows
    // "Create serial port" directly.
    expected.insert(expected.end(), names.begin(), names.end());
    for (const std::string& line :
         {std::to_string(count), std::string("921600"), std::string("Initial console"),
          std::string("DisposeKVSDKClass"), std::string("Not Null"),
          std::string("MivoSDK_B Distructure"), std::string("console Distructure"),
          std::string("comPort_hal Distructure")}) {
        expected.push_back(line);
    }
    EXPECT_EQ(got, expected);
}

// The capture starts after creation and ends before disposal, so it holds the output of the open
// alone.
TEST(NativeLifecycle, FailedOpenStillTracesTheRateButDoesNotInitialise) {
    MivoSDK_B* h = CreateKVSDKClass();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(KV_VC_Init(h, "/dev/mivo-no-such-port", 19200));
    const std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
    DisposeKVSDKClass(h);
    // Guards the call to back() below, which is undefined on an empty vector.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "19200");
    for (const std::string& line : got)
        EXPECT_NE(line, "Initial console");
}

// Compares the raw text, newline included: neither "Not Null" nor a destructor line may follow for
// a null handle.
TEST(NativeLifecycle, DisposingNullWritesOnlyItsOwnLine) {
    testing::internal::CaptureStdout();
    DisposeKVSDKClass(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DisposeKVSDKClass\n");
}

// An index out of range is no failure for the caller: the call returns true and puts "Error" where
// the name would be. Tried with the first index past the end, which is 0 on a machine without
// ports, and with a negative one.
TEST(NativeLifecycle, IndexOutsideThePortListNamesError) {
    MivoSDK_B* h = CreateKVSDKClass();
    char name[MIVOSDK_PORT_NAME_MAX];
    std::memset(name, 'x', sizeof name);
    for (int index : {KV_VC_GetCommPortCount(h), -1}) {
        ASSERT_TRUE(KV_VC_GetCommPort(h, index, name));
        // Six bytes: the five letters and the terminator.
        EXPECT_EQ(std::memcmp(name, "Error", 6), 0) << index;
        EXPECT_EQ(name[6], 'x') << "nothing written past the terminator";
    }
    DisposeKVSDKClass(h);
}

// Creating the second handle is enough to close the first one's port, before the second has opened
// anything.
TEST(NativeLifecycle, SecondHandleTakesOverThePort) {
    mivo::test::PtyPeer peer;
    MivoSDK_B* first = CreateKVSDKClass();
    ASSERT_TRUE(KV_VC_Init(first, peer.path().c_str(), 921600));
    MivoSDK_B* second = CreateKVSDKClass();

    // The first handle's port was closed, so the device is free to open again.
    ASSERT_TRUE(KV_VC_Init(second, peer.path().c_str(), 921600));
    EXPECT_FALSE(KV_VC_CAN_Write(first, canMessage(0x111)));  // its port is gone
    EXPECT_TRUE(KV_VC_CAN_Write(second, canMessage(0x222)));
    // The first frame to arrive is 0x222, so the refused 0x111 never reached the terminal; the
    // short wait after it shows that nothing else follows.
    EXPECT_EQ(peer.receive(21), canFrame(0x222));
    EXPECT_TRUE(peer.receive(1, std::chrono::milliseconds(100)).empty());

    // Answers reach only the handle that holds the port.
    ASSERT_TRUE(peer.send(canAnswer(1)));
    // Waits for the second handle to decode the answer first; otherwise the zero count of the
    // first handle could just mean that nothing had arrived yet.
    EXPECT_TRUE(eventually([&] { return KV_VC_CAN_Read_Count(second) == 1; }));
    EXPECT_EQ(KV_VC_CAN_Read_Count(first), 0);

    // Disposing the older handle leaves the newer one's port alone.
    DisposeKVSDKClass(first);
    EXPECT_TRUE(KV_VC_CAN_Write(second, canMessage(0x333)));
    EXPECT_EQ(peer.receive(21), canFrame(0x333));
    DisposeKVSDKClass(second);
}

TEST(NativeLifecycle, CopiesOfAHandleShareOneEngine) {
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
    {
        MivoSDK_B copy(*h);
        EXPECT_TRUE(copy.VC_CAN_Write(canMessage(0x444)));
    }  // the copy goes; the engine stays with the handle
    // Read after the copy's destructor has run, then followed by another write through the handle:
    // destroying a copy must not close the port.
    EXPECT_EQ(peer.receive(21), canFrame(0x444));
    EXPECT_TRUE(KV_VC_CAN_Write(h, canMessage(0x555)));
    EXPECT_EQ(peer.receive(21), canFrame(0x555));
    DisposeKVSDKClass(h);
}

TEST(NativeLifecycle, NullHandleAndNullPointersAreRefused) {
    can_message_t c{};
    J1939_message_t j{};
    OBD2_message_t o{};
    J1708_message_t m{};
    sensor_ctrl_format_t s{};
    can_fw_ver_t v{};
    // Recognisable start values, here and in count and name, so that a refused call that still
    // writes to its output is noticed.
    uint32_t dw = 0x55;
    uint8_t count = 0x66;
    char name[MIVOSDK_PORT_NAME_MAX] = "untouched";

    EXPECT_FALSE(KV_VC_Init(nullptr, "/dev/null", 9600));
    EXPECT_FALSE(KV_VC_DeInit(nullptr));
    EXPECT_FALSE(KV_VC_GetCommPort(nullptr, 0, name));
    EXPECT_EQ(KV_VC_GetCommPortCount(nullptr), 0);
    EXPECT_FALSE(KV_VC_CAN_Write(nullptr, c));
    EXPECT_FALSE(KV_VC_CAN_Read(nullptr, &c, &dw));
    EXPECT_FALSE(KV_VC_J1939_Read(nullptr, &j, &dw));
    EXPECT_EQ(dw, 0x55u);
    EXPECT_FALSE(KV_VC_OBD2_Read(nullptr, &o, &dw));
    EXPECT_FALSE(KV_VC_J1708_get_filter_count(nullptr, &count));
    EXPECT_EQ(count, 0x66);
    // Calls that return a value instead of success answer 0 for a null handle.
    EXPECT_EQ(KV_VC_J1939Filter_Get(nullptr, 0, 0), 0u);
    EXPECT_EQ(KV_VC_J1708Filter_Get(nullptr, 0), 0);
    EXPECT_FALSE(KV_VC_GetFWVer(nullptr, &v));
    EXPECT_FALSE(KV_VC_GetACCData(nullptr));

    // This handle is never opened, so its queues are empty during the reads below.
    MivoSDK_B* h = CreateKVSDKClass();
    EXPECT_FALSE(KV_VC_Init(h, nullptr, 9600));
    EXPECT_FALSE(KV_VC_GetCommPort(h, 0, nullptr));
    EXPECT_FALSE(KV_VC_GetFWVer(h, nullptr));
    EXPECT_FALSE(KV_VC_CAN_Filter_Get(h, nullptr));
    EXPECT_FALSE(KV_VC_CAN_Read(h, nullptr, &dw));
    EXPECT_FALSE(KV_VC_CAN_Read(h, &c, nullptr));
    EXPECT_FALSE(KV_VC_J1939_Read(h, &j, nullptr));
    EXPECT_EQ(dw, 0x55u);
    EXPECT_FALSE(KV_VC_OBD2_Read(h, nullptr, &dw));
    EXPECT_FALSE(KV_VC_J1708_Read(h, nullptr, &dw));
    EXPECT_FALSE(KV_VC_Sensor_Read(h, nullptr, &dw));
    EXPECT_FALSE(KV_VC_J1708_get_filter_count(h, nullptr));
    // dwread is never written by these three, so it may be left out.
    EXPECT_FALSE(KV_VC_OBD2_Read(h, &o, nullptr));
    EXPECT_FALSE(KV_VC_J1708_Read(h, &m, nullptr));
    EXPECT_FALSE(KV_VC_Sensor_Read(h, &s, nullptr));
    DisposeKVSDKClass(h);
    EXPECT_STREQ(name, "untouched");
}

// A handle that never got its engine has nothing open: closing it succeeds, the rest refuses.
TEST(NativeLifecycle, HandleWithoutEngineClosesAndRefusesTheRest) {
    // Built directly instead of through CreateKVSDKClass, which is what leaves it without an
    // engine.
    MivoSDK_B empty;
    EXPECT_TRUE(empty.VC_mivoSDK_ClosePort());
    EXPECT_FALSE(empty.VC_mivoSDK_OpenPort("/dev/null", 921600));
    EXPECT_EQ(empty.VC_mivoSDK_getPortCount(), 0);
    // The error text shows that the open was refused for want of an engine and not because of the
    // path.
    EXPECT_EQ(empty.VC_mivoSDK_GetLastError(), "no engine: the handle was not initialised");
}

}  // namespace
