// The simulated box's dead-reckoning speed feed.
//
// The box keeps the speed and direction sources (0x26, 0x2B) and their request frames (0x28,
// 0x2D) and reports them back unchanged (0x27, 0x2C, 0x29, 0x2E); `enable` reads 1 while a
// port runs a CAN-to-dead-reckoning mode (4, 5 or 16). A speed the host feeds (0x25, not
// answered) is the speed in use (0x30) for kFeedHold; otherwise the box reports a simulated
// vehicle cruising around 50 with direction 0.
//
// In the CAN-to-dead-reckoning modes each such port reports its state (0xB7) every
// Options::adrReportMs: 2 while the host feeds the speed, 1 when a speed source is set, else 0.
#include <chrono>
#include <cmath>
#include <memory>

#include "Families.h"
#include "core/messages/adr/AdrFrames.h"
#include "core/messages/can/CanFrames.h"
#include "core/records/records.h"

namespace mivo::sim {
namespace {

using namespace KorvelMivoSDK;
using Clock = std::chrono::steady_clock;

constexpr auto kFeedHold = std::chrono::seconds(5);

struct AdrState {
    Get_RAWCAN_ADR_info_t speedSource;
    Get_RAWCAN_ADR_DIR_info_t directionSource;
    can_message_t speedRequest;
    can_message_t directionRequest;
    bool speedSourceSet = false;
    speed_data_t fed;
    Clock::time_point fedAt{};
    bool everFed = false;
};

bool isCanToAdr(uint8_t mode) {
    return mode == ACT_MOD_CAN2ADR_OBDII || mode == ACT_MOD_CAN2ADR_J1939 ||
           mode == ACT_MOD_CAN2ADR_HONDA_CIVIC;
}

uint8_t enabled(const SimBox& box) {
    return isCanToAdr(box.mode(0)) || isCanToAdr(box.mode(1)) ? 1 : 0;
}

bool feeding(const AdrState& s, Clock::time_point now) {
    return s.everFed && now - s.fedAt < kFeedHold;
}

// A set command: kept when the box accepts it, then acknowledged.
template <typename Keep>
SimBox::Handler kept(std::shared_ptr<AdrState> state, Keep keep) {
    return [state, keep](SimBox& b, const Command& cmd) {
        const uint8_t status = b.ackStatus();
        if (status == 0) {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            keep(*state, cmd.payload());
        }
        b.sendAck(status);
    };
}

// A read command: the answer built from the state under the lock, sent after it.
template <typename Build>
SimBox::Handler reported(std::shared_ptr<AdrState> state, Build build) {
    return [state, build](SimBox& b, const Command&) {
        Frame f;
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            f = build(*state, b);
        }
        b.send(f);
    };
}

}  // namespace

void installAdrFamily(SimBox& box) {
    auto state = std::make_shared<AdrState>();
    const auto start = Clock::now();

    // The set commands share their answers' layout, so the answer decoders read them.
    box.onCommand(0x26, kept(state, [](AdrState& s, const Payload& p) {
                      s.speedSource = adr::decodeSpeedSource(p);
                      s.speedSourceSet = true;
                  }));
    box.onCommand(0x2B, kept(state, [](AdrState& s, const Payload& p) {
                      s.directionSource = adr::decodeDirectionSource(p);
                  }));
    box.onCommand(0x28, kept(state, [](AdrState& s, const Payload& p) {
                      s.speedRequest = can::decodeMessage(p);
                  }));
    box.onCommand(0x2D, kept(state, [](AdrState& s, const Payload& p) {
                      s.directionRequest = can::decodeMessage(p);
                  }));
    box.onCommand(0x25, [state](SimBox& b, const Command& cmd) {
        std::lock_guard<std::mutex> lock(b.stateMutex());
        state->fed = adr::decodeSpeedFeed(cmd.payload());
        state->fedAt = Clock::now();
        state->everFed = true;
    });

    box.onCommand(0x27, reported(state, [](const AdrState& s, const SimBox& b) {
                      Get_RAWCAN_ADR_info_t info = s.speedSource;
                      info.enable = enabled(b);
                      return adr::encodeSpeedSourceAnswer(info, kShortFrame);
                  }));
    box.onCommand(0x2C, reported(state, [](const AdrState& s, const SimBox& b) {
                      Get_RAWCAN_ADR_DIR_info_t info = s.directionSource;
                      info.enable = enabled(b);
                      return adr::encodeDirectionSourceAnswer(info, kShortFrame);
                  }));
    box.onCommand(0x29, reported(state, [](const AdrState& s, const SimBox&) {
                      return adr::encodeSpeedRequestFrameAnswer(s.speedRequest, kShortFrame);
                  }));
    box.onCommand(0x2E, reported(state, [](const AdrState& s, const SimBox&) {
                      return adr::encodeDirectionRequestFrameAnswer(s.directionRequest,
                                                                    kShortFrame);
                  }));
    box.onCommand(0x30, reported(state, [start](const AdrState& s, const SimBox&) {
                      const auto now = Clock::now();
                      speed_data_t inUse = s.fed;
                      if (!feeding(s, now)) {
                          const double t = std::chrono::duration<double>(now - start).count();
                          inUse.speed = static_cast<uint8_t>(50 + std::lround(8 * std::sin(t / 5)));
                          inUse.direction = 0;
                      }
                      return adr::encodeSpeedAnswer(inUse, kShortFrame);
                  }));

    const int period = box.options().adrReportMs;
    if (period <= 0) return;
    box.every(std::chrono::milliseconds(period), [state](SimBox& b) {
        for (uint8_t port = 0; port < 2; ++port) {
            const uint8_t mode = b.mode(port);
            if (!isCanToAdr(mode)) continue;
            ADR_status_t report;
            report.port = port;
            report.mode = mode;
            {
                std::lock_guard<std::mutex> lock(b.stateMutex());
                report.state = feeding(*state, Clock::now()) ? 2 : state->speedSourceSet ? 1 : 0;
            }
            b.send(adr::encodeStatusAnswer(report, kShortFrame));
        }
    });
}

}  // namespace mivo::sim
