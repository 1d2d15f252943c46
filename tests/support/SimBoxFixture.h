// A test fixture with the SDK object opened on a simulated box, and a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <chrono>
#include <thread>

#include "SimBox.h"
#include "support/Eventually.h"

namespace mivo::test {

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
