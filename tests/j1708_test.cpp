// J1708: whole and split message frames, the filter commands, the decoders, two-part
// reassembly with its events, the message queue's capacity and the filter operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KorvelMivoSDK/MivoSDK.h"
#include "core/messages/j1708/J1708Frames.h"
#include "support/EngineSeam.h"
#include "support/FrameBytes.h"
#include "support/PtyPeer.h"

using namespace KorvelMivoSDK;
using mivo::test::Bytes;
using mivo::test::bytesOf;
using mivo::test::frame;
using mivo::test::payload;

namespace {

// Commands to the box fill their unused bytes with 0xFF.
Bytes command(uint8_t code, const Bytes& fields, int leng) {
    return frame(code, fields, leng, 0xFF);
}

// data[i] = 0xA0 + i, so every byte tells where it came from.
J1708_message_t message(uint8_t dlc, uint8_t mid = 0x80, uint8_t p = 0x03) {
    J1708_message_t m;
    m.mid = mid;
    m.p = p;
    // The length is stored unchecked, so message(20) and message(255) give records that the
    // encoders must refuse.
    m.dlc = dlc;
    // The loop runs over the whole array, not up to dlc, so a too long dlc writes nothing out of
    // bounds, and bytes past dlc are non-zero and show up if they leak into a frame.
    for (std::size_t i = 0; i < m.data.size(); ++i)
        m.data[i] = static_cast<uint8_t>(0xA0 + i);
    return m;
}

// mid, p, dlc, then data[from .. from+count-1] of message(dlc).
Bytes fields(const J1708_message_t& m, int from, int count) {
    // The header carries the full dlc even when only some of the data follows: fields(message(14),
    // 13, 1) gives 0x80, 0x03, 14, 0xAD. The range from .. from+count-1 must stay inside the 19
    // data bytes.
    Bytes b{m.mid, m.p, m.dlc};
    for (int i = from; i < from + count; ++i)
        b.push_back(m.data[static_cast<std::size_t>(i)]);
    return b;
}

// The parts the box would send for `m` in the split mode, as payloads.
Bytes firstPart(const J1708_message_t& m) {
    // A 21-byte frame has a 17-byte payload; less the code, mid, p and dlc, that leaves 13 data
    // bytes.
    return payload(0x85, fields(m, 0, std::min<int>(m.dlc, 13)));
}
// dlc is passed apart from m.dlc so that a test can build a second part that does not match its
// first.
Bytes secondPart(const J1708_message_t& m, uint8_t dlc) {
    Bytes rest{0xEE, 0xEE, dlc};  // mid and p of a second part are not read
    for (int i = 13; i < m.dlc; ++i)
        rest.push_back(m.data[static_cast<std::size_t>(i)]);
    return payload(0x86, rest);
}

// Only the bytes that carry meaning: mid, p, dlc, data[0 .. dlc-1].
Bytes meaningful(const J1708_message_t& m) {
    return fields(m, 0, m.dlc);
}

using Sdk = MivoSDK;
using KorvelMivoSDK::EngineSeam;

// Runs an engine with its port open on a pseudo-terminal. Tests either hand payloads straight to
// the decoder with answer() or send framed bytes through peer, which the engine's receive thread
// decodes. Each J1708 event adds its count to events, which is why that list has a mutex.
class J1708Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        sdk.KV_VC_Init();
        // A fatal failure here makes gtest skip the test body, so no test runs on a closed port by
        // accident.
        ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
        // The argument is the number of messages in the queue once the new one is in, so unread
        // messages give 1, 2, 3 and so on.
        sdk.pJ1708E->add_J1708Event([this](int cnt) {
            std::lock_guard<std::mutex> lock(eventsMutex);
            events.push_back(cnt);
            return 0;
        });
    }
    // Returns a copy made under the lock, for tests in which the receive thread may still be
    // adding events.
    std::vector<int> eventCounts() {
        std::lock_guard<std::mutex> lock(eventsMutex);
        return events;
    }
    // Takes a payload, code first, without the frame's envelope. Tests look at the queue and the
    // events right after it, so they rely on decoding being finished when it returns.
    void answer(const Bytes& p) { sdk.console_Analysize(p.data(), static_cast<int>(p.size())); }
    // Empties the queue, oldest message first, so the next event count starts from 1 again.
    std::vector<J1708_message_t> drain() {
        std::vector<J1708_message_t> out;
        J1708_message_t m;
        while (sdk.KV_VC_J1708_Read(m))
            out.push_back(m);
        return out;
    }
    // Nothing more reaches the box within a short while.
    bool nothingSent() { return peer.receive(1, std::chrono::milliseconds(100)).empty(); }

    // Declared before the engine so that they outlive any callback still running.
    std::mutex eventsMutex;
    std::vector<int> events;
    mivo::test::PtyPeer peer;
    // Declared last and so destroyed first, while the terminal's far end still exists.
    Sdk sdk;
};

// ---- Pure layouts -----------------------------------------------------------------------------

TEST(J1708Frames, WholeMessageIsAlways27BytesWithFFFill) {
    // No data, one byte, the most a split first part holds, and the most a message holds.
    for (uint8_t dlc : {0, 1, 13, 19}) {
        const auto m = message(dlc);
        EXPECT_EQ(bytesOf(mivo::j1708::encodeWhole(m)), command(0x31, fields(m, 0, dlc), 27))
            << "dlc " << int(dlc);
    }
    // 20 is the first length past the 19 data bytes, 255 the largest the field can hold; both give
    // an invalid frame rather than a cut message.
    EXPECT_FALSE(mivo::j1708::encodeWhole(message(20)).valid());
    EXPECT_FALSE(mivo::j1708::encodeWhole(message(255)).valid());
}

TEST(J1708Frames, SplitMessageCarriesTheWholeDlcInBothParts) {
    struct Case {
        uint8_t dlc;
        int inFirst;   // data bytes in the first part
        int inSecond;  // data bytes in the second part, -1 when there is none
    };
    // 13 and 14 lie on either side of the split: 13 bytes need one part, 14 go out as 13 + 1, and
    // 19 as 13 + 6.
    const Case cases[] = {{0, 0, -1}, {5, 5, -1}, {13, 13, -1}, {14, 13, 1}, {19, 13, 6}};
    for (const auto& c : cases) {
        const auto m = message(c.dlc);
        const auto parts = mivo::j1708::encodeSplit(m);
        EXPECT_EQ(bytesOf(parts.first), command(0x35, fields(m, 0, c.inFirst), 21))
            << "dlc " << int(c.dlc);
        // Callers tell a one-part message by the invalid second frame, not by an empty one.
        if (c.inSecond < 0) {
            EXPECT_FALSE(parts.second.valid()) << "dlc " << int(c.dlc);
        } else {
            EXPECT_EQ(bytesOf(parts.second), command(0x36, fields(m, 13, c.inSecond), 21))
                << "dlc " << int(c.dlc);
        }
    }
    // Neither part may be valid, or half of a refused message could be sent.
    const auto refused = mivo::j1708::encodeSplit(message(20));
    EXPECT_FALSE(refused.first.valid());
    EXPECT_FALSE(refused.second.valid());
}

TEST(J1708Frames, FilterCommandsFollowTheGivenLength) {
    for (int leng : {21, 27}) {
        EXPECT_EQ(bytesOf(mivo::j1708::encodeFilterAdd(0x8E, leng)),
                  command(0x34, {0x01, 0x8E}, leng));
        // Reset shares code 0x34 with add; having no fields, it differs only in that 0xFF fill
        // stands where add has 0x01 and the mid.
        EXPECT_EQ(bytesOf(mivo::j1708::encodeFilterReset(leng)), command(0x34, {}, leng));
        EXPECT_EQ(bytesOf(mivo::j1708::encodeFilterCountRead(leng)), command(0x32, {0x00}, leng));
        EXPECT_EQ(bytesOf(mivo::j1708::encodeFilterRead(0x04, leng)), command(0x33, {0x04}, leng));
    }
}

TEST(J1708Frames, WholeAnswerTakesAll19BytesAndAShortFrameLeavesTheTailZero) {
    Bytes rest{0x80, 0x03, 0x05};
    for (uint8_t i = 0; i < 19; ++i)
        rest.push_back(static_cast<uint8_t>(0xA0 + i));
    // 23 bytes are the code, three header bytes and all 19 data bytes; the 17-byte form below has
    // room for only 13 of them.
    const Bytes longer = payload(0x84, rest, 23);
    const Bytes shorter = payload(0x84, rest, 17);

    const auto whole = mivo::j1708::decodeWhole(mivo::Payload(longer.data(), 23));
    EXPECT_EQ(whole.mid, 0x80);
    EXPECT_EQ(whole.p, 0x03);
    EXPECT_EQ(whole.dlc, 5);
    EXPECT_EQ(whole.data, message(19).data) << "bytes past dlc are copied too";

    const auto cut = mivo::j1708::decodeWhole(mivo::Payload(shorter.data(), 17));
    // The last byte carried is data[12] = 0xAC; data[13] to data[18] must read zero, not whatever
    // lies behind the payload.
    for (std::size_t i = 0; i < 19; ++i)
        EXPECT_EQ(cut.data[i], i < 13 ? 0xA0 + i : 0x00) << "data[" << i << "]";

    // A dlc of 0x30 (48) is cut to 19, so that a reader looping up to dlc stays inside data.
    const Bytes tooLong = payload(0x84, {0x80, 0x03, 0x30}, 23);
    EXPECT_EQ(mivo::j1708::decodeWhole(mivo::Payload(tooLong.data(), 23)).dlc, 19);
}

TEST(J1708Frames, FilterAnswersReadTheirOwnByte) {
    // The count is the first byte after the code, the mid of an entry the second; the other values
    // are there to show up if the wrong byte is read.
    const Bytes count = payload(0xA4, {0x07, 0x99});
    const Bytes entry = payload(0xA5, {0x99, 0x8E, 0x77});
    EXPECT_EQ(mivo::j1708::decodeFilterCount(mivo::Payload(count.data(), 17)), 7);
    EXPECT_EQ(mivo::j1708::decodeFilterEntry(mivo::Payload(entry.data(), 17)), 0x8E);
}

// ---- Reassembly -------------------------------------------------------------------------------

TEST_F(J1708Engine, AnswerSequencesQueueOnlyCompleteMessages) {
    // The data pattern is the same in each message, so the differing mids and lengths tell which
    // one was queued.
    const auto m19 = message(19, 0x81);
    const auto m14 = message(14, 0x82);
    const auto m5 = message(5, 0x83);
    const auto m13 = message(13, 0x84);
    struct Case {
        const char* name;
        std::vector<Bytes> answers;
        std::vector<J1708_message_t> queued;
    };
    // Each case lists the payloads in order of arrival and the messages that must come out. A
    // first part with dlc up to 13 is complete and queued at once; a longer one waits for a second
    // part with the same dlc.
    const Case cases[] = {
        {"19 bytes in two parts", {firstPart(m19), secondPart(m19, 19)}, {m19}},
        {"14 bytes in two parts", {firstPart(m14), secondPart(m14, 14)}, {m14}},
        {"13 bytes fit the first part", {firstPart(m13)}, {m13}},
        {"a waiting first part alone", {firstPart(m19)}, {}},
        {"second part without a first", {secondPart(m19, 19)}, {}},
        {"dlc mismatch abandons the first part",
         {firstPart(m19), secondPart(m19, 18), secondPart(m19, 19)},
         {}},
        {"second part after a short first is dropped", {firstPart(m5), secondPart(m19, 5)}, {m5}},
        {"a short first part leaves a pending one pending, the dlc check then drops the second",
         {firstPart(m19), firstPart(m5), secondPart(m19, 19)},
         {m5}},
        {"a matching second part after a short first is dropped too",
         {firstPart(m19), firstPart(m5), secondPart(m19, 5), firstPart(m14), secondPart(m14, 14)},
         {m5, m14}},
        {"a new first part replaces the pending one",
         {firstPart(m14), firstPart(m19), secondPart(m19, 19)},
         {m19}},
        {"one second part completes one message only",
         {firstPart(m19), secondPart(m19, 19), secondPart(m19, 19)},
         {m19}},
        {"a whole message in between does not disturb the pending part",
         {firstPart(m19), payload(0x84, fields(m5, 0, 19), 23), secondPart(m19, 19)},
         {m5, m19}},
    };
    for (const auto& c : cases) {
        // Some cases end with a first part still waiting. Without this reset, the second part that
        // opens the case after "a waiting first part alone" would complete that message.
        EngineSeam::of(sdk).J1708_DataFirstComing = false;
        events.clear();
        for (const auto& a : c.answers)
            answer(a);
        const auto got = drain();
        // Fatal, because the loop below indexes both lists by the same i.
        ASSERT_EQ(got.size(), c.queued.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(meaningful(got[i]), meaningful(c.queued[i])) << c.name << " #" << i;
        // Nothing is read until all the answers are in, so n queued messages must raise exactly
        // the counts 1 to n.
        std::vector<int> expected;
        for (std::size_t i = 1; i <= c.queued.size(); ++i)
            expected.push_back(static_cast<int>(i));
        EXPECT_EQ(events, expected) << c.name;
    }
}

TEST_F(J1708Engine, QueuedMessagesAreUntouchedByLaterParts) {
    const auto m19 = message(19, 0x81);
    answer(firstPart(m19));
    answer(secondPart(m19, 19));
    // A later, shorter message reuses the reassembly record; the queued copy must not change,
    // and the new one must not show bytes of the old one past its end.
    J1708_message_t m3 = message(3, 0x82);
    // A value outside the 0xA0 pattern, so bytes left over from the first message can be told from
    // the new ones.
    m3.data.fill(0x11);
    answer(firstPart(m3));
    const auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, m19.data);
    EXPECT_EQ(meaningful(got[1]), meaningful(m3));
    // If the record were not cleared, data[3] would still hold 0xA3 from the 19-byte message.
    for (std::size_t i = 3; i < 19; ++i)
        EXPECT_EQ(got[1].data[i], 0x00) << "data[" << i << "]";
}

TEST_F(J1708Engine, OpenForgetsAPendingFirstPart) {
    const auto m19 = message(19);
    answer(firstPart(m19));
    ASSERT_TRUE(sdk.KV_VC_ClosePort());
    ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
    // The dlc matches the part sent before the close, so only forgetting that part keeps this from
    // completing a message.
    answer(secondPart(m19, 19));
    EXPECT_EQ(sdk.KV_VC_J1708_Read_Count(), 0);
}

// An open over the open port fails, but its reset of the pending part meets the receive
// thread decoding parts at the same moment (a data race for ThreadSanitizer when unguarded).
TEST_F(J1708Engine, OpenOverAnOpenPortWhileFirstPartsArrive) {
    // First parts only, with no second ones, so each arrival touches the pending state and nothing
    // is queued.
    const Bytes first = frame(0x85, fields(message(19), 0, 13), 21);
    std::atomic<bool> stop{false};
    std::thread box([&] {
        while (!stop) {
            peer.send(first);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Fifty tries 2 ms apart, against a part about every 1 ms, give the two threads many chances
    // to meet.
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(sdk.KV_VC_OpenPort(peer.path(), 921600));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Must come before join(), since the sender loops until it sees the flag.
    stop = true;
    box.join();
}

TEST(J1708WithoutOpen, PartsAssembleBeforeAnyOpen) {
    Sdk sdk;
    sdk.KV_VC_Init();
    // There is no reassembly record yet, so the first part has to create it; a second part
    // arriving before that must be dropped.
    ASSERT_EQ(EngineSeam::of(sdk).j1708data_21_keep, nullptr);
    const auto m = message(16);
    const Bytes second = secondPart(m, 16);
    EXPECT_FALSE(sdk.GotJ1708Data_21_second(second.data(), 17));
    const Bytes first = firstPart(m);
    EXPECT_FALSE(sdk.GotJ1708Data_21_first(first.data(), 17)) << "nothing queued yet";
    // The return value tells whether a message was queued: the 13 bytes waiting and the 3 here
    // make up the 16.
    EXPECT_TRUE(sdk.GotJ1708Data_21_second(second.data(), 17));
    J1708_message_t got;
    ASSERT_TRUE(sdk.KV_VC_J1708_Read(got));
    EXPECT_EQ(meaningful(got), meaningful(m));
}

TEST_F(J1708Engine, FramesFromThePortAreDecodedAtBothLengths) {
    const auto whole = message(19, 0x81);
    const auto split = message(17, 0x82);
    // One long frame and two short ones go out in a single write, so the receiver has to find each
    // frame's length by itself.
    Bytes wire = frame(0x84, fields(whole, 0, 19), 27, 0x00);
    const Bytes p1 = frame(0x85, fields(split, 0, 13), 21, 0x00);
    // The last four of 17 data bytes: 0xA0 + 13 = 0xAD up to 0xA0 + 16 = 0xB0.
    const Bytes p2 = frame(0x86, {0x00, 0x00, 17, 0xAD, 0xAE, 0xAF, 0xB0}, 21, 0x00);
    wire.insert(wire.end(), p1.begin(), p1.end());
    wire.insert(wire.end(), p2.begin(), p2.end());
    ASSERT_TRUE(peer.send(wire));

    // Decoding runs on the receive thread, so the test polls for both events and gives up after 3
    // s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (eventCounts().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(eventCounts(), (std::vector<int>{1, 2}));
    const auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(meaningful(got[0]), meaningful(whole));
    EXPECT_EQ(meaningful(got[1]), meaningful(split));
}

TEST_F(J1708Engine, MessageQueueKeepsItsCapacityForWholeAndAssembledMessages) {
    Queue_buffer_t q;
    // The current sizes are read first so that setting them back changes only the J1708 queue.
    ASSERT_TRUE(sdk.KV_VC_GetQueueBuffer(q));
    q.j1708Buf = 10;
    ASSERT_TRUE(sdk.KV_VC_SetQueueBuffer(q));
    for (uint8_t i = 0; i < 12; ++i) {
        // Even numbers arrive whole with 4 bytes, odd ones in two parts with 19, so the two
        // messages pushed out are one of each kind.
        const auto m = message(i % 2 ? 19 : 4, i);
        if (i % 2) {
            answer(firstPart(m));
            answer(secondPart(m, 19));
        } else {
            answer(payload(0x84, fields(m, 0, 19), 23));
        }
    }
    // The count stops at the capacity: messages 11 and 12 each push out the oldest and still raise
    // an event.
    EXPECT_EQ(events, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10}));
    const auto got = drain();
    ASSERT_EQ(got.size(), 10u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].mid, i + 2) << "the two oldest went first";
}

TEST_F(J1708Engine, ReadOnAnEmptyQueueLeavesTheRecord) {
    J1708_message_t m = message(7);
    EXPECT_FALSE(sdk.KV_VC_J1708_Read(m));
    EXPECT_EQ(meaningful(m), meaningful(message(7)));
}

// ---- Writers on the wire ----------------------------------------------------------------------

TEST_F(J1708Engine, WritesIgnoreTheCurrentFrameLength) {
    for (int leng : {21, 27}) {
        // The frame length is set on the class, not on one engine. J1708 writes must ignore it:
        // whole messages go out at 27 bytes, split parts at 21.
        EngineSeam::setFrameLength(static_cast<uint8_t>(leng));
        const auto m0 = message(0);
        ASSERT_TRUE(sdk.KV_VC_J1708_Write(m0));
        EXPECT_EQ(peer.receive(27), command(0x31, {m0.mid, m0.p, 0}, 27)) << "at " << leng;

        const auto m14 = message(14);
        ASSERT_TRUE(sdk.KV_VC_J1708_Write_21(m14));
        Bytes both = command(0x35, fields(m14, 0, 13), 21);
        const Bytes second = command(0x36, fields(m14, 13, 1), 21);
        both.insert(both.end(), second.begin(), second.end());
        // Both parts arrive back to back, first part first, as 2 x 21 = 42 bytes.
        EXPECT_EQ(peer.receive(42), both) << "at " << leng;
        EXPECT_TRUE(nothingSent());
    }
}

TEST_F(J1708Engine, TooLongMessageIsRefusedWithoutWriting) {
    EXPECT_FALSE(sdk.KV_VC_J1708_Write(message(20)));
    EXPECT_FALSE(sdk.KV_VC_J1708_Write_21(message(20)));
    EXPECT_TRUE(nothingSent());
}

TEST_F(J1708Engine, FilterConfigSendsAddOrResetAndFollowsTheAck) {
    struct Case {
        uint8_t type;
        Bytes fields;
    };
    const Case cases[] = {{0, {0x01, 0x8E}}, {1, {0x01, 0x8E}}, {3, {}}};  // type 3 ignores mid
    for (int leng : {21, 27}) {
        EngineSeam::setFrameLength(static_cast<uint8_t>(leng));
        for (const auto& c : cases) {
            for (const auto& [status, accepted] : {std::pair{0, true}, {1, false}}) {
                // The ack is queued before the command goes out, so the call finds it without a
                // box answering. Status 0 means accepted, 1 refused.
                answer(payload(0xA0, {static_cast<uint8_t>(status)}));
                EXPECT_EQ(sdk.KV_VC_J1708Filter_Config(c.type, 0x8E), accepted)
                    << "type " << int(c.type) << " status " << status;
                // The command is sent even when the ack refuses it, and it must be read here or it
                // would be taken for the next case's bytes.
                EXPECT_EQ(peer.receive(static_cast<std::size_t>(leng)),
                          command(0x34, c.fields, leng))
                    << "type " << int(c.type) << " at " << leng;
            }
        }
    }
}

TEST_F(J1708Engine, FilterGetTakesTheOldestEntry) {
    EngineSeam::setFrameLength(27);
    answer(payload(0xA5, {0x00, 0x8E}));
    answer(payload(0xA5, {0x00, 0x90}));
    uint8_t mid = 0;
    // The index goes into the request but is not matched with the answer: the oldest queued entry
    // is returned and the second stays in the queue.
    ASSERT_TRUE(sdk.KV_VC_J1708Filter_Get(2, mid));
    EXPECT_EQ(mid, 0x8E);
    EXPECT_EQ(peer.receive(27), command(0x33, {0x02}, 27));
    EXPECT_EQ(sdk.GotQJ1708filterData_count(), 1);
}

TEST_F(J1708Engine, FilterAnswerQueuesKeepTheLatestFive) {
    for (uint8_t i = 1; i <= 6; ++i) {
        answer(payload(0xA4, {i}));
        answer(payload(0xA5, {0x00, static_cast<uint8_t>(0x80 + i)}));
    }
    // Six answers to a queue of five push out the first, which leaves 2 to 6.
    EXPECT_EQ(sdk.GotQJ1708filter_QCnt(), 5);
    EXPECT_EQ(sdk.GotQJ1708filterData_count(), 5);
    for (uint8_t i = 2; i <= 6; ++i) {
        EXPECT_EQ(sdk.GotQJ1708filterTotal(), i);
        EXPECT_EQ(sdk.GotQJ1708filterData(), 0x80 + i);
    }
    // An empty queue reads as 0, the same as a real count of 0, so callers have to check the
    // queue's count first.
    EXPECT_EQ(sdk.GotQJ1708filterTotal(), 0);
    EXPECT_EQ(sdk.GotQJ1708filterData(), 0);
    EXPECT_TRUE(events.empty()) << "filter answers raise no event";
}

// Waits the whole two seconds by design.
TEST_F(J1708Engine, FilterCountReturnsTheLastCountOfTheWholeWait) {
    answer(payload(0xA4, {3}));  // a late answer to an earlier request
    // The far end answers 9 only after the exact 21-byte count request arrives, so the 3 queued
    // earlier must lose to it.
    std::thread box([this] {
        if (peer.receive(21) == command(0x32, {0x00}, 21)) peer.send(frame(0xA4, {9}, 21, 0x00));
    });
    EXPECT_EQ(sdk.KV_VC_J1708_get_filter_count(), 9);
    box.join();
    // The call also has to empty the queue, or a leftover count could pass for the answer to the
    // next request.
    EXPECT_EQ(sdk.GotQJ1708filter_QCnt(), 0);
}

TEST(J1708Closed, FilterOperationsFailAtOnceOnAClosedPort) {
    MivoSDK sdk;
    sdk.KV_VC_Init();
    // A marker value, to show that a failed get leaves the caller's variable as it was.
    uint8_t mid = 0x55;
    EXPECT_EQ(sdk.KV_VC_J1708_get_filter_count(), 0);
    EXPECT_FALSE(sdk.KV_VC_J1708Filter_Get(0, mid));
    EXPECT_EQ(mid, 0x55);
    EXPECT_FALSE(sdk.KV_VC_J1708Filter_Config(3, 0));
    EXPECT_FALSE(sdk.KV_VC_J1708_Write(message(3)));
    EXPECT_FALSE(sdk.KV_VC_J1708_Write_21(message(3)));
}

}  // namespace
