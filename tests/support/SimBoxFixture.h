// A test fixture with the SDK object opened on a simulated box, and a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <chrono>
#include <thread>

#include "SimBox.h"

namespace mivo::test {

// Polls `done` every 5 ms until it holds or `timeout` passes; returns its last value.
template <typename Pred>
bool waitUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class WithSimBox : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(box.start());
        sdk.KV_VC_Init();
        ASSERT_TRUE(sdk.KV_VC_OpenPort(box.path(), 921600));
    }
    void TearDown() override { sdk.KV_VC_ClosePort(); }

    sim::SimBox box;
    KorvelMivoSDK::MivoSDK sdk;
};

}  // namespace mivo::test
