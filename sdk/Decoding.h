// What every decoder of a stream answer does once its record is built: queue it and tell the
// callbacks the new count. Included by the SDK's own sources only.
#pragma once

#include <cstddef>

#include "KorvelMivoSDK/BoundedQueue.h"

namespace KorvelMivoSDK {

// True when `record` was queued. A callback that throws keeps the record queued (the callbacks
// after it miss this one) and the receive path goes on.
template <typename T, typename Raise>
bool queueAndRaise(BoundedQueue<T>& queue, std::size_t capacity, const T& record, Raise&& raise) {
    const int cnt = queue.push(record, capacity);
    if (cnt == 0) return false;
    try {
        raise(cnt);
    } catch (...) {
    }
    return true;
}

}  // namespace KorvelMivoSDK
