// The request cycle every sending operation follows: write under the write lock, release it,
// then poll the answer queue. Included by the SDK's own sources only.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "EngineState.h"
#include "KorvelMivoSDK/MivoSDK.h"
#include "core/engine/AnswerWait.h"

namespace KorvelMivoSDK {

namespace cycle {
constexpr auto kLockWait = std::chrono::milliseconds(500);
inline constexpr const mivo::engine::WaitPolicy& kWait = mivo::engine::kClassLibraryWait;
}  // namespace cycle

// When the lock is not obtained within 500 ms the request fails without writing: two command
// frames must never reach the port interleaved, and a caller must not wait longer than that.
template <typename Write>
bool MivoSDK::lockedWrite(Write&& write) {
    try {
        std::unique_lock<WriteLock> lock(impl_->mutWriteData, cycle::kLockWait);
        if (!lock.owns_lock()) {
            setLastOpenError(mivo::engine::reason::writeLockBusy(cycle::kLockWait));
            return false;
        }
        return write(static_cast<int>(uartDataleng_cur()));
    } catch (...) {
        return false;
    }
}

template <typename Write>
bool MivoSDK::writeOnly(Write&& write) {
    return lockedWrite(std::forward<Write>(write));
}

template <typename Write>
bool MivoSDK::requestAck(Write&& write) {
    std::string why;
    if (mivo::engine::requestAccepted(
            cycle::kWait, impl_->ackdataQueue, [&] { return lockedWrite(write); }, why))
        return true;
    if (!why.empty()) setLastOpenError(why);
    return false;
}

template <typename Write, typename Queue, typename Out>
bool MivoSDK::requestAnswer(Write&& write, Queue& queue, Out& out, bool allPolls) {
    std::string why;
    if (mivo::engine::requestAnswer(
            cycle::kWait, queue, [&] { return lockedWrite(write); }, out, why, allPolls))
        return true;
    if (!why.empty()) setLastOpenError(why);
    return false;
}

}  // namespace KorvelMivoSDK
