// First-in first-out queue of records shared between the receive thread and callers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace mivo::engine {

// Every operation is atomic with respect to the others. The capacity is passed to each push
// because it is a process-wide setting that may change at any time. Each entry carries the time
// it arrived (microseconds since the epoch, 0 when the pusher gave none).
//
// The entries live in a ring whose storage doubles only when it is full and the capacity (plus
// the claims held) allows one entry more; it never shrinks, so once a queue has held as many
// entries as it ever will, pushes and takes move entries in and out without allocating. T must
// be default-constructible and movable.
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
    // counts as dropped. On the thread of an open batch the record is staged instead (see
    // beginBatch) and the count is the one it will have once published, as far as it can be
    // told without the lock: from the count when the stage's first record came and the records
    // staged since.
    int push(T value, std::size_t capacity, int64_t arrivalMicros = 0) {
        if (capacity > 0 && batcher_.load(std::memory_order_relaxed) == std::this_thread::get_id())
            return stage(Entry{std::move(value), arrivalMicros}, capacity);
        int count;
        bool waited;
        {
            const auto lock = locked();
            if (capacity == 0) {
                ++dropped_;
                return 0;
            }
            const bool wasEmpty = count_ == 0;
            appendLocked(Entry{std::move(value), arrivalMicros}, capacity);
            size_.store(count_, std::memory_order_relaxed);
            count = static_cast<int>(count_);
            if (wasEmpty && readyHook_) readyHook_(true);
            waited = waiters_ > 0;
        }
        if (waited) arrived_.notify_all();
        return count;
    }

    // Batches the records of one burst: from beginBatch() to endBatch() the pushes of the thread
    // that began it are staged and reach the queue together, kBatchPublish at a time, at
    // publish() and at endBatch(). A reader busy with a stream then meets the queue's lock and
    // is woken once a batch rather than once a record, and the batching thread stages a record
    // without taking any lock. Staged records are not counted, popped or dropped until
    // published; a clear() drops those staged before it. Pushes from other threads go straight
    // in meanwhile. One thread batches at a time, and only it publishes and ends the batch: the
    // receive thread, for each read from the port.
    static constexpr std::size_t kBatchPublish = 256;
    void beginBatch() {
        // The lock hands the stage over from the thread that batched last.
        std::lock_guard<std::mutex> stage(stageMutex_);
        if (staged_.capacity() < kBatchPublish) staged_.reserve(kBatchPublish);
        batcher_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void publish() {
        std::lock_guard<std::mutex> stage(stageMutex_);
        publishStaged();
    }
    void endBatch() {
        std::lock_guard<std::mutex> stage(stageMutex_);
        publishStaged();
        batcher_.store(std::thread::id(), std::memory_order_relaxed);
    }

    // Room for the answer of one request, held from before its frame is written until its wait
    // ends: while requests hold claims, the queue keeps that many entries beyond its capacity,
    // so that however many callers wait at once, no answer one of them would take is dropped.
    class Claim {
      public:
        explicit Claim(BoundedQueue& q) : q_(&q) {
            const auto lock = q_->locked();
            ++q_->claims_;
        }
        ~Claim() {
            const auto lock = q_->locked();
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
        const auto lock = locked();
        return takeLocked();
    }

    // Takes the oldest entry out, waiting until `deadline` for one to be pushed; nothing when
    // none came in time.
    template <typename Clock, typename Duration>
    std::optional<Entry> popEntryUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
        auto lock = locked();
        if (!waitLocked(lock, deadline)) return std::nullopt;
        return takeLocked();
    }

    template <typename Rep, typename Period>
    std::optional<Entry> popEntryFor(const std::chrono::duration<Rep, Period>& timeout) {
        return popEntryUntil(std::chrono::steady_clock::now() + timeout);
    }

    // Takes up to `max` of the oldest entries into `out`, oldest first, under one lock, waiting
    // until `deadline` for the first one to be pushed. The number taken: 0 when none came in
    // time. Staged records stay staged.
    template <typename Clock, typename Duration>
    std::size_t popEntriesUntil(Entry* out, std::size_t max,
                                const std::chrono::time_point<Clock, Duration>& deadline) {
        if (!out || max == 0) return 0;
        auto lock = locked();
        if (!waitLocked(lock, deadline)) return 0;
        return takeLocked(out, max);
    }

    // The same without waiting.
    std::size_t popEntries(Entry* out, std::size_t max) {
        if (!out || max == 0) return 0;
        const auto lock = locked();
        return takeLocked(out, max);
    }

    int count() const {
        const auto lock = locked();
        return static_cast<int>(count_);
    }

    // Empties the queue, and the stage of an open batch as far as it was staged before.
    void clear() {
        const auto lock = locked();
        const bool had = count_ > 0;
        head_ = 0;
        count_ = 0;
        size_.store(0, std::memory_order_relaxed);
        clears_.fetch_add(1, std::memory_order_relaxed);
        if (had && readyHook_) readyHook_(false);
    }

    // Called with true when the queue stops being empty and with false when it becomes empty,
    // under the queue's lock (it must not touch the queue); called once at once with the
    // current state. An empty function removes the hook.
    void setReadyHook(std::function<void(bool)> hook) {
        const auto lock = locked();
        readyHook_ = std::move(hook);
        if (readyHook_) readyHook_(count_ > 0);
    }

    // Records dropped for lack of room since construction or the last resetDropped().
    std::uint64_t dropped() const {
        const auto lock = locked();
        return dropped_;
    }
    void resetDropped() {
        const auto lock = locked();
        dropped_ = 0;
    }

  private:
    // The queue's lock. It is held only to move entries in or out, a far shorter while than a
    // thread takes to sleep and be woken again, so a taker or a publisher that finds it held
    // tries again for a moment before it sleeps on it.
    std::unique_lock<std::mutex> locked() const {
        for (int i = 0; i < kLockTries; ++i) {
            if (mutex_.try_lock()) return std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
            relax();
        }
        return std::unique_lock<std::mutex>(mutex_);
    }
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    static constexpr int kLockTries = 100;

    // Puts `e` at the ring's end; when `capacity` and the claims are already held, the oldest
    // entry goes first, and otherwise a full ring grows.
    void appendLocked(Entry&& e, std::size_t capacity) {
        if (count_ >= capacity + claims_) {
            head_ = (head_ + 1) & mask_;
            --count_;
            ++dropped_;
        } else if (count_ == slotCount_) {
            growLocked();
        }
        slots_[(head_ + count_) & mask_] = std::move(e);
        ++count_;
    }

    // Twice the storage (a power of two), the entries moved over in order.
    void growLocked() {
        const std::size_t n = slotCount_ ? 2 * slotCount_ : kFirstSlots;
        std::unique_ptr<Entry[]> bigger(new Entry[n]);
        for (std::size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(slots_[(head_ + i) & mask_]);
        slots_ = std::move(bigger);
        slotCount_ = n;
        mask_ = n - 1;
        head_ = 0;
    }
    static constexpr std::size_t kFirstSlots = 8;

    // Waits until an entry is queued or `deadline` passes; true when one is.
    template <typename Clock, typename Duration>
    bool waitLocked(std::unique_lock<std::mutex>& lock,
                    const std::chrono::time_point<Clock, Duration>& deadline) {
        if (count_ > 0) return true;
        ++waiters_;
        const bool any = arrived_.wait_until(lock, deadline, [this] { return count_ > 0; });
        --waiters_;
        return any;
    }

    // Stages `e` on the batching thread.
    int stage(Entry&& e, std::size_t capacity) {
        dropStagedIfCleared();
        // Read once a stage, not once a record: takes write it all the time.
        if (staged_.empty()) stagedBase_ = size_.load(std::memory_order_relaxed);
        staged_.push_back(std::move(e));
        stagedCapacity_ = capacity;
        // The count this record will have once published: a queue already at or above its
        // capacity stays where it is, one below it fills up to it.
        const std::size_t queued = stagedBase_;
        const std::size_t ahead =
            queued >= capacity ? queued : std::min(queued + staged_.size(), capacity);
        if (staged_.size() >= kBatchPublish) publishStaged();
        return static_cast<int>(ahead);
    }

    // What is staged came before a clear() seen since: it goes. On the batching thread.
    void dropStagedIfCleared() {
        const std::uint64_t clears = clears_.load(std::memory_order_relaxed);
        if (clears == stagedClears_) return;
        staged_.clear();
        stagedClears_ = clears;
    }

    // Moves the staged records in, as their pushes would have; on the batching thread, or
    // with the stage lock held.
    void publishStaged() {
        if (staged_.empty()) return;
        bool waited;
        {
            const auto lock = locked();
            dropStagedIfCleared();  // exact under the lock, which clear() holds
            if (staged_.empty()) return;
            const bool wasEmpty = count_ == 0;
            for (Entry& e : staged_)
                appendLocked(std::move(e), stagedCapacity_);
            size_.store(count_, std::memory_order_relaxed);
            if (wasEmpty && readyHook_) readyHook_(true);
            waited = waiters_ > 0;
        }
        staged_.clear();
        if (waited) arrived_.notify_all();
    }

    std::optional<Entry> takeLocked() {
        if (count_ == 0) return std::nullopt;
        std::optional<Entry> front(std::move(slots_[head_]));
        dropFrontLocked(1);
        return front;
    }

    std::size_t takeLocked(Entry* out, std::size_t max) {
        const std::size_t n = std::min(max, count_);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = std::move(slots_[(head_ + i) & mask_]);
        if (n > 0) dropFrontLocked(n);
        return n;
    }

    // The oldest `n` entries have been moved out.
    void dropFrontLocked(std::size_t n) {
        head_ = (head_ + n) & mask_;
        count_ -= n;
        size_.store(count_, std::memory_order_relaxed);
        if (count_ == 0 && readyHook_) readyHook_(false);
    }

    // What pushes and takes share, under mutex_. Kept apart from the pushing thread's stage and
    // from size_, so that a reader taking records does not slow the receive thread's staging.
    alignas(64) mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::unique_ptr<Entry[]> slots_;
    std::size_t slotCount_ = 0;  // a power of two, or 0 before the first push
    std::size_t mask_ = 0;
    std::size_t head_ = 0;  // the oldest entry's slot
    std::size_t count_ = 0;
    int waiters_ = 0;         // timed pops waiting; a push without waiters wakes nobody
    std::size_t claims_ = 0;  // requests whose answers are room beyond the capacity
    std::function<void(bool)> readyHook_;
    std::uint64_t dropped_ = 0;

    // count_ as last set, read without the lock by a batching push.
    alignas(64) std::atomic<std::size_t> size_{0};

    // Counts the clear() calls, so that the batching thread can tell staged records that came
    // before one; written under mutex_, read without it.
    alignas(64) std::atomic<std::uint64_t> clears_{0};

    // The open batch: touched by the batching thread only, never by readers.
    alignas(64) std::mutex stageMutex_;
    std::atomic<std::thread::id> batcher_{};  // the batching thread, or none
    std::vector<Entry> staged_;
    std::size_t stagedCapacity_ = 0;
    std::size_t stagedBase_ = 0;      // size_ when the stage's first record came
    std::uint64_t stagedClears_ = 0;  // clears_ as the stage last saw it
};

}  // namespace mivo::engine
