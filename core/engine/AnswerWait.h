// How a request waits for its answer: until its answer is queued or the library's deadline
// passes (a number of polls of 2 ms each). Both libraries wait here, each with its own poll
// count.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include "core/engine/CallError.h"

namespace mivo::engine {

struct WaitPolicy {
    int polls;                        // 1000 in the class library, 500 in the native one
    std::chrono::milliseconds sleep;  // the length of one poll

    std::chrono::steady_clock::duration deadline() const { return polls * sleep; }
    std::chrono::milliseconds deadlineMs() const { return polls * sleep; }
};

inline constexpr WaitPolicy kClassLibraryWait{1000, std::chrono::milliseconds(2)};
inline constexpr WaitPolicy kNativeWait{500, std::chrono::milliseconds(2)};

// The one answer wait; wakes when an entry is pushed. In the first-answer form (`allPolls`
// false) it ends with the first entry taken; in the all-polls form it always waits until the
// deadline, takes every entry that comes (as many at a time as are queued) and keeps the last.
// True when `out` received an entry.
template <typename Queue, typename T>
bool waitForAnswer(const WaitPolicy& policy, Queue& queue, T& out, bool allPolls) {
    const auto deadline = std::chrono::steady_clock::now() + policy.deadline();
    typename Queue::Entry taken[8];
    const std::size_t most = allPolls ? std::size(taken) : 1;
    bool got = false;
    while (const std::size_t n = queue.popEntriesUntil(taken, most, deadline)) {
        out = taken[n - 1].value;
        got = true;
        if (!allPolls || std::chrono::steady_clock::now() >= deadline) return true;
    }
    return got;
}

// How a request ended.
enum class RequestResult { NotSent, NoAnswer, Answered };

// The request cycle's wait side: room for the answer is claimed in `queue`, `write` sends the
// request (false: it was not sent, and nothing waits), then the wait of waitForAnswer.
template <typename Queue, typename Write, typename T>
RequestResult request(const WaitPolicy& policy, Queue& queue, Write&& write, T& out,
                      bool allPolls = false) {
    const typename Queue::Claim claim(queue);
    if (!write()) return RequestResult::NotSent;
    return waitForAnswer(policy, queue, out, allPolls) ? RequestResult::Answered
                                                       : RequestResult::NoAnswer;
}

// A request answered on its own queue: true with `out` filled when the answer came; otherwise
// `why` receives the reason, unless the request was not sent (its writer gave one).
template <typename Queue, typename Write, typename T>
bool requestAnswer(const WaitPolicy& policy, Queue& queue, Write&& write, T& out, std::string& why,
                   bool allPolls = false) {
    switch (request(policy, queue, std::forward<Write>(write), out, allPolls)) {
        case RequestResult::NotSent:
            return false;
        case RequestResult::NoAnswer:
            why = reason::noAnswer(policy.deadlineMs());
            return false;
        case RequestResult::Answered:
            break;
    }
    return true;
}

// A request answered by an acknowledgement: true when the box accepted it (status 0), with
// the reasons of requestAnswer otherwise, or the box's refusal.
template <typename Queue, typename Write>
bool requestAccepted(const WaitPolicy& policy, Queue& ackQueue, Write&& write, std::string& why) {
    uint8_t status = 0xFF;
    if (!requestAnswer(policy, ackQueue, std::forward<Write>(write), status, why)) return false;
    if (status == 0) return true;
    why = reason::boxRefused(status);
    return false;
}

}  // namespace mivo::engine
