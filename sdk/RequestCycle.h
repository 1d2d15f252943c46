// The request cycle every sending operation follows: write under the write lock, release it,
// then poll the answer queue. Included by the SDK's own sources only.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "KorvelMivoSDK/MivoSDK.h"

namespace KorvelMivoSDK {

namespace cycle {
constexpr auto kLockWait = std::chrono::milliseconds(500);
constexpr auto kPollSleep = std::chrono::milliseconds(2);
constexpr int kPolls = 1000;
}  // namespace cycle

// When the lock is not obtained within 500 ms the request fails without writing: two command
// frames must never reach the port interleaved, and a caller must not wait longer than that.
template <typename Write>
bool MivoSDK::lockedWrite(Write&& write) {
    try {
        std::unique_lock<WriteLock> lock(mutWriteData, cycle::kLockWait);
        if (!lock.owns_lock()) return false;
        return write(static_cast<int>(uartDataleng_cur()));
    } catch (...) {
        return false;
    }
}

template <typename Count>
bool MivoSDK::waitFor(Count&& count) {
    for (int i = 0; i < cycle::kPolls; ++i) {
        std::this_thread::sleep_for(cycle::kPollSleep);
        if (count() > 0) return true;
    }
    return false;
}

template <typename Write>
bool MivoSDK::writeOnly(Write&& write) {
    return lockedWrite(std::forward<Write>(write));
}

template <typename Write>
bool MivoSDK::requestAck(Write&& write) {
    if (!lockedWrite(std::forward<Write>(write))) return false;
    if (!waitFor([this] { return ackdataQueue.count(); })) return false;
    auto status = ackdataQueue.pop();
    return status && *status == 0;
}

template <typename Write, typename T, typename Out>
bool MivoSDK::requestAnswer(Write&& write, BoundedQueue<T>& queue, Out& out) {
    if (!lockedWrite(std::forward<Write>(write))) return false;
    if (!waitFor([&queue] { return queue.count(); })) return false;
    auto entry = queue.pop();
    if (!entry) return false;  // another caller took it between the look and the take
    out = *entry;
    return true;
}

}  // namespace KorvelMivoSDK
