#include "J1708Frames.h"

#include <algorithm>

#include "core/protocol/Layout.h"

namespace mivo::j1708 {

using KorvelMivoSDK::J1708_message_t;

namespace {

constexpr int kWholeLength = kLongFrame;
constexpr int kPartLength = kShortFrame;

// Payload bytes 1 .. 3, common to every message frame; the part's data bytes follow.
template <typename Io, typename Message>
void headerLayout(Io& io, Message& m) {
    io.u8(1, m.mid);
    io.u8(2, m.p);
    io.u8(3, m.dlc);
}

// `count` data bytes of the message from data[from] on.
template <typename Io, typename Message>
void dataLayout(Io& io, Message& m, std::size_t from, std::size_t count) {
    io.bytes(4, m.data, count, from);
}

// Command 0x34: 01 and a MID adds it; all fill clears the list.
struct FilterFields {
    uint8_t op = kFill;
    uint8_t mid = kFill;
};
constexpr uint8_t kAddMid = 0x01;
template <typename Io, typename Fields>
void filterLayout(Io& io, Fields& f) {
    io.u8(1, f.op);
    io.u8(2, f.mid);
}

// Command 0x33 and answer 0xA4 carry one byte: the index asked for, the count.
using OneByte = ByteAt<1>;

// Answer 0xA5: the index asked for and the MID stored there.
struct EntryFields {
    uint8_t index = 0;
    uint8_t mid = 0;
};
template <typename Io, typename Entry>
void entryLayout(Io& io, Entry& e) {
    io.u8(1, e.index);
    io.u8(2, e.mid);
}

uint8_t cappedDlc(uint8_t dlc) {
    return std::min<uint8_t>(dlc, kMaxData);
}

Frame messageFrame(uint8_t code, int length, const J1708_message_t& m, std::size_t from,
                   std::size_t count) {
    Frame f(code, length, kFill);
    FieldWriter w(f);
    headerLayout(w, m);
    dataLayout(w, m, from, count);
    return f;
}

Frame filled(uint8_t code, int length, uint8_t value) {
    Frame f(code, length, kFill);
    FieldWriter w(f);
    OneByte()(w, value);
    return f;
}

// A whole message under `code` (command 0x31, answer 0x84).
Frame wholeFrame(uint8_t code, const J1708_message_t& m) {
    if (m.dlc > kMaxData) return Frame();
    return messageFrame(code, kWholeLength, m, 0, m.dlc);
}

// A message in two parts under `first` and `second` (commands 0x35 / 0x36, answers 0x85 /
// 0x86).
SplitFrames splitFrames(uint8_t first, uint8_t second, const J1708_message_t& m) {
    SplitFrames out;
    if (m.dlc > kMaxData) return out;
    out.first =
        messageFrame(first, kPartLength, m, 0, std::min<std::size_t>(m.dlc, kFirstPartData));
    if (m.dlc > kFirstPartData)
        out.second = messageFrame(second, kPartLength, m, kFirstPartData, m.dlc - kFirstPartData);
    return out;
}

}  // namespace

Frame encodeWhole(const J1708_message_t& m) {
    return wholeFrame(0x31, m);
}

SplitFrames encodeSplit(const J1708_message_t& m) {
    return splitFrames(0x35, 0x36, m);
}

Frame encodeFilterAdd(uint8_t mid, int length) {
    FilterFields f;
    f.op = kAddMid;
    f.mid = mid;
    Frame frame(0x34, length, kFill);
    FieldWriter w(frame);
    filterLayout(w, f);
    return frame;
}

Frame encodeFilterReset(int length) {
    return Frame(0x34, length, kFill);
}

Frame encodeFilterCountRead(int length) {
    return filled(0x32, length, 0x00);
}

Frame encodeFilterRead(uint8_t index, int length) {
    return filled(0x33, length, index);
}

J1708_message_t decodeWhole(const Payload& p) {
    J1708_message_t m;
    FieldReader in(p);
    headerLayout(in, m);
    dataLayout(in, m, 0, kMaxData);
    m.dlc = cappedDlc(m.dlc);
    return m;
}

int decodeFilterCount(const Payload& p) {
    return decodeWith<uint8_t>(OneByte(), p);
}

uint8_t decodeFilterEntry(const Payload& p) {
    return decodeWith<EntryFields>(entryLayout<FieldReader, EntryFields>, p).mid;
}

Frame encodeWholeAnswer(const J1708_message_t& m) {
    return wholeFrame(0x84, m);
}

SplitFrames encodeSplitAnswer(const J1708_message_t& m) {
    return splitFrames(0x85, 0x86, m);
}

Frame encodeFilterCountAnswer(int count, int length) {
    return encodeWith(OneByte(), 0xA4, static_cast<uint8_t>(count), length);
}

Frame encodeFilterEntryAnswer(uint8_t index, uint8_t mid, int length) {
    EntryFields e;
    e.index = index;
    e.mid = mid;
    return encodeWith(entryLayout<FieldWriter, const EntryFields>, 0xA5, e, length);
}

FilterCommand decodeFilterCommand(const Payload& p) {
    const FilterFields f = decodeWith<FilterFields>(filterLayout<FieldReader, FilterFields>, p);
    FilterCommand c;
    if (f.op == kAddMid) {
        c.kind = FilterCommand::kAdd;
        c.mid = f.mid;
    } else if (f.op == kFill) {
        c.kind = FilterCommand::kReset;
    }
    return c;
}

uint8_t decodeFilterIndex(const Payload& p) {
    return decodeWith<uint8_t>(OneByte(), p);
}

std::optional<J1708_message_t> Reassembler::first(const Payload& p) {
    FieldReader in(p);
    headerLayout(in, kept);  // dlc as received: the second part is matched against it
    // Bytes of an earlier message must not show through past the new one's end.
    kept.data.fill(0);
    dataLayout(in, kept, 0, std::min<std::size_t>(kept.dlc, kFirstPartData));
    if (kept.dlc > kFirstPartData) {
        waiting = true;
        return std::nullopt;
    }
    return kept;
}

std::optional<J1708_message_t> Reassembler::second(const Payload& p) {
    if (!waiting) return std::nullopt;
    waiting = false;
    FieldReader in(p);
    J1708_message_t part;
    headerLayout(in, part);
    if (part.dlc != kept.dlc || kept.dlc <= kFirstPartData) return std::nullopt;
    const int end = cappedDlc(kept.dlc);
    dataLayout(in, kept, kFirstPartData, static_cast<std::size_t>(end - kFirstPartData));
    J1708_message_t done = kept;
    done.dlc = static_cast<uint8_t>(end);
    return done;
}

}  // namespace mivo::j1708
