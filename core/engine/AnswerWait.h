// How a request waits for its answer: until its answer is queued or the library's deadline
// passes (a number of polls of 2 ms each). Both libraries wait here, each with its own poll
// count.
#pragma once

#include <chrono>

namespace mivo::engine {

struct WaitPolicy {
    int polls;                        // 1000 in the class library, 500 in the native one
    std::chrono::milliseconds sleep;  // the length of one poll

    std::chrono::steady_clock::duration deadline() const { return polls * sleep; }
};

inline constexpr WaitPolicy kClassLibraryWait{1000, std::chrono::milliseconds(2)};
inline constexpr WaitPolicy kNativeWait{500, std::chrono::milliseconds(2)};

// The one answer wait; wakes when an entry is pushed. In the first-answer form (`allPolls`
// false) it ends with the first entry taken; in the all-polls form it always waits until the
// deadline, takes every entry that comes and keeps the last. True when `out` received an entry.
template <typename Queue, typename T>
bool waitForAnswer(const WaitPolicy& policy, Queue& queue, T& out, bool allPolls) {
    const auto deadline = std::chrono::steady_clock::now() + policy.deadline();
    bool got = false;
    while (auto entry = queue.popEntryUntil(deadline)) {
        out = entry->value;
        got = true;
        if (!allPolls || std::chrono::steady_clock::now() >= deadline) return true;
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
