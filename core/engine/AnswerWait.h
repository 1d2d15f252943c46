// How a request waits for its answer: a number of polls, each a sleep and then a look at the
// answer's queue. Both libraries wait here, each with its own poll count.
#pragma once

#include <chrono>
#include <thread>

namespace mivo::engine {

struct WaitPolicy {
    int polls;                        // 1000 in the class library, 500 in the native one
    std::chrono::milliseconds sleep;  // before each look
    // When another waiter took the entry between the look and the take: keep polling (true)
    // or give up at once (false).
    bool retryAfterLostTake;
};

inline constexpr WaitPolicy kClassLibraryWait{1000, std::chrono::milliseconds(2), false};
inline constexpr WaitPolicy kNativeWait{500, std::chrono::milliseconds(2), true};

// The one answer wait. In the first-answer form (`allPolls` false) it ends with the first entry
// taken; in the all-polls form it always makes every poll, takes an entry at each poll that
// finds one and keeps the last. True when `out` received an entry.
template <typename Queue, typename T>
bool waitForAnswer(const WaitPolicy& policy, Queue& queue, T& out, bool allPolls) {
    bool got = false;
    for (int i = 0; i < policy.polls; ++i) {
        std::this_thread::sleep_for(policy.sleep);
        if (queue.count() <= 0) continue;
        if (auto entry = queue.pop()) {
            out = *entry;
            got = true;
            if (!allPolls) return true;
        } else if (!allPolls && !policy.retryAfterLostTake) {
            return false;
        }
    }
    return got;
}

template <typename Queue, typename T>
bool waitFirst(const WaitPolicy& policy, Queue& queue, T& out) {
    return waitForAnswer(policy, queue, out, false);
}

template <typename Queue, typename T>
bool waitAllPolls(const WaitPolicy& policy, Queue& queue, T& out) {
    return waitForAnswer(policy, queue, out, true);
}

}  // namespace mivo::engine
