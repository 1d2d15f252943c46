// The class library's callback lists between threads: an open empties them in place while other
// threads add and remove callbacks (run under ThreadSanitizer too), and the count a callback
// is given is what its queue holds.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace {

int onCan(KorvelMivoSDK::MIVOSDK_CAN_EVENT_E, int) {
    return 1;
}
int onSensor(int, int) {
    return 1;
}

TEST(CallbackLists, AddingAndRemovingWhileAnotherThreadOpensIsSafe) {
    mivo::test::PtyPeer peer;
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            while (!stop.load()) {
                sdk.pCanE->add_CanEvent(onCan);
                sdk.pSensorE->add_SensorEvent(onSensor);
                sdk.pCanE->remove_CanEvent(onCan);
                sdk.pSensorE->remove_SensorEvent(onSensor);
            }
        });
    }
    // Opening an open port fails, and drops the callbacks all the same.
    for (int i = 0; i < 300; ++i)
        sdk.KV_VC_OpenPort(peer.path(), 921600);
    stop.store(true);
    for (std::thread& u : users)
        u.join();
    sdk.pCanE->add_CanEvent(onCan);
    ASSERT_TRUE(sdk.KV_VC_ClosePort());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    EXPECT_EQ(sdk.pCanE->size(), 0u);
    EXPECT_EQ(sdk.pSensorE->size(), 0u);
}

// After the capacity was lowered below what is queued, each new frame replaces the oldest: the
// count stays where it is, also for the frames of one read, which reach the queue together.
TEST(CallbackLists, TheCountGivenIsWhatIsQueuedAfterTheCapacityWasLowered) {
    mivo::test::PtyPeer peer;
    KorvelMivoSDK::MivoSDK sdk;
    sdk.KV_VC_Init();
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    ASSERT_TRUE(peer.send(mivo::test::numberedCanAnswers(10)));
    ASSERT_TRUE(mivo::test::eventually([&] { return sdk.KV_VC_CAN_Read_Count() == 10; }));

    KorvelMivoSDK::Queue_buffer_t caps;
    ASSERT_TRUE(sdk.KV_VC_GetQueueBuffer(caps));
    caps.rawCanBuf = 2;
    ASSERT_TRUE(sdk.KV_VC_SetQueueBuffer(caps));
    std::mutex mutex;
    std::vector<int> counts;
    sdk.pCanE->add_CanEvent([&](KorvelMivoSDK::MIVOSDK_CAN_EVENT_E, int cnt) {
        std::lock_guard<std::mutex> lock(mutex);
        counts.push_back(cnt);
        return 1;
    });
    ASSERT_TRUE(peer.send(mivo::test::numberedCanAnswers(5)));
    ASSERT_TRUE(mivo::test::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return counts.size() == 5;
    }));
    EXPECT_EQ(counts, std::vector<int>(5, 10));
    EXPECT_EQ(sdk.KV_VC_CAN_Read_Count(), 10);
}

}  // namespace
