// First-in first-out answer queue shared between the receive thread and callers.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace KorvelMivoSDK {

// Every operation is atomic with respect to the others. The capacity is passed to each push
// because it is a process-wide setting that may change at any time.
template <typename T>
class BoundedQueue {
  public:
    // Appends a copy of `value`; when the queue already holds `capacity` entries or more, the
    // oldest one goes first. Returns the count after the append, or 0 when capacity is 0 and
    // nothing was kept. Lowering the capacity does not trim: the count only falls by reads.
    int push(T value, std::size_t capacity) {
        if (capacity == 0) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.size() >= capacity) items_.pop_front();
        items_.push_back(std::move(value));
        return static_cast<int>(items_.size());
    }

    // Takes the oldest entry out, or nothing when the queue is empty.
    std::optional<T> pop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> front(std::move(items_.front()));
        items_.pop_front();
        return front;
    }

    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(items_.size());
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace KorvelMivoSDK
