#include "box/Stream.h"

#include <CLI/CLI.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

// How long a stream waits without a word.
constexpr auto kQuietNote = std::chrono::seconds(3);

}  // namespace

// Shared with the callbacks, which the receive thread may still run while the waiter ends.
struct TrafficWait::Wake {
    std::mutex mutex;
    std::condition_variable arrived;
    bool pending = false;

    void raise() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
        }
        arrived.notify_one();
    }
};

TrafficWait::TrafficWait(MivoSDK& sdk) : wake_(std::make_shared<Wake>()) {
    const std::weak_ptr<Wake> weak = wake_;
    const auto raise = [weak] {
        if (const auto w = weak.lock()) w->raise();
        return 0;
    };
    sdk.pCanE->add_CanEvent([raise](MIVOSDK_CAN_EVENT_E, int) { return raise(); });
    sdk.pJ1708E->add_J1708Event([raise](int) { return raise(); });
    sdk.pSensorE->add_SensorEvent([raise](int, int) { return raise(); });
    sdk.pAdrE->add_AdrEvent([raise](int) { return raise(); });
    sdk.pPortE->add_PortEvent([raise] { return raise(); });
    sdk.pCanErrE->add_CanErrEvent([raise](int) { return raise(); });
}

TrafficWait::~TrafficWait() = default;

void TrafficWait::wakeOn(InterruptFlag& flag) {
    const std::weak_ptr<Wake> weak = wake_;
    flag.onRaise([weak] {
        if (const auto w = weak.lock()) w->raise();
    });
}

void TrafficWait::waitUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(wake_->mutex);
    wake_->arrived.wait_until(lock, until, [this] { return wake_->pending; });
    wake_->pending = false;
}

void addStreamLimits(CLI::App* command, StreamLimits& limits, const std::string& things) {
    addCountOption(command, limits.count, "stop after this many " + things);
    addSecondsOption(command, limits.seconds, "stop after this many seconds");
}

Stream::Stream(Connection& link, const StreamLimits& limits, std::string waitingFor)
    : link_(link),
      limits_(limits),
      waitingFor_(std::move(waitingFor)),
      traffic_(link.sdk()),
      until_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(limits.seconds))),
      quietSince_(Clock::now()) {
    traffic_.wakeOn(interrupt_);
}

Stream::~Stream() = default;

bool Stream::running() {
    const bool ended = interrupt_.raised() || (limits_.count > 0 && shown_ >= limits_.count) ||
                       (limits_.seconds > 0 && Clock::now() >= until_);
    if (ended) {
        reportDrops();
        return false;
    }
    link_.checkPort();
    return true;
}

std::string describeDrops(const drop_counters_t& d) {
    const std::pair<const char*, uint64_t> records[] = {
        {"raw CAN", d.rawCan}, {"J1939", d.j1939},   {"OBD-II", d.obd2},
        {"J1708", d.j1708},    {"sensor", d.sensor}, {"other", d.other},
    };
    std::string text;
    for (const auto& [what, n] : records) {
        if (n > 0) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    }
    if (!text.empty()) text = "dropped for lack of room: " + text + " records";
    if (d.rejectedBytes > 0 || d.rejectedFrames > 0) {
        text += std::string(text.empty() ? "" : "; ") + "rejected " +
                std::to_string(d.rejectedBytes) + " bytes and " + std::to_string(d.rejectedFrames) +
                " broken frames from the box";
    }
    return text;
}

void Stream::reportDrops() {
    if (reported_) return;
    reported_ = true;
    drop_counters_t d;
    link_.sdk().KV_VC_Get_Drop_Counters(d);
    const std::string text = describeDrops(d);
    if (text.empty()) return;
    note(text);
    if (!link_.json()) return;
    JsonLine record;
    printLine(record.add("dropped_raw_can", d.rawCan)
                  .add("dropped_j1939", d.j1939)
                  .add("dropped_obd2", d.obd2)
                  .add("dropped_j1708", d.j1708)
                  .add("dropped_sensor", d.sensor)
                  .add("dropped_other", d.other)
                  .add("rejected_bytes", d.rejectedBytes)
                  .add("rejected_frames", d.rejectedFrames)
                  .str());
}

void Stream::await(Clock::time_point notAfter) {
    const auto now = Clock::now();
    if (!told_ && now - quietSince_ >= kQuietNote) {
        note("waiting for " + waitingFor_ + " (nothing for " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(now - quietSince_).count()) +
             " s; Ctrl-C or --seconds ends the wait)");
        told_ = true;
    }
    auto until = notAfter;
    if (limits_.seconds > 0 && until_ < until) until = until_;
    if (!told_ && quietSince_ + kQuietNote < until) until = quietSince_ + kQuietNote;
    traffic_.waitUntil(until);
}

void Stream::shown() {
    ++shown_;
    quietSince_ = Clock::now();
    told_ = false;
}

}  // namespace mivo::cli
