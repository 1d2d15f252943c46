#include "J1708Frames.h"

#include <algorithm>

namespace mivo::j1708 {

using KorvelMivoSDK::J1708_message_t;

namespace {

constexpr int kWholeLength = kLongFrame;
constexpr int kPartLength = kShortFrame;
constexpr int kDataIndex = 4;  // payload index of the first data byte

// Payload bytes 1 .. 3, common to every message frame.
Frame messageFrame(uint8_t code, int length, const J1708_message_t& m) {
    Frame f(code, length, kFill);
    f.put(1, m.mid);
    f.put(2, m.p);
    f.put(3, m.dlc);
    return f;
}

uint8_t cappedDlc(uint8_t dlc) {
    return std::min<uint8_t>(dlc, kMaxData);
}

}  // namespace

Frame encodeWhole(const J1708_message_t& m) {
    if (m.dlc > kMaxData) return Frame();
    Frame f = messageFrame(0x31, kWholeLength, m);
    f.putBytes(kDataIndex, m.data, m.dlc);
    return f;
}

SplitFrames encodeSplit(const J1708_message_t& m) {
    SplitFrames out;
    if (m.dlc > kMaxData) return out;
    out.first = messageFrame(0x35, kPartLength, m);
    out.first.putBytes(kDataIndex, m.data, std::min<std::size_t>(m.dlc, kFirstPartData));
    if (m.dlc > kFirstPartData) {
        out.second = messageFrame(0x36, kPartLength, m);
        for (int i = kFirstPartData; i < m.dlc; ++i)
            out.second.put(kDataIndex + i - kFirstPartData, m.data[static_cast<std::size_t>(i)]);
    }
    return out;
}

Frame encodeFilterAdd(uint8_t mid, int length) {
    Frame f(0x34, length, kFill);
    f.put(1, 0x01);
    f.put(2, mid);
    return f;
}

Frame encodeFilterReset(int length) {
    return Frame(0x34, length, kFill);
}

Frame encodeFilterCountRead(int length) {
    Frame f(0x32, length, kFill);
    f.put(1, 0x00);
    return f;
}

Frame encodeFilterRead(uint8_t index, int length) {
    Frame f(0x33, length, kFill);
    f.put(1, index);
    return f;
}

J1708_message_t decodeWhole(const Payload& p) {
    J1708_message_t m;
    m.mid = p[1];
    m.p = p[2];
    m.dlc = cappedDlc(p[3]);
    p.copy(4, m.data);
    return m;
}

int decodeFilterCount(const Payload& p) {
    return p[1];
}

uint8_t decodeFilterEntry(const Payload& p) {
    return p[2];
}

namespace {

// The same bytes as `cmd` under another code; an invalid frame stays invalid.
Frame recoded(const Frame& cmd, uint8_t code) {
    if (!cmd.valid()) return Frame();
    Frame f(code, cmd.length(), kFill);
    const Payload fields = cmd.payload();
    for (int k = 1; k < fields.length(); ++k)
        f.put(k, fields[k]);
    return f;
}

}  // namespace

Frame encodeWholeAnswer(const J1708_message_t& m) {
    return recoded(encodeWhole(m), 0x84);
}

SplitFrames encodeSplitAnswer(const J1708_message_t& m) {
    const SplitFrames cmd = encodeSplit(m);
    return {recoded(cmd.first, 0x85), recoded(cmd.second, 0x86)};
}

Frame encodeFilterCountAnswer(int count, int length) {
    Frame f(0xA4, length);
    f.put(1, static_cast<uint8_t>(count));
    return f;
}

Frame encodeFilterEntryAnswer(uint8_t index, uint8_t mid, int length) {
    Frame f(0xA5, length);
    f.put(1, index);
    f.put(2, mid);
    return f;
}

FilterCommand decodeFilterCommand(const Payload& p) {
    FilterCommand c;
    if (p[1] == 0x01) {
        c.kind = FilterCommand::kAdd;
        c.mid = p[2];
    } else if (p[1] == kFill) {
        c.kind = FilterCommand::kReset;
    }
    return c;
}

uint8_t decodeFilterIndex(const Payload& p) {
    return p[1];
}

std::optional<J1708_message_t> Reassembler::first(const Payload& p) {
    kept.mid = p[1];
    kept.p = p[2];
    kept.dlc = p[3];  // as received: the second part is matched against it
    const std::size_t k = std::min<std::size_t>(kept.dlc, kFirstPartData);
    // Bytes of an earlier message must not show through past the new one's end.
    kept.data.fill(0);
    p.copy(4, kept.data, k);
    if (kept.dlc > kFirstPartData) {
        waiting = true;
        return std::nullopt;
    }
    return kept;
}

std::optional<J1708_message_t> Reassembler::second(const Payload& p) {
    if (!waiting) return std::nullopt;
    waiting = false;
    if (p[3] != kept.dlc || kept.dlc <= kFirstPartData) return std::nullopt;
    const int end = cappedDlc(kept.dlc);
    for (int i = kFirstPartData; i < end; ++i)
        kept.data[static_cast<std::size_t>(i)] = p[4 + i - kFirstPartData];
    J1708_message_t done = kept;
    done.dlc = static_cast<uint8_t>(end);
    return done;
}

}  // namespace mivo::j1708
