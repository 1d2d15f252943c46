// The request cycle every sending operation follows: write under the write lock, release it,
// then poll the answer queue. Included by the SDK's own sources only.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "EngineState.h"
#include "KorvelMivoSDK/MivoSDK.h"

namespace KorvelMivoSDK {

// When the lock is not obtained within 500 ms the request fails without writing: two command
// frames must never reach the port interleaved, and a caller must not wait longer than that.
template <typename Write>
bool MivoSDK::lockedWrite(Write&& write) {
    try {
        return link().engine.writeLocked(
            [&] { return write(static_cast<int>(uartDataleng_cur())); });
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
    return link().engine.requestAccepted(impl_->ackdataQueue, [&] { return lockedWrite(write); });
}

template <typename Write, typename Queue, typename Out>
bool MivoSDK::requestAnswer(Write&& write, Queue& queue, Out& out, bool allPolls) {
    return link().engine.requestAnswer(
        queue, [&] { return lockedWrite(write); }, out, allPolls);
}

}  // namespace KorvelMivoSDK
