// Callback handles and the lists through which the engine announces received traffic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <KorvelMivoSDK/records.h>

namespace KorvelMivoSDK {

template <typename Signature>
class Callback;

// A copyable handle to a callable. Two handles are the same callback when one is a copy of
// the other or when both were built from the same plain function.
template <typename R, typename... Args>
class Callback<R(Args...)> {
  public:
    using Plain = R (*)(Args...);

    Callback() = default;
    Callback(Plain fn) : plain_(fn) {
        if (fn) call_ = std::make_shared<const std::function<R(Args...)>>(fn);
    }
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callback> &&
                                                      std::is_invocable_r_v<R, F&, Args...>>>
    Callback(F fn) : call_(std::make_shared<const std::function<R(Args...)>>(std::move(fn))) {}

    explicit operator bool() const { return static_cast<bool>(call_); }
    R operator()(Args... args) const { return (*call_)(std::forward<Args>(args)...); }

    friend bool operator==(const Callback& a, const Callback& b) {
        if (a.plain_ || b.plain_) return a.plain_ == b.plain_;
        return a.call_ == b.call_;
    }
    friend bool operator!=(const Callback& a, const Callback& b) { return !(a == b); }

  private:
    Plain plain_ = nullptr;
    std::shared_ptr<const std::function<R(Args...)>> call_;
};

template <typename Signature>
class CallbackList;

// The list is copied on write, so raising takes a snapshot without allocating and callbacks
// may add or remove entries (even their own) while they run.
template <typename R, typename... Args>
class CallbackList<R(Args...)> {
  public:
    using Handle = Callback<R(Args...)>;

    CallbackList() : list_(std::make_shared<const std::vector<Handle>>()) {}

    // Appends the callback; the same one may be added more than once. Empty handles are ignored.
    void add(const Handle& cb) {
        if (!cb) return;
        std::lock_guard<std::mutex> lock(mutex_);
        auto next = std::make_shared<std::vector<Handle>>(*list_);
        next->push_back(cb);
        list_ = std::move(next);
        size_.store(list_->size(), std::memory_order_relaxed);
    }

    // Takes out the most recently added occurrence of the callback, if any.
    void remove(const Handle& cb) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = list_->rbegin(); it != list_->rend(); ++it) {
            if (*it == cb) {
                auto next = std::make_shared<std::vector<Handle>>(*list_);
                next->erase(next->begin() + (std::distance(it, list_->rend()) - 1));
                list_ = std::move(next);
                size_.store(list_->size(), std::memory_order_relaxed);
                return;
            }
        }
    }

    // Calls every callback in the order added and returns the last result, or 1 when the list
    // is empty. A callback that throws ends the raise and the exception reaches the caller.
    R raise(Args... args) const {
        std::shared_ptr<const std::vector<Handle>> snapshot;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            snapshot = list_;
        }
        R result = static_cast<R>(1);
        for (const Handle& cb : *snapshot)
            result = cb(args...);
        return result;
    }

    // Takes every callback out; a raise in progress finishes with the ones it started with.
    void clear() {
        auto empty = std::make_shared<const std::vector<Handle>>();
        std::lock_guard<std::mutex> lock(mutex_);
        list_ = std::move(empty);
        size_.store(0, std::memory_order_relaxed);
    }

    // The number of callbacks now; takes no lock, so that a receive path can ask once a frame.
    std::size_t size() const { return size_.load(std::memory_order_relaxed); }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<Handle>> list_;
    std::atomic<std::size_t> size_{0};
};

// One named list type per event, with add_X, remove_X and raise_X.
#define KORVELMIVOSDK_EVENT_SOURCE(Event, Signature)                   \
    using mivoSDK_##Event = Callback<Signature>;                       \
    class mivoSDK_##Event##Source : public CallbackList<Signature> {   \
      public:                                                          \
        void add_##Event(const mivoSDK_##Event& cb) { add(cb); }       \
        void remove_##Event(const mivoSDK_##Event& cb) { remove(cb); } \
        template <typename... A>                                       \
        int raise_##Event(A&&... args) const {                         \
            return raise(std::forward<A>(args)...);                    \
        }                                                              \
    };

KORVELMIVOSDK_EVENT_SOURCE(CanEvent, int(MIVOSDK_CAN_EVENT_E type, int cnt))
KORVELMIVOSDK_EVENT_SOURCE(J1708Event, int(int cnt))
KORVELMIVOSDK_EVENT_SOURCE(SensorEvent, int(int type, int cnt))
KORVELMIVOSDK_EVENT_SOURCE(AdrEvent, int(int cnt))
KORVELMIVOSDK_EVENT_SOURCE(PortEvent, int())
KORVELMIVOSDK_EVENT_SOURCE(CanErrEvent, int(int cnt))

#undef KORVELMIVOSDK_EVENT_SOURCE

}  // namespace KorvelMivoSDK
