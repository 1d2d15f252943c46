// An SDK object talking to a simulated box over its pseudo-terminal, with the box's streams
// sped up so that tests see traffic quickly.
#pragma once

#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <chrono>
#include <thread>

#include "SimBox.h"
#include "support/Eventually.h"

namespace mivo::test {

inline sim::Options fastBox() {
    sim::Options o;
    o.sensorRateHz = 100;
    o.adrReportMs = 20;
    o.j1708PeriodMs = 10;
    o.rebootSilenceMs = 500;
    o.canPeriodMs = 0;  // other families' traffic stays out of the way
    o.j1939EnginePeriodMs = 0;
    o.j1939SpeedPeriodMs = 0;
    return o;
}

class SimSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(box.start());
        sdk.KV_VC_Init();
        ASSERT_TRUE(sdk.KV_VC_OpenPort(box.path(), 921600));
    }
    void TearDown() override {
        sdk.KV_VC_ClosePort();
        box.stop();
    }

    // Polls `done` until it holds, at most `limit`.
    template <typename Done>
    static bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        return waitUntil(done, limit);
    }

    // Length of the last command with `code` the box received; 0 when none came.
    int lastLength(uint8_t code) const {
        int len = 0;
        for (const auto& c : box.received()) {
            if (c.code() == code) len = c.length;
        }
        return len;
    }

    sim::SimBox box{fastBox()};
    KorvelMivoSDK::MivoSDK sdk;
};

}  // namespace mivo::test
