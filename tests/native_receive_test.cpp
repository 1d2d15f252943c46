// What the native library takes from the box: the reduced answer set, the looser frame check,
// its own OBD-II conversion, the answer waits, and queues that outlive a close.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "native_support.h"

namespace {

using namespace mivo::native_test;

// Each test gets a new handle, already open on a terminal of its own, so its queues start empty
// and counts can be compared with absolute numbers.
class NativeReceive : public OpenHandle {};

// Works on a copy, so shared frames such as kJ1939 stay intact. The position is not checked and
// must lie inside the frame.
Bytes withByte(Bytes b, std::size_t pos, uint8_t v) {
    b[pos] = v;
    return b;
}

// A J1939 answer: id 0x18FEF117, then the PGN 0x00FEF1 in three bytes, then the length 8. The code
// takes byte 2 of the frame and the payload starts at byte 3.
const Bytes kJ1939 = frame(0x83, {0x18, 0xFE, 0xF1, 0x17, 0x00, 0xFE, 0xF1, 8});

// Each case sends its stream through sendAndSettle, which returns once a raw CAN answer sent
// behind it has been decoded. A count of 0 then means "ignored" and not "not there yet". Raw CAN
// has no column of its own because sendAndSettle empties that queue.
TEST_F(NativeReceive, OnlyItsAnswerSetIsQueued) {
    struct Case {
        const char* name;
        Bytes stream;
        // The number of records expected in each queue after the stream.
        int j1939, j1708, sensor, obd2;
    };
    // A 21-byte frame closes with 0x10 at byte 19 and 0x03 at byte 20. The case that uses this
    // longer frame puts 0x77 at byte 20, so it cannot pass for a 21-byte one and has to be
    // recognised by its full length.
    const Bytes j1708Long = frame(0x84, {0x80, 1, 2, 0xA, 0xB}, 27);
    const std::vector<Case> cases = {
        {"no 0x10 before the closing 03: not a frame", withByte(kJ1939, 19, 0x55), 0, 0, 0, 0},
        {"27-byte answer decoded, then the next frame",
         concat({withByte(j1708Long, 20, 0x77), kJ1939}), 1, 1, 0, 0},
        {"J1708 in parts is ignored",
         concat({frame(0x85, {0x80, 1, 5, 1, 2, 3, 4, 5}), frame(0x86, {0x80, 1, 19})}), 0, 0, 0,
         0},
        {"whole J1708 in a 21-byte frame", frame(0x84, {0x80, 1, 2, 0xA, 0xB}), 0, 1, 0, 0},
        {"both sample codes, not the duration answer",
         concat({frame(0x8A, {1}), frame(0x91, {2}), frame(0x92, {3})}), 0, 0, 2, 0},
        {"OBD-II answer", frame(0x82, {0, 0, 0x07, 0xE8, 1, 0x0D, 0, 1, 50}), 0, 0, 0, 1},
        {"settings, speed and CAN error answers are ignored",
         concat({frame(0xB1, {1}), frame(0xBB, {1}), frame(0xB8, {1})}), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        sendAndSettle(c.stream);
        EXPECT_EQ(KV_VC_J1939_Read_Count(h), c.j1939) << c.name;
        EXPECT_EQ(KV_VC_J1708_Read_Count(h), c.j1708) << c.name;
        EXPECT_EQ(KV_VC_Sensor_Read_Count(h), c.sensor) << c.name;
        EXPECT_EQ(KV_VC_OBD2_Read_Count(h), c.obd2) << c.name;
        // Empty the queues for the next case.
        J1939_message_t j;
        J1708_message_t m;
        sensor_ctrl_format_t s;
        OBD2_message_t o;
        uint32_t dw;
        while (KV_VC_J1939_Read(h, &j, &dw)) {
        }
        while (KV_VC_J1708_Read(h, &m, &dw)) {
        }
        while (KV_VC_Sensor_Read(h, &s, &dw)) {
        }
        while (KV_VC_OBD2_Read(h, &o, &dw)) {
        }
    }
}

// Random bytes rich in the envelope's own values: the answers after them are still decoded.
TEST_F(NativeReceive, RandomStreamsNeverStopTheNextGoodFrame) {
    // A fixed seed: std::mt19937 yields the same numbers on every platform, so a failing round can
    // be repeated.
    std::mt19937 rng(20261222);
    const uint8_t alphabet[] = {0x10, 0x02, 0x03, 0x83, 0x84, 0xA0, 0x00, 0xFF};
    for (int round = 0; round < 10; ++round) {
        // Between 0 and 3999 bytes, so an empty round is possible as well.
        Bytes junk(static_cast<std::size_t>(rng() % 4000));
        for (auto& b : junk) {
            // About two bytes in three come from the alphabet, which makes frame starts, ends and
            // known codes frequent; the rest may take any value.
            b = rng() % 3 ? alphabet[rng() % sizeof alphabet] : static_cast<uint8_t>(rng());
            // sendAndSettle stops waiting at the first new raw CAN frame and requires the last one
            // queued to carry 0xEE. A chance 0x81 frame in the junk could end that wait too early.
            if (b == 0x81) b = 0x80;  // no raw CAN answer in the junk: that one marks the end
        }
        // Filler without envelope bytes ends whatever frame the junk left pending.
        sendAndSettle(concat({junk, Bytes(27, 0x55)}));
    }
}

// Cuts the frame inside its id, after 10 02 83 18 FE. The pause gives the receiver time to read
// the first piece alone, so it has to keep those bytes until the rest arrives.
TEST_F(NativeReceive, FrameInPiecesIsFound) {
    ASSERT_TRUE(peer.send(Bytes(kJ1939.begin(), kJ1939.begin() + 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(peer.send(Bytes(kJ1939.begin() + 5, kJ1939.end())));
    EXPECT_TRUE(eventually([&] { return KV_VC_J1939_Read_Count(h) == 1; }));
}

// Sends one answer per pid and checks the converted value exactly. Whole-number division shows in
// the results: 1001 / 4 gives 250 and not 250.25, and 129 / 2 - 64 gives 0 and not 0.5.
TEST_F(NativeReceive, ObdValuesUseWholeNumberDivision) {
    struct Case {
        uint8_t pid;
        Bytes value;
        float expected;
    };
    const std::vector<Case> cases = {
        {0x0C, {0x03, 0xE9}, 250.0f},  // 1001 / 4, remainder dropped
        {0x0F, {0x00}, -40.0f},        //
        {0x0E, {0x81}, 0.0f},          // 129 / 2 - 64
        {0x0E, {0x00}, -64.0f},        //
        {0x2F, {0xFE}, 99.0f},         // 254 * 100 / 255 = 99.6 -> 99
        {0x04, {0xFF}, static_cast<float>(255 * 0.39)},
        {0x0D, {0x7B}, 123.0f},  // not converted
    };
    for (const Case& c : cases) {
        Bytes f = frame(0x82, {1, 0xDA, 0xF1, 0x10, 1, c.pid, 1, 0});
        // The value starts at byte 11: three bytes for the frame start and the code, then eight
        // payload bytes.
        std::copy(c.value.begin(), c.value.end(), f.begin() + 11);
        sendAndSettle(f);
        OBD2_message_t o{};
        ASSERT_TRUE(KV_VC_OBD2_Read(h, &o, nullptr)) << int(c.pid);
        EXPECT_EQ(o.realdata, c.expected) << "pid " << int(c.pid);
        EXPECT_EQ(o.pid, c.pid);
        EXPECT_EQ(o.port, 1);
        // The frame carries 1, DA, F1, 10 and no 0x18, so the top byte of the id is filled in by
        // the library.
        EXPECT_EQ(o.id, 0x18DAF110u);
        // The bytes before the value differ in nothing but the pid, yet the length must be 2 for
        // 0x0C and 1 for the others.
        EXPECT_EQ(o.dlc, c.value.size());
    }
}

// Sends one J1939, one J1708 and one sensor answer together. Each lands in its own queue, so the
// reads below don't depend on the order of arrival.
TEST_F(NativeReceive, RecordsAreFilledFieldByField) {
    sendAndSettle(concat({
        frame(0x89, {0x1F, 0xFE, 0xF1, 0x17, 0x00, 0xFE, 0xF1, 3, 9, 8, 7}),
        frame(0x84, {0x80, 2, 19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
        frame(0x8A, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
    }));
    J1939_message_t j{};
    uint32_t dw = 7;
    ASSERT_TRUE(KV_VC_J1939_Read(h, &j, &dw));
    // No payload byte holds the port; it follows from the answer code 0x89.
    EXPECT_EQ(j.port, 1);
    EXPECT_EQ(j.id, 0x1FFEF117u);
    // The top byte 0x1F is binary 11111: priority 7, the reserved bit, then data page 1. With all
    // five bits set, a wrong shift or mask shows up in p or dp.
    EXPECT_EQ(j.p, 7);
    EXPECT_EQ(j.dp, 1);
    EXPECT_EQ(j.pf, 0xFE);
    EXPECT_EQ(j.ps, 0xF1);
    EXPECT_EQ(j.sa, 0x17);
    // Taken from the payload's own PGN bytes 00 FE F1. Working it out from the id would add the
    // data page bit and give at least 0x1FEF1.
    EXPECT_EQ(j.pgn, 0xFEF1u);
    EXPECT_EQ(j.dlc, 3);
    EXPECT_EQ(j.data[0], 9);
    EXPECT_EQ(j.data[2], 7);

    J1708_message_t m;
    // Filled with 0xAA so that the zeros expected in data[13] to data[18] must have been written
    // by the read.
    std::memset(&m, 0xAA, sizeof m);
    ASSERT_TRUE(KV_VC_J1708_Read(h, &m, nullptr));
    EXPECT_EQ(m.mid, 0x80);
    EXPECT_EQ(m.p, 2);
    EXPECT_EQ(m.dlc, 19);
    // The 16 payload bytes less mid, priority and length leave 13 for data, although dlc still
    // reports 19.
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(m.data[i], i + 1);
    for (int i = 13; i < 19; ++i)
        EXPECT_EQ(m.data[i], 0) << "a 21-byte frame has no byte for data[" << i << "]";

    sensor_ctrl_format_t s{};
    ASSERT_TRUE(KV_VC_Sensor_Read(h, &s, nullptr));
    // Viewed as plain bytes because the record mirrors the frame: the answer code first, then the
    // 16 payload bytes in wire order.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&s);
    EXPECT_EQ(raw[0], 0x8A);
    for (int k = 1; k < 17; ++k)
        EXPECT_EQ(raw[k], k) << "payload byte " << k;
}

// On an empty queue, CAN and J1939 reads set dwread to 0 although they return false, while the
// OBD-II, J1708 and sensor reads leave it alone. The records are filled with a pattern first, so a
// failed read that touches them is caught.
TEST_F(NativeReceive, DwreadIsClearedOnlyByCanAndJ1939Reads) {
    uint32_t dw = 0x55;
    can_message_t c;
    std::memset(&c, 0x11, sizeof c);
    const can_message_t cBefore = c;
    EXPECT_FALSE(KV_VC_CAN_Read(h, &c, &dw));
    EXPECT_EQ(dw, 0u);
    EXPECT_EQ(std::memcmp(&c, &cBefore, sizeof c), 0);

    dw = 0x55;
    J1939_message_t j{};
    EXPECT_FALSE(KV_VC_J1939_Read(h, &j, &dw));
    EXPECT_EQ(dw, 0u);

    OBD2_message_t o;
    std::memset(&o, 0x22, sizeof o);
    const OBD2_message_t oBefore = o;
    J1708_message_t m{};
    sensor_ctrl_format_t s{};
    // Set again because the J1939 read above has cleared it.
    dw = 0x55;
    EXPECT_FALSE(KV_VC_OBD2_Read(h, &o, &dw));
    EXPECT_FALSE(KV_VC_J1708_Read(h, &m, &dw));
    EXPECT_FALSE(KV_VC_Sensor_Read(h, &s, &dw));
    EXPECT_EQ(dw, 0x55u);
    EXPECT_EQ(std::memcmp(&o, &oBefore, sizeof o), 0);

    // With something queued, dwread stays as the read leaves it: untouched for OBD-II.
    sendAndSettle(frame(0x82, {0, 0, 0x07, 0xE8, 1, 0x0D, 0, 1, 50}));
    EXPECT_TRUE(KV_VC_OBD2_Read(h, &o, &dw));
    EXPECT_EQ(dw, 0x55u);
}

// Closing and reopening must neither drop nor repeat what was decoded before: the count stays 1
// through both closes and the open, and becomes 2 with the next answer.
TEST_F(NativeReceive, QueuedAnswersSurviveCloseAndReopen) {
    sendAndSettle(kJ1939);
    ASSERT_EQ(KV_VC_J1939_Read_Count(h), 1);
    EXPECT_TRUE(KV_VC_DeInit(h));
    EXPECT_TRUE(KV_VC_DeInit(h));  // closing a closed port is fine too
    EXPECT_EQ(KV_VC_J1939_Read_Count(h), 1);
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
    EXPECT_EQ(KV_VC_J1939_Read_Count(h), 1);
    sendAndSettle(kJ1939);  // and the reopened port decodes again
    EXPECT_EQ(KV_VC_J1939_Read_Count(h), 2);
}

// Frames from before a close stay until read, or until KV_VC_ClearQueues empties every queue.
TEST_F(NativeReceive, ClearQueuesDropsWhatCameBeforeAReopen) {
    sendAndSettle(concat({kJ1939, frame(0x84, {0x80, 1, 1, 9}, 27)}));
    // Sent separately because sendAndSettle reads the raw CAN queue empty; this frame is the one
    // left in it for the clear.
    ASSERT_TRUE(peer.send(canAnswer(1)));
    ASSERT_TRUE(eventually([&] { return KV_VC_CAN_Read_Count(h) == 1; }));
    ASSERT_TRUE(KV_VC_DeInit(h));
    ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
    EXPECT_EQ(KV_VC_J1939_Read_Count(h), 1);
    EXPECT_EQ(KV_VC_J1708_Read_Count(h), 1);
    EXPECT_EQ(KV_VC_CAN_Read_Count(h), 1);

    EXPECT_TRUE(KV_VC_ClearQueues(h));
    EXPECT_EQ(KV_VC_J1939_Read_Count(h), 0);
    EXPECT_EQ(KV_VC_J1708_Read_Count(h), 0);
    EXPECT_EQ(KV_VC_CAN_Read_Count(h), 0);
    EXPECT_FALSE(KV_VC_ClearQueues(nullptr));
    sendAndSettle(kJ1939);  // what comes after is queued as before
    EXPECT_EQ(KV_VC_J1939_Read_Count(h), 1);
}

// The box's answer is sent from a second thread once the 21-byte request has arrived, so it comes
// in while KV_VC_GetFWVer is waiting.
TEST_F(NativeReceive, VersionWaitEndsAtTheFirstAnswer) {
    std::thread box = answerAfter(21, frame(0xA1, {1, 2, 3, 24, 51}));
    can_fw_ver_t v{};
    ASSERT_TRUE(KV_VC_GetFWVer(h, &v));
    // The other thread writes `sent`, so it must have finished before `sent` is compared.
    box.join();
    EXPECT_EQ(sent, frame(0x06, {0x00, 0x01}));
    EXPECT_EQ(v.main, 1);
    EXPECT_EQ(v.revision, 2);
    EXPECT_EQ(v.beta, 3);
    EXPECT_EQ(v.year, 24);
    EXPECT_EQ(v.week, 51);
}

// Both answers arrive in one piece. The first reports mode 0, id 0x11 and mask 0xFF, the second
// mode 1, id 0x18FEF100 and mask 0x1FFFFFFF; the caller must get the second.
TEST_F(NativeReceive, CanFilterReadKeepsTheLastOfTwoAnswers) {
    std::thread box = answerAfter(
        21, concat({frame(0xA2, {0, 1, 0, 0, 0, 0, 0x11, 0, 0, 0, 0xFF}),
                    frame(0xA2, {1, 2, 1, 0x18, 0xFE, 0xF1, 0x00, 0x1F, 0xFF, 0xFF, 0xFF})}));
    can_filter_config_t f{};
    // A marker that the read must leave as it is; port and bank below say which filter to ask for
    // and end up in the request.
    f.type = 9;
    f.port = 1;
    f.bank = 2;
    ASSERT_TRUE(KV_VC_CAN_Filter_Get(h, &f));
    box.join();
    EXPECT_EQ(sent, frame(0x07, {1, 2}));
    EXPECT_EQ(f.type, 9);  // not part of the answer
    EXPECT_EQ(f.port, 1);
    EXPECT_EQ(f.bank, 2);
    EXPECT_EQ(f.mode, 1);
    EXPECT_EQ(f.filterId, 0x18FEF100u);
    EXPECT_EQ(f.filterMask, 0x1FFFFFFFu);
}

TEST_F(NativeReceive, J1939FilterReadGivesThePgnOfTheReportedRow) {
    // Row 146 of the parameter group table holds PGN 0xF004.
    std::thread box = answerAfter(21, frame(0xA3, {1, 0, 0, 0, 0, 0x00, 0x92}));
    // The answer ends in 00 92, row 146 with the high byte first. 0xF004 itself is nowhere in the
    // frame, so the PGN has to come from the table.
    EXPECT_EQ(KV_VC_J1939Filter_Get(h, 1, 4), 0xF004u);
    box.join();
    EXPECT_EQ(sent, frame(0x07, {1, 0, 0, 4}));
}

// Wall-clock time, to be comparable with the arrival times the reads return. Signed, so that
// subtracting a frame time is harmless.
int64_t wallMicrosNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// With a timeout of 0 this just looks at the current state. Timeouts and poll errors both count as
// not readable, and nothing is read from the descriptor, so the check doesn't change its state.
bool pollsReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST_F(NativeReceive, DescriptorIsReadableWhileFramesWaitAndReadsGiveArrivalTimes) {
    const int fd = KV_VC_CAN_Get_Fd(h);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(KV_VC_CAN_Get_Fd(h), fd);
    EXPECT_FALSE(pollsReadable(fd, 0));

    const int64_t before = wallMicrosNow();
    ASSERT_TRUE(peer.send(concat({canAnswer(0x11), canAnswer(0x22)})));
    ASSERT_TRUE(pollsReadable(fd, 2000));
    // The descriptor is readable from the first frame on, so the second needs a wait of its own
    // before the reads.
    ASSERT_TRUE(eventually([&] { return KV_VC_CAN_Read_Count(h) == 2; }));
    can_message_t m{};
    uint32_t dw = 7;
    uint64_t first = 0, second = 0;
    ASSERT_TRUE(KV_VC_CAN_Read_At(h, &m, &dw, &first));
    EXPECT_EQ(dw, 0u);
    EXPECT_EQ(m.data[0], 0x11);
    EXPECT_TRUE(pollsReadable(fd, 0)) << "one frame still waits";
    // A timeout of 0 is enough when a frame is already queued.
    ASSERT_TRUE(KV_VC_CAN_Read_Wait(h, &m, &second, 0));
    EXPECT_EQ(m.data[0], 0x22);
    // The first frame is stamped a frame's transfer time (228 us at 921600 baud) before the
    // second: on a pty, which is quicker than the line, that may be before the send.
    constexpr int64_t kFrameMicros = 228;
    // 228 us is 21 bytes of ten bits each, 210 bits at 921600 baud. Together the three checks give
    // before - 228 <= first < second <= now.
    EXPECT_GE(static_cast<int64_t>(first), before - kFrameMicros);
    EXPECT_LE(static_cast<int64_t>(second), wallMicrosNow());
    EXPECT_LT(first, second);
    EXPECT_FALSE(pollsReadable(fd, 0)) << "the queue is empty";
    EXPECT_FALSE(KV_VC_CAN_Read_At(h, &m, &dw, nullptr));
}

TEST_F(NativeReceive, J1939DescriptorIsReadableWhileMessagesWait) {
    const int fd = KV_VC_J1939_Get_Fd(h);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(KV_VC_J1939_Get_Fd(h), fd);
    EXPECT_NE(fd, KV_VC_CAN_Get_Fd(h)) << "each stream has a descriptor of its own";
    EXPECT_FALSE(pollsReadable(fd, 0));

    // A raw CAN frame does not wake the J1939 descriptor; a J1939 message does.
    sendAndSettle(canAnswer(0x44));
    EXPECT_FALSE(pollsReadable(fd, 0));
    ASSERT_TRUE(peer.send(concat({kJ1939, kJ1939})));
    ASSERT_TRUE(pollsReadable(fd, 2000));
    // Two messages are needed: after one read the descriptor must still be readable, and after the
    // second it must not be.
    ASSERT_TRUE(eventually([&] { return KV_VC_J1939_Read_Count(h) == 2; }));
    J1939_message_t m{};
    uint32_t dw = 0;
    ASSERT_TRUE(KV_VC_J1939_Read_At(h, &m, &dw, nullptr));
    EXPECT_EQ(m.pgn, 0xFEF1u);
    EXPECT_TRUE(pollsReadable(fd, 0)) << "one message still waits";
    ASSERT_TRUE(KV_VC_J1939_Read(h, &m, &dw));
    EXPECT_FALSE(pollsReadable(fd, 0)) << "the queue is empty";

    // Emptied by KV_VC_ClearQueues as well.
    ASSERT_TRUE(peer.send(kJ1939));
    ASSERT_TRUE(pollsReadable(fd, 2000));
    ASSERT_TRUE(KV_VC_ClearQueues(h));
    EXPECT_FALSE(pollsReadable(fd, 0));
    EXPECT_EQ(KV_VC_J1939_Get_Fd(nullptr), -1);
}

// Readable from the loss until the next open or close; a descriptor asked for after the loss
// is readable at once.
TEST_F(NativeReceive, PortDescriptorIsReadableFromALossUntilTheNextOpenOrClose) {
    EXPECT_EQ(KV_VC_Port_Get_Fd(nullptr), -1);
    const int fd = KV_VC_Port_Get_Fd(h);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(KV_VC_Port_Get_Fd(h), fd);
    // Asked for before the unplug, to show later that a loss wakes the port descriptor and not
    // this one.
    const int canFd = KV_VC_CAN_Get_Fd(h);
    EXPECT_NE(fd, canFd);
    sendAndSettle(canAnswer(0x55));
    EXPECT_FALSE(pollsReadable(fd, 0)) << "the port is open";

    peer.unplug();
    ASSERT_TRUE(pollsReadable(fd, 2000));
    EXPECT_TRUE(KV_VC_IsPortLost(h));
    EXPECT_TRUE(pollsReadable(fd, 0)) << "polling does not clear it";
    EXPECT_FALSE(pollsReadable(canFd, 0)) << "a loss queues no frame";

    mivo::test::PtyPeer second;
    // Opened on a new terminal without a close in between: a successful open alone must reset the
    // descriptor. The second loss is then cleared by a close.
    ASSERT_TRUE(KV_VC_Init(h, second.path().c_str(), 921600));
    EXPECT_FALSE(pollsReadable(fd, 0)) << "opened again";
    second.unplug();
    ASSERT_TRUE(pollsReadable(fd, 2000));
    EXPECT_TRUE(KV_VC_DeInit(h));
    EXPECT_FALSE(pollsReadable(fd, 0)) << "closed";

    mivo::test::PtyPeer third;
    MivoSDK_B* late = CreateKVSDKClass();
    ASSERT_TRUE(KV_VC_Init(late, third.path().c_str(), 921600));
    third.unplug();
    // The loss must be noticed before the descriptor is first asked for; otherwise this would
    // repeat the case above.
    ASSERT_TRUE(eventually([&] { return KV_VC_IsPortLost(late); }));
    EXPECT_TRUE(pollsReadable(KV_VC_Port_Get_Fd(late), 0));
    DisposeKVSDKClass(late);
}

// First lets a 20 ms wait run out on an empty queue, then has a frame arrive during a much longer
// one.
TEST_F(NativeReceive, WaitingReadEndsWhenAFrameArrives) {
    can_message_t m{};
    uint64_t at = 0;
    EXPECT_FALSE(KV_VC_CAN_Read_Wait(h, &m, &at, 20));
    std::thread box([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the read start waiting
        peer.send(canAnswer(0x33));
    });
    const auto start = std::chrono::steady_clock::now();
    // Stored and asserted after the join: leaving the test with the thread still joinable would
    // end the whole program.
    const bool got = KV_VC_CAN_Read_Wait(h, &m, &at, 10000);
    const auto waited = std::chrono::steady_clock::now() - start;
    box.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(m.data[0], 0x33);
    // Half of the 10 s timeout, which leaves a slow machine plenty of room and still rules out a
    // wait that ran to its end.
    EXPECT_LT(waited, std::chrono::seconds(5)) << "woken by the frame, not by the timeout";
    EXPECT_FALSE(KV_VC_CAN_Read_Wait(nullptr, &m, &at, 10));
    EXPECT_FALSE(KV_VC_CAN_Read_Wait(h, nullptr, &at, 10));
    EXPECT_EQ(KV_VC_CAN_Get_Fd(nullptr), -1);
}

}  // namespace
