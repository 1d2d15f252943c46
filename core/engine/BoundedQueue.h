// First-in first-out queue of records shared between the receive thread and callers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace mivo::engine {

// Every operation is atomic with respect to the others. The capacity is passed to each push
// because it is a process-wide setting that may change at any time. Each entry carries the time
// it arrived (microseconds since the epoch, 0 when the pusher gave none).
template <typename T>
class BoundedQueue {
  public:
    struct Entry {
        T value;
        int64_t arrivalMicros;
    };

    // Appends a copy of `value`; when the queue already holds `capacity` entries or more, the
    // oldest one goes first. Returns the count after the append, or 0 when capacity is 0 and
    // nothing was kept. Lowering the capacity does not trim: the count only falls by reads.
    // Wakes every timed wait. Every record given up, the oldest one or this one at capacity 0,
    // counts as dropped. Inside a batch the record is staged instead (see beginBatch) and the
    // count is the one it will have once published, as far as it can be told without the lock.
    int push(T value, std::size_t capacity, int64_t arrivalMicros = 0) {
        if (capacity > 0 && batching_.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> stage(stageMutex_);
            if (batching_.load(std::memory_order_relaxed)) {
                staged_.push_back(Entry{std::move(value), arrivalMicros});
                stagedCapacity_ = capacity;
                // The count this record will have once published: a queue already at or above
                // its capacity stays where it is, one below it fills up to it.
                const std::size_t queued = size_.load(std::memory_order_relaxed);
                const std::size_t ahead =
                    queued >= capacity ? queued : std::min(queued + staged_.size(), capacity);
                if (staged_.size() >= kBatchPublish) publishStaged();
                return static_cast<int>(ahead);
            }
        }
        int count;
        bool waited;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (capacity == 0) {
                ++dropped_;
                return 0;
            }
            const bool wasEmpty = items_.empty();
            appendLocked(Entry{std::move(value), arrivalMicros}, capacity);
            count = static_cast<int>(items_.size());
            if (wasEmpty && readyHook_) readyHook_(true);
            waited = waiters_ > 0;
        }
        if (waited) arrived_.notify_all();
        return count;
    }

    // Batches the records of one burst: from beginBatch() to endBatch() pushes are staged and
    // reach the queue together, kBatchPublish at a time, at publish() and at endBatch(). A reader
    // busy with a stream then meets the queue's lock and is woken once a batch rather than once
    // a record. Staged records are not counted, popped or dropped until published; clear() drops
    // them too. The receive thread batches each read from the port.
    static constexpr std::size_t kBatchPublish = 256;
    void beginBatch() {
        std::lock_guard<std::mutex> stage(stageMutex_);
        if (staged_.capacity() < kBatchPublish) staged_.reserve(kBatchPublish);
        batching_.store(true, std::memory_order_relaxed);
    }
    void publish() {
        std::lock_guard<std::mutex> stage(stageMutex_);
        publishStaged();
    }
    void endBatch() {
        std::lock_guard<std::mutex> stage(stageMutex_);
        publishStaged();
        batching_.store(false, std::memory_order_relaxed);
    }

    // Room for the answer of one request, held from before its frame is written until its wait
    // ends: while requests hold claims, the queue keeps that many entries beyond its capacity,
    // so that however many callers wait at once, no answer one of them would take is dropped.
    class Claim {
      public:
        explicit Claim(BoundedQueue& q) : q_(&q) {
            std::lock_guard<std::mutex> lock(q_->mutex_);
            ++q_->claims_;
        }
        ~Claim() {
            std::lock_guard<std::mutex> lock(q_->mutex_);
            --q_->claims_;
        }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

      private:
        BoundedQueue* q_;
    };

    // Takes the oldest entry out, or nothing when the queue is empty.
    std::optional<T> pop() {
        std::optional<Entry> e = popEntry();
        if (!e) return std::nullopt;
        return std::optional<T>(std::move(e->value));
    }

    // Takes the oldest entry out with its arrival time, or nothing when the queue is empty.
    std::optional<Entry> popEntry() {
        std::lock_guard<std::mutex> lock(mutex_);
        return takeLocked();
    }

    // Takes the oldest entry out, waiting until `deadline` for one to be pushed; nothing when
    // none came in time.
    template <typename Clock, typename Duration>
    std::optional<Entry> popEntryUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiters_;
        const bool any = arrived_.wait_until(lock, deadline, [this] { return !items_.empty(); });
        --waiters_;
        return any ? takeLocked() : std::nullopt;
    }

    // Takes every entry out at once into `out`, oldest first, under one lock; what `out` held
    // before is dropped. Staged records stay staged.
    void takeAll(std::deque<Entry>& out) {
        out.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return;
        items_.swap(out);
        size_.store(0, std::memory_order_relaxed);
        if (readyHook_) readyHook_(false);
    }

    template <typename Rep, typename Period>
    std::optional<Entry> popEntryFor(const std::chrono::duration<Rep, Period>& timeout) {
        return popEntryUntil(std::chrono::steady_clock::now() + timeout);
    }

    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(items_.size());
    }

    void clear() {
        std::lock_guard<std::mutex> stage(stageMutex_);
        staged_.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        const bool had = !items_.empty();
        items_.clear();
        size_.store(0, std::memory_order_relaxed);
        if (had && readyHook_) readyHook_(false);
    }

    // Called with true when the queue stops being empty and with false when it becomes empty,
    // under the queue's lock (it must not touch the queue); called once at once with the
    // current state. An empty function removes the hook.
    void setReadyHook(std::function<void(bool)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        readyHook_ = std::move(hook);
        if (readyHook_) readyHook_(!items_.empty());
    }

    // Records dropped for lack of room since construction or the last resetDropped().
    std::uint64_t dropped() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }
    void resetDropped() {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped_ = 0;
    }

  private:
    void appendLocked(Entry&& e, std::size_t capacity) {
        if (items_.size() >= capacity + claims_) {
            items_.pop_front();
            ++dropped_;
        }
        items_.push_back(std::move(e));
        size_.store(items_.size(), std::memory_order_relaxed);
    }

    // Moves the staged records in, as their pushes would have; the stage lock is held.
    void publishStaged() {
        if (staged_.empty()) return;
        bool waited;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool wasEmpty = items_.empty();
            for (Entry& e : staged_)
                appendLocked(std::move(e), stagedCapacity_);
            if (wasEmpty && readyHook_) readyHook_(true);
            waited = waiters_ > 0;
        }
        staged_.clear();
        if (waited) arrived_.notify_all();
    }

    std::optional<Entry> takeLocked() {
        if (items_.empty()) return std::nullopt;
        std::optional<Entry> front(std::move(items_.front()));
        items_.pop_front();
        size_.store(items_.size(), std::memory_order_relaxed);
        if (items_.empty() && readyHook_) readyHook_(false);
        return front;
    }

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Entry> items_;
    int waiters_ = 0;         // timed pops waiting; a push without waiters wakes nobody
    std::size_t claims_ = 0;  // requests whose answers are room beyond the capacity
    std::function<void(bool)> readyHook_;
    std::uint64_t dropped_ = 0;
    std::atomic<std::size_t> size_{0};  // items_.size() as last set, read without the lock

    // The open batch: taken by the pushing thread only, never by readers.
    std::mutex stageMutex_;
    std::atomic<bool> batching_{false};
    std::vector<Entry> staged_;
    std::size_t stagedCapacity_ = 0;
};

}  // namespace mivo::engine
