// A bounded wait on a condition the test cannot be woken by.
#pragma once

#include <chrono>
#include <thread>

namespace mivo::test {

// Polls `done` every 2 ms until it holds, at most `limit`; whether it held.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace mivo::test
