#include "J1708Frames.h"

#include <algorithm>

namespace mivo::j1708 {

using KorvelMivoSDK::J1708_message_t;

namespace {

constexpr int kWholeLength = kLongFrame;
constexpr int kPartLength = kShortFrame;
constexpr int kDataPos = 6;

// Frame bytes 3 .. 5, common to every message frame.
Frame messageFrame(uint8_t code, int length, const J1708_message_t& m) {
    Frame f(code, length, kFill);
    f.put(3, m.mid);
    f.put(4, m.p);
    f.put(5, m.dlc);
    return f;
}

uint8_t cappedDlc(uint8_t dlc) {
    return std::min<uint8_t>(dlc, kMaxData);
}

}  // namespace

Frame encodeWhole(const J1708_message_t& m) {
    if (m.dlc > kMaxData) return Frame();
    Frame f = messageFrame(0x31, kWholeLength, m);
    f.putBytes(kDataPos, m.data, m.dlc);
    return f;
}

SplitFrames encodeSplit(const J1708_message_t& m) {
    SplitFrames out;
    if (m.dlc > kMaxData) return out;
    out.first = messageFrame(0x35, kPartLength, m);
    out.first.putBytes(kDataPos, m.data, std::min<std::size_t>(m.dlc, kFirstPartData));
    if (m.dlc > kFirstPartData) {
        out.second = messageFrame(0x36, kPartLength, m);
        for (int i = kFirstPartData; i < m.dlc; ++i)
            out.second.put(kDataPos + i - kFirstPartData, m.data[static_cast<std::size_t>(i)]);
    }
    return out;
}

Frame encodeFilterAdd(uint8_t mid, int length) {
    Frame f(0x34, length, kFill);
    f.put(3, 0x01);
    f.put(4, mid);
    return f;
}

Frame encodeFilterReset(int length) {
    return Frame(0x34, length, kFill);
}

Frame encodeFilterCountRead(int length) {
    Frame f(0x32, length, kFill);
    f.put(3, 0x00);
    return f;
}

Frame encodeFilterRead(uint8_t index, int length) {
    Frame f(0x33, length, kFill);
    f.put(3, index);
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
