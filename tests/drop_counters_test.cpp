// Nothing is lost without being counted: full queues count what they drop, the receiver counts
// the bytes and frames it gives up, both read through both interfaces and reset at open.
#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>
#include <gtest/gtest.h>
#include "core/engine/BoundedQueue.h"

#include "support/Eventually.h"
#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace {

using mivo::test::Bytes;
using mivo::test::concat;
using mivo::test::eventually;
using mivo::test::frame;

TEST(DropCounters, AFullQueueCountsEveryRecordItGivesUp) {
    mivo::engine::BoundedQueue<int> q;
    for (int i = 0; i < 10; ++i)
        q.push(i, 3);
    EXPECT_EQ(q.dropped(), 7u);
    EXPECT_EQ(q.count(), 3);
    EXPECT_EQ(q.pop().value_or(-1), 7);  // the newest three are kept
    q.push(10, 0);                       // capacity 0 keeps nothing, and says so
    EXPECT_EQ(q.dropped(), 8u);
    q.resetDropped();
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_EQ(q.count(), 2);
}

// Three bytes of garbage, then a frame cut short after five bytes and run into by a good one:
// 3 + 5 bytes and one frame given up, and the good frame still decoded.
Bytes garbageThenCutFrame(const Bytes& good) {
    return concat({{0xAA, 0xBB, 0xCC}, {0x10, 0x02, 0x81, 0x00, 0x00}, good});
}

const Bytes kRawCan = frame(0x81, {0, 0, 0, 0x01, 0x23, 0, 0, 8, 0x55});

TEST(DropCounters, ClassLibrary) {
    namespace K = KorvelMivoSDK;
    mivo::test::PtyPeer peer;
    K::MivoSDK sdk;
    ASSERT_TRUE(sdk.KV_VC_Init());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    K::Queue_buffer_t caps;
    ASSERT_TRUE(sdk.KV_VC_GetQueueBuffer(caps));
    caps.rawCanBuf = 3;
    ASSERT_TRUE(sdk.KV_VC_SetQueueBuffer(caps));

    Bytes stream = garbageThenCutFrame(kRawCan);
    for (int i = 1; i < 10; ++i)
        stream = concat({stream, kRawCan});
    ASSERT_TRUE(peer.send(stream));
    K::drop_counters_t d;
    ASSERT_TRUE(eventually([&] {
        sdk.KV_VC_Get_Drop_Counters(d);
        return d.rawCan == 7;
    }));
    EXPECT_EQ(sdk.KV_VC_CAN_Read_Count(), 3);
    EXPECT_EQ(d.rejectedBytes, 8u);
    EXPECT_EQ(d.rejectedFrames, 1u);
    EXPECT_EQ(d.j1939 + d.obd2 + d.j1708 + d.sensor + d.other, 0u);

    ASSERT_TRUE(sdk.KV_VC_ClosePort());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    ASSERT_TRUE(sdk.KV_VC_Get_Drop_Counters(d));
    EXPECT_EQ(d.rawCan + d.rejectedBytes + d.rejectedFrames, 0u);
}

TEST(DropCounters, NativeLibrary) {
    EXPECT_FALSE(KV_VC_Get_Drop_Counters(nullptr, nullptr));
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(KV_VC_Get_Drop_Counters(h, nullptr));
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));

    // Eight error reports into a queue that keeps five.
    Bytes stream = garbageThenCutFrame(frame(0xB8, {1, 0, 0, 0, 1}));
    for (int i = 1; i < 8; ++i)
        stream = concat({stream, frame(0xB8, {1, 0, 0, 0, static_cast<uint8_t>(i + 1)})});
    ASSERT_TRUE(peer.send(stream));
    drop_counters_t d{};
    ASSERT_TRUE(eventually([&] {
        KV_VC_Get_Drop_Counters(h, &d);
        return d.other == 3;
    }));
    EXPECT_EQ(KV_VC_CAN_Error_Read_Count(h), 5);
    EXPECT_EQ(d.rejectedBytes, 8u);
    EXPECT_EQ(d.rejectedFrames, 1u);
    EXPECT_EQ(d.rawCan + d.j1939 + d.obd2 + d.j1708 + d.sensor, 0u);

    ASSERT_TRUE(KV_VC_DeInit(h));
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
    ASSERT_TRUE(KV_VC_Get_Drop_Counters(h, &d));
    EXPECT_EQ(d.other + d.rejectedBytes + d.rejectedFrames, 0u);
    DisposeKVSDKClass(h);
}

// A box unplugged in the middle of a frame: the part that came counts as a frame given up, in
// both libraries, and the frame before it is still decoded.
TEST(DropCounters, AFrameCutByAHangUpIsCounted) {
    const Bytes cut = concat({kRawCan, {0x10, 0x02, 0x81, 0x00, 0x00}});
    {
        namespace K = KorvelMivoSDK;
        mivo::test::PtyPeer peer;
        K::MivoSDK sdk;
        ASSERT_TRUE(sdk.KV_VC_Init());
        ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
        ASSERT_TRUE(peer.send(cut));
        ASSERT_TRUE(eventually([&] { return sdk.KV_VC_CAN_Read_Count() == 1; }));
        peer.unplug();
        ASSERT_TRUE(eventually([&] { return sdk.KV_VC_IsPortLost(); }));
        K::drop_counters_t d;
        EXPECT_TRUE(eventually([&] {
            sdk.KV_VC_Get_Drop_Counters(d);
            return d.rejectedFrames == 1;
        }));
        EXPECT_EQ(d.rejectedBytes, 5u);
    }
    {
        mivo::test::PtyPeer peer;
        MivoSDK_B* h = CreateKVSDKClass();
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
        ASSERT_TRUE(peer.send(cut));
        ASSERT_TRUE(eventually([&] { return KV_VC_CAN_Read_Count(h) == 1; }));
        peer.unplug();
        ASSERT_TRUE(eventually([&] { return KV_VC_IsPortLost(h); }));
        drop_counters_t d{};
        EXPECT_TRUE(eventually([&] {
            KV_VC_Get_Drop_Counters(h, &d);
            return d.rejectedFrames == 1;
        }));
        EXPECT_EQ(d.rejectedBytes, 5u);
        DisposeKVSDKClass(h);
    }
}

// The native library's error read: the fields of answer 0xB8, oldest first.
TEST(NativeCanErrorRead, TakesTheReportsInOrder) {
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = CreateKVSDKClass();
    ASSERT_NE(h, nullptr);
    can_error_t e{};
    EXPECT_FALSE(KV_VC_CAN_Error_Read(nullptr, &e));
    EXPECT_FALSE(KV_VC_CAN_Error_Read(h, nullptr));
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
    EXPECT_FALSE(KV_VC_CAN_Error_Read(h, &e));  // none yet
    ASSERT_TRUE(peer.send(concat(
        {frame(0xB8, {1, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0x9A}), frame(0xB8, {0, 0, 0, 0, 2})})));
    ASSERT_TRUE(eventually([&] { return KV_VC_CAN_Error_Read_Count(h) == 2; }));
    ASSERT_TRUE(KV_VC_CAN_Error_Read(h, &e));
    EXPECT_EQ(e.port, 1);
    EXPECT_EQ(e.err_status, 0x12345678u);
    EXPECT_EQ(e.mailbox_buffer, 0x9A);
    ASSERT_TRUE(KV_VC_CAN_Error_Read(h, &e));
    EXPECT_EQ(e.port, 0);
    EXPECT_EQ(e.err_status, 2u);
    EXPECT_EQ(KV_VC_CAN_Error_Read_Count(h), 0);
    DisposeKVSDKClass(h);
}

}  // namespace
