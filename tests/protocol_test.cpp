// The receive state machine, the queue rule and the callback lists.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <KorvelMivoSDK/CallbackList.h>
#include "core/engine/BoundedQueue.h"

#include <stdexcept>
#include <vector>

#include "core/protocol/Frame.h"
#include "core/protocol/RxStateMachine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame of `length` bytes with the given code and every field byte set to `fill`.
Bytes frame(uint8_t code, int length, uint8_t fill = 0x00) {
    // The fill goes in first and the envelope overwrites it, so the length must be at least 5 to
    // keep header, code and trailer apart. A 21-byte frame has its fields at indices 3 to 18, a
    // 27-byte one at 3 to 24.
    Bytes b(static_cast<std::size_t>(length), fill);
    b[0] = 0x10;
    b[1] = 0x02;
    b[2] = code;
    b[length - 2] = 0x10;
    b[length - 1] = 0x03;
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The length is what feed() returned and counts the whole frame, header and trailer included.
struct Found {
    int length;
    uint8_t code;
};

// One machine reads the whole stream, so state left by garbage or a broken frame carries over into
// the next one. The code is taken from the store as soon as feed() returns nonzero, before another
// byte goes in.
std::vector<Found> feedAll(const Bytes& stream) {
    mivo::RxStateMachine rx;
    std::vector<Found> found;
    for (uint8_t b : stream) {
        if (int len = rx.feed(b)) found.push_back({len, rx.store()[0]});
    }
    return found;
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Found> expected;
};

// Indices 19 and 20 are where a 21-byte frame has its trailer, so 0x10 0x03 there closes the frame
// early. The six bytes left over hold no 0x10 0x02 and start nothing.
Bytes longWithShortTrailer() {
    Bytes b = frame(0x84, 27, 0x55);
    b[19] = 0x10;
    b[20] = 0x03;
    return b;
}

// Index 19 keeps the fill 0x55, so the 0x03 after it is no trailer. The machine drops the frame
// instead of reading on to byte 27, and the rest of the bytes contain no new header.
Bytes longWithBareEtx() {
    Bytes b = frame(0x84, 27, 0x55);
    b[20] = 0x03;
    return b;
}

// Indices 3 to 17 are all 0x10, sent without any doubling, so a 0x10 among the fields must neither
// restart nor end the frame.
Bytes dleInsideFields() {
    Bytes b = frame(0x81, 21, 0x10);
    b[18] = 0x00;  // a 0x10 field byte just before the trailer would still be fine; keep it off
    return b;
}

TEST(RxStateMachine, FindsFramesInByteStreams) {
    const std::vector<StreamCase> cases = {
        {"ack frame", frame(0xA0, 21), {{21, 0xA0}}},
        {"long frame", frame(0x84, 27, 0x11), {{27, 0x84}}},
        {"garbage before a frame", cat({{0x00, 0x03, 0x02, 0xFF}, frame(0xA1, 21)}), {{21, 0xA1}}},
        {"27-byte frame closed early at byte 20 is a 21-byte frame",
         longWithShortTrailer(),
         {{21, 0x84}}},
        {"0x03 at byte 20 without 0x10 before it is a field byte", longWithBareEtx(), {{27, 0x84}}},
        {"0x10 inside the fields is plain data", dleInsideFields(), {{21, 0x81}}},
        {"two frames back to back",
         cat({frame(0xA0, 21), frame(0x84, 27, 0x01)}),
         {{21, 0xA0}, {27, 0x84}}},
        {"a flood without any frame", Bytes(5000, 0x10), {}},
        {"after a reset the next good frame is found",
         cat({[] {
                  Bytes b = longWithBareEtx();
                  b[26] = 0x00;  // and no closing 0x03 at its end
                  return b;
              }(),
              frame(0xA0, 21)}),
         {{21, 0xA0}}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = feedAll(c.stream);
        ASSERT_EQ(found.size(), c.expected.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].length, c.expected[i].length);
            EXPECT_EQ(found[i].code, c.expected[i].code);
        }
    }
}

// The two header bytes are not stored: frame byte i lands in store()[i - 2], with the code at 0.
// Field byte 3, given the value 3, is therefore read back at index 1.
TEST(RxStateMachine, StoreHoldsPayloadThenTrailer) {
    mivo::RxStateMachine rx;
    Bytes f = frame(0xA1, 21);
    for (int i = 3; i < 19; ++i)
        f[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
    int len = 0;
    // Each byte overwrites len, so the 21 checked below can only come from the last byte of the
    // frame.
    for (uint8_t b : f)
        len = rx.feed(b);
    ASSERT_EQ(len, 21);
    for (int k = 1; k < 17; ++k)
        EXPECT_EQ(rx.store()[k], k + 2);
    EXPECT_EQ(rx.store()[17], 0x10);
    EXPECT_EQ(rx.store()[18], 0x03);
    // The count is back at zero for the next frame while the finished one can still be read from
    // the store.
    EXPECT_EQ(rx.count(), 0);
}

// Field n of put() is frame byte n + 2, so put(2, 0x01) shows up at f[4]. In a 27-byte frame the
// last field is 22, because field 23 would be byte 25, the 0x10 of the trailer.
TEST(FrameBuilder, EnvelopeFillAndBoundedFields) {
    mivo::Frame f(0x06, 27);
    f.put(1, 0x00);
    f.put(2, 0x01);
    f.put(23, 0xEE);  // would clobber the trailer: ignored
    ASSERT_EQ(f.length(), 27);
    EXPECT_EQ(f[0], 0x10);
    EXPECT_EQ(f[1], 0x02);
    EXPECT_EQ(f[2], 0x06);
    EXPECT_EQ(f[4], 0x01);
    for (int i = 5; i <= 24; ++i)
        EXPECT_EQ(f[i], 0x00) << i;
    EXPECT_EQ(f[25], 0x10);
    EXPECT_EQ(f[26], 0x03);
    EXPECT_FALSE(mivo::Frame(0x06, 22).valid());

    // The third argument fills the fields only: bytes 3 to 18 become 0xFF and the trailer from
    // byte 19 is kept.
    mivo::Frame j(0x34, 21, 0xFF);
    EXPECT_EQ(j[3], 0xFF);
    EXPECT_EQ(j[18], 0xFF);
    EXPECT_EQ(j[19], 0x10);
}

TEST(PayloadView, ReadsPastTheEndGiveZero) {
    const uint8_t bytes[3] = {0x81, 0x12, 0x34};
    mivo::Payload p(bytes, 3);
    EXPECT_EQ(p.be16(1), 0x1234);
    EXPECT_EQ(p[3], 0);
    // Only two of the four bytes exist; the missing ones count as zero in the low half, so the
    // bytes present keep their place.
    EXPECT_EQ(p.be32(1), 0x12340000u);
    EXPECT_EQ(mivo::Payload(nullptr, 17)[0], 0);
}

// ---- Queue rule ---------------------------------------------------------------------------------

TEST(BoundedQueue, FullQueueDropsItsOldestEntry) {
    mivo::engine::BoundedQueue<int> q;
    int last = 0;
    for (int i = 1; i <= 1001; ++i)
        last = q.push(i, 1000);
    EXPECT_EQ(last, 1000);
    EXPECT_EQ(q.count(), 1000);
    EXPECT_EQ(q.pop(), 2);
    EXPECT_EQ(q.pop(), 3);
}

TEST(BoundedQueue, CapacityZeroKeepsNothing) {
    mivo::engine::BoundedQueue<int> q;
    EXPECT_EQ(q.push(7, 0), 0);
    EXPECT_EQ(q.count(), 0);
    EXPECT_FALSE(q.pop().has_value());
}

TEST(BoundedQueue, LoweringTheCapacityDoesNotTrim) {
    mivo::engine::BoundedQueue<int> q;
    for (int i = 0; i < 10; ++i)
        q.push(i, 1000);
    EXPECT_EQ(q.push(10, 2), 10);  // replaces the oldest, count stays
    EXPECT_EQ(q.pop(), 1);
    EXPECT_EQ(q.push(11, 2), 9);
    q.clear();
    EXPECT_EQ(q.count(), 0);
}

// A timed pop ends when its record comes, pushed alone or published with a batch, and keeps
// the record's arrival time.
TEST(BoundedQueue, TimedPopIsEndedByTheRecordAndKeepsTheArrivalTime) {
    const std::vector<std::pair<const char*, std::function<void(mivo::engine::BoundedQueue<int>&)>>>
        arrivals = {
            {"a push", [](auto& q) { q.push(42, 10, 1234); }},
            {"a batch",
             [](auto& q) {
                 q.beginBatch();
                 q.push(42, 10, 1234);
                 q.push(43, 10, 1235);
                 q.endBatch();
             }},
        };
    for (const auto& [name, arrive] : arrivals) {
        SCOPED_TRACE(name);
        mivo::engine::BoundedQueue<int> q;
        EXPECT_FALSE(q.popEntryFor(std::chrono::milliseconds(5)).has_value());
        std::thread receiver([&, &arrive = arrive] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the pop wait first
            arrive(q);
        });
        const auto start = std::chrono::steady_clock::now();
        const auto e = q.popEntryFor(std::chrono::seconds(30));
        const auto waited = std::chrono::steady_clock::now() - start;
        receiver.join();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->value, 42);
        EXPECT_EQ(e->arrivalMicros, 1234);
        EXPECT_LT(waited, std::chrono::seconds(10));
    }
}

TEST(BoundedQueue, ReadyHookFollowsEmptyAndNotEmpty) {
    mivo::engine::BoundedQueue<int> q;
    q.push(1, 10);
    std::vector<bool> seen;
    q.setReadyHook([&](bool ready) { seen.push_back(ready); });
    q.push(2, 10);  // not a change
    q.pop();        // not a change
    q.pop();        // empty
    q.push(3, 1);   // not empty
    q.push(4, 1);   // the oldest goes, still not empty
    q.clear();      // empty
    q.clear();      // not a change
    q.push(5, 0);   // capacity 0 keeps nothing
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

// A batch holds back records, never changes them: what survives, what is dropped and what the
// ready hook and a waiting pop see are those of the same pushes made one by one.
TEST(BoundedQueue, ABatchKeepsWhatSinglePushesKeep) {
    mivo::engine::BoundedQueue<int> single, batched;
    std::vector<bool> hook;
    batched.setReadyHook([&](bool ready) { hook.push_back(ready); });
    batched.beginBatch();
    for (int i = 0; i < 10; ++i) {
        single.push(i, 3, 100 + i);
        batched.push(i, 3, 100 + i);
    }
    EXPECT_EQ(batched.count(), 0) << "staged records are not in the queue yet";
    batched.endBatch();
    EXPECT_EQ(batched.dropped(), single.dropped());
    EXPECT_EQ(batched.count(), 3);
    for (int i = 7; i < 10; ++i) {
        const auto e = batched.popEntry();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->value, i);
        EXPECT_EQ(e->arrivalMicros, 100 + i);
        EXPECT_EQ(single.pop(), i);
    }
    EXPECT_EQ(hook, (std::vector<bool>{false, true, false}));
}

TEST(BoundedQueue, ALongBatchIsPublishedAsItGoesAndClearDropsWhatIsStaged) {
    mivo::engine::BoundedQueue<int> q;
    constexpr int kBatch = static_cast<int>(mivo::engine::BoundedQueue<int>::kBatchPublish);
    q.beginBatch();
    for (int i = 0; i < kBatch + 5; ++i)
        q.push(i, 10000);
    EXPECT_EQ(q.count(), kBatch);
    q.publish();
    EXPECT_EQ(q.count(), kBatch + 5);
    q.push(-1, 10000);
    q.clear();
    q.endBatch();
    EXPECT_EQ(q.count(), 0) << "a cleared record came back";
    q.push(7, 10);  // the batch is over: straight in
    EXPECT_EQ(q.count(), 1);
}

// ---- Callback lists ---------------------------------------------------------------------------

int plainA(int cnt) {
    // The two plain functions add different amounts, so the result of a raise tells which of them
    // ran last.
    return cnt + 100;
}
int plainB(int cnt) {
    return cnt + 200;
}

TEST(CallbackList, RaisesInOrderAndReturnsTheLastResult) {
    KorvelMivoSDK::mivoSDK_J1708EventSource list;
    EXPECT_EQ(list.raise_J1708Event(5), 1);  // empty list
    std::vector<int> calls;
    list.add_J1708Event([&](int cnt) {
        calls.push_back(cnt);
        return 7;
    });
    list.add_J1708Event(&plainA);
    // Both callbacks run with the argument 5; the 7 of the first is replaced by 5 + 100 from
    // plainA.
    EXPECT_EQ(list.raise_J1708Event(5), 105);
    EXPECT_EQ(calls, std::vector<int>{5});
}

// The list starts as plainA, lambda, plainA, plainB. Removal searches from the end and takes one
// occurrence, so the first plainA is still there for the last check.
TEST(CallbackList, RemoveTakesTheMostRecentOccurrenceOfThatCallback) {
    KorvelMivoSDK::mivoSDK_J1708EventSource list;
    KorvelMivoSDK::mivoSDK_J1708Event lambda = [](int) { return 1; };
    list.add_J1708Event(&plainA);
    list.add_J1708Event(lambda);
    list.add_J1708Event(&plainA);
    list.add_J1708Event(&plainB);
    list.remove_J1708Event(&plainA);  // a handle built again from the same function matches
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.raise_J1708Event(0), 200);       // order kept: plainA, lambda, plainB
    list.remove_J1708Event([](int) { return 1; });  // a separately built lambda is another one
    EXPECT_EQ(list.size(), 3u);
    list.remove_J1708Event(lambda);  // a copy is the same callback
    list.remove_J1708Event(&plainB);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.raise_J1708Event(1), 101);
}

TEST(CallbackList, ThrowingCallbackEndsTheRaise) {
    KorvelMivoSDK::mivoSDK_CanErrEventSource list;
    int later = 0;
    // The exception passes through the raise to its caller, so callbacks added later do not run
    // and later stays 0.
    list.add_CanErrEvent([](int) -> int { throw std::runtime_error("boom"); });
    list.add_CanErrEvent([&](int) { return ++later; });
    EXPECT_THROW(list.raise_CanErrEvent(1), std::runtime_error);
    EXPECT_EQ(later, 0);
}

TEST(CallbackList, CallbacksMayChangeTheListWhileItIsRaised) {
    KorvelMivoSDK::mivoSDK_AdrEventSource list;
    KorvelMivoSDK::mivoSDK_AdrEvent self;
    int calls = 0;
    // The handle is declared first and assigned here so that the lambda can name itself. It
    // captures by reference, so self, list and calls must outlive the raises.
    self = [&](int) {
        ++calls;
        list.remove_AdrEvent(self);
        list.add_AdrEvent(&plainA);
        return 0;
    };
    list.add_AdrEvent(self);
    list.raise_AdrEvent(1);
    // Only plainA is left for this raise. Had the removal failed, self would run again, making
    // calls 2 and adding a second plainA.
    list.raise_AdrEvent(1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(list.size(), 1u);  // self gone, plainA added by the one call
}

}  // namespace
