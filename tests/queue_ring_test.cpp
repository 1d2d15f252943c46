// The record queue's ring: entries keep their order and arrival times while the ring wraps,
// grows with a raised capacity or claims, drops its oldest at the wrap point and is read many
// entries at a time; each case is checked against a plain list kept by the same rule. Then a
// batched take races batched pushes and a capacity that keeps changing (run under
// ThreadSanitizer too): nothing is taken twice, out of order, or lost without being counted.
// A batch's stage belongs to the thread that batches; a clear on another thread still reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "core/engine/BoundedQueue.h"

namespace {

using Queue = mivo::engine::BoundedQueue<int>;

// One step of a case: `n` pushes (numbered on from the last) at `capacity`, staged in one batch
// when `batch`; or `n` single takes; or a take of up to `n` at once; or `n` claims taken or
// given back.
struct Step {
    enum Kind { Push, Take, TakeMany, Claim, Unclaim } kind;
    int n = 0;
    std::size_t capacity = 0;
    bool batch = false;
};

Step push(int n, std::size_t capacity, bool batch = false) {
    return {Step::Push, n, capacity, batch};
}
Step take(int n) {
    return {Step::Take, n};
}
Step takeMany(int n) {
    return {Step::TakeMany, n};
}

// The rule as a plain list: a push at `capacity` plus the claims held drops the oldest first
// when that many or more are held.
struct Model {
    std::deque<int> items;
    std::size_t claims = 0;
    std::uint64_t dropped = 0;
    std::vector<bool> ready;  // what the ready hook should have seen

    void pushed(int v, std::size_t capacity) {
        if (capacity == 0) {
            ++dropped;
            return;
        }
        const bool wasEmpty = items.empty();
        if (items.size() >= capacity + claims) {
            items.pop_front();
            ++dropped;
        }
        items.push_back(v);
        if (wasEmpty) ready.push_back(true);
    }
    int taken() {
        const int v = items.front();
        items.pop_front();
        if (items.empty()) ready.push_back(false);
        return v;
    }
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(QueueRing, KeepsWhatAPlainListKeepsWhileItWrapsAndGrows) {
    const std::vector<Case> cases = {
        // The first storage holds 8: wrapped, then grown by a raised capacity.
        {"grows while wrapped", {push(8, 8), take(5), push(5, 8), push(12, 20), take(20)}},
        {"drops the oldest at the wrap point",
         {push(8, 8), take(3), push(3, 8), push(2, 8), take(2), push(4, 8), take(8)}},
        {"a lowered capacity replaces, a raised one fills",
         {push(8, 8), take(4), push(4, 8), push(3, 3), take(6), push(3, 3), push(5, 6), take(4)}},
        {"claims keep room beyond the capacity",
         {{Step::Claim, 5},
          push(11, 5),
          {Step::Unclaim, 2},
          push(2, 5),
          take(3),
          {Step::Unclaim, 3},
          push(1, 5),
          take(7)}},
        {"capacity 0 keeps nothing", {push(3, 4), push(2, 0), take(1), push(1, 0), take(2)}},
        {"batches wrap and drop as single pushes do",
         {push(6, 8), take(4), push(300, 8, true), take(3), push(5, 8, true), takeMany(8)}},
        {"a batch longer than a publication grows the ring as it fills",
         {push(3, 5), take(2), push(600, 1000, true), takeMany(250), push(10, 1000), takeMany(400),
          takeMany(100)}},
        {"takes many across the wrap point",
         {push(8, 8), take(6), push(5, 8), takeMany(3), push(4, 8), takeMany(50)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q;
        Model model;
        std::vector<bool> ready;
        q.setReadyHook([&](bool r) {
            if (!ready.empty() || r) ready.push_back(r);  // the first call only tells the state
        });
        std::vector<std::unique_ptr<Queue::Claim>> claims;
        int next = 0;
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::Push:
                    if (s.batch) q.beginBatch();
                    for (int i = 0; i < s.n; ++i, ++next) {
                        q.push(next, s.capacity, 1000 + next);
                        model.pushed(next, s.capacity);
                    }
                    if (s.batch) q.endBatch();
                    break;
                case Step::Take:
                    for (int i = 0; i < s.n; ++i) {
                        const auto e = q.popEntry();
                        ASSERT_EQ(e.has_value(), !model.items.empty());
                        if (!e) break;
                        const int want = model.taken();
                        EXPECT_EQ(e->value, want);
                        EXPECT_EQ(e->arrivalMicros, 1000 + want);
                    }
                    break;
                case Step::TakeMany: {
                    std::vector<Queue::Entry> out(static_cast<std::size_t>(s.n));
                    const std::size_t got = q.popEntries(out.data(), out.size());
                    ASSERT_EQ(got, std::min(out.size(), model.items.size()));
                    for (std::size_t i = 0; i < got; ++i) {
                        const int want = model.taken();
                        EXPECT_EQ(out[i].value, want);
                        EXPECT_EQ(out[i].arrivalMicros, 1000 + want);
                    }
                    break;
                }
                case Step::Claim:
                    for (int i = 0; i < s.n; ++i)
                        claims.push_back(std::make_unique<Queue::Claim>(q));
                    model.claims += static_cast<std::size_t>(s.n);
                    break;
                case Step::Unclaim:
                    for (int i = 0; i < s.n; ++i)
                        claims.pop_back();
                    model.claims -= static_cast<std::size_t>(s.n);
                    break;
            }
            ASSERT_EQ(q.count(), static_cast<int>(model.items.size()));
            ASSERT_EQ(q.dropped(), model.dropped);
        }
        EXPECT_EQ(ready, model.ready);
    }
}

// A take of many waits for the first entry like a single timed take: a push or a batch's
// publication ends it at once, and with nothing pushed it gives up at its deadline.
TEST(QueueRing, ATakeOfManyWaitsForTheFirstEntry) {
    Queue q;
    Queue::Entry out[4];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.popEntriesUntil(out, 4, start + std::chrono::milliseconds(5)), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));

    std::thread receiver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the take wait first
        q.beginBatch();
        for (int i = 0; i < 6; ++i)
            q.push(i, 10, 100 + i);
        q.endBatch();
    });
    const std::size_t got =
        q.popEntriesUntil(out, 4, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    receiver.join();
    ASSERT_EQ(got, 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i].value, i);
        EXPECT_EQ(out[i].arrivalMicros, 100 + i);
    }
    EXPECT_EQ(q.count(), 2);
}

// While one thread batches, another's clear drops what was staged before it, and the other's
// pushes go straight in; what is staged after the clear is kept.
TEST(QueueRing, AnotherThreadClearsAndPushesDuringABatch) {
    Queue q;
    q.push(0, 10);
    q.beginBatch();
    q.push(1, 10);
    q.push(2, 10);
    std::thread([&] {
        q.clear();
        q.push(3, 10);
    }).join();
    EXPECT_EQ(q.count(), 1);
    q.push(4, 10);
    q.endBatch();
    EXPECT_EQ(q.pop(), 3);
    EXPECT_EQ(q.pop(), 4);
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.dropped(), 0u) << "a clear is not a drop for lack of room";
}

// One thread pushes numbered records, in batches and singly, at a capacity a second thread
// keeps raising and lowering; two takers take many at a time and one at a time. Every number
// is taken once, in order for each taker, or counted as dropped.
TEST(QueueRing, BatchedTakesRacingPushesLoseNothingUncounted) {
    constexpr int kRecords = 20000;
    Queue q;
    std::atomic<std::size_t> capacity{64};
    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
        for (int i = 0; i < kRecords;) {
            const int burst = 1 + i % 300;
            const bool batch = i % 7 != 0;
            if (batch) q.beginBatch();
            for (int k = 0; k < burst && i < kRecords; ++k, ++i)
                q.push(i, capacity.load());
            if (batch) q.endBatch();
        }
        pushing.store(false);
    });
    std::thread setter([&] {
        for (std::size_t c = 1; pushing.load(); c = c % 2000 + 97) {
            capacity.store(c);
            std::this_thread::yield();
        }
    });
    const auto takeAll = [&](bool many) {
        std::vector<int> got;
        Queue::Entry out[32];
        for (;;) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            const bool more = pushing.load();
            std::size_t n = 0;
            if (many) {
                n = q.popEntriesUntil(out, 32, deadline);
            } else if (auto e = q.popEntryUntil(deadline)) {
                out[0] = *e;
                n = 1;
            }
            for (std::size_t k = 0; k < n; ++k)
                got.push_back(out[k].value);
            if (n == 0 && !more) return got;
        }
    };
    std::vector<int> byMany, byOne;
    std::thread manyTaker([&] { byMany = takeAll(true); });
    std::thread oneTaker([&] { byOne = takeAll(false); });
    pusher.join();
    setter.join();
    manyTaker.join();
    oneTaker.join();

    EXPECT_TRUE(std::is_sorted(byMany.begin(), byMany.end()));
    EXPECT_TRUE(std::is_sorted(byOne.begin(), byOne.end()));
    std::vector<int> all = byMany;
    all.insert(all.end(), byOne.begin(), byOne.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a record taken twice";
    EXPECT_EQ(all.size() + q.dropped(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(q.count(), 0);
}

}  // namespace
