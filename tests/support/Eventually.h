// A bounded wait on a condition the test cannot be woken by.
#pragma once

#include <chrono>
#include <thread>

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

// The same wait, by the name the native library's tests use.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    return waitUntil(done, timeout);
}

}  // namespace mivo::test
