// J1708 on the wire: messages sent whole in one 27-byte frame or split over two 21-byte frames,
// the box's MID filter list, and the reassembly of messages that arrive in two parts. Every
// J1708 command fills its unused bytes with 0xFF.
#pragma once

#include <cstdint>
#include <optional>

#include "core/protocol/Frame.h"
#include "core/records/records.h"

namespace mivo::j1708 {

constexpr uint8_t kFill = 0xFF;
// Data bytes a message can hold, and how many of them fit into a first part.
constexpr int kMaxData = 19;
constexpr int kFirstPartData = 13;

// Command 0x31, always 27 bytes: mid, p, dlc, data[0 .. dlc-1], 0xFF fill. A message with dlc
// above 19 does not fit and is refused: the frame comes back invalid and is never sent.
Frame encodeWhole(const KorvelMivoSDK::J1708_message_t& m);

// Commands 0x35 and 0x36, always 21 bytes. Both carry mid, p and the whole message's dlc;
// the first part holds data[0 .. 12], the second data[13 .. dlc-1]. `second` is valid only when
// dlc is above 13. dlc above 19 is refused: both frames come back invalid.
struct SplitFrames {
    Frame first;
    Frame second;
};
SplitFrames encodeSplit(const KorvelMivoSDK::J1708_message_t& m);

// Command 0x34 at the given length: 01 and the MID to add, or nothing to clear the list.
Frame encodeFilterAdd(uint8_t mid, int length);
Frame encodeFilterReset(int length);
// Command 0x32 (count of the filter list, byte 3 = 00) and 0x33 (the entry at `index`).
Frame encodeFilterCountRead(int length);
Frame encodeFilterRead(uint8_t index, int length);

// Answer 0x84: mid, p, dlc and all 19 data bytes from payload byte 4, whatever dlc says. Only a
// 27-byte frame carries them all: from a 21-byte frame data[13 .. 18] are 0. dlc above 19 is
// kept as 19.
KorvelMivoSDK::J1708_message_t decodeWhole(const Payload& p);
// Answer 0xA4: the number of entries in the box's filter list, payload byte 1.
int decodeFilterCount(const Payload& p);
// Answer 0xA5: the MID at the requested index, payload byte 2.
uint8_t decodeFilterEntry(const Payload& p);

// The box's side, for the simulated box. Answer 0x84 (27 bytes) and answers 0x85 / 0x86
// (21 bytes each) carry a message in the layout of commands 0x31 and 0x35 / 0x36, so
// decodeWhole and the Reassembler read those commands too. dlc above 19 is refused as there.
Frame encodeWholeAnswer(const KorvelMivoSDK::J1708_message_t& m);
SplitFrames encodeSplitAnswer(const KorvelMivoSDK::J1708_message_t& m);
// Answer 0xA4 with the count; answer 0xA5 with the index asked for and the MID stored there.
Frame encodeFilterCountAnswer(int count, int length);
Frame encodeFilterEntryAnswer(uint8_t index, uint8_t mid, int length);
// Command 0x34 as the box reads it: 01 and a MID adds it; 0xFF in byte 3 clears the list.
struct FilterCommand {
    enum Kind { kAdd, kReset, kUnknown } kind = kUnknown;
    uint8_t mid = 0;
};
FilterCommand decodeFilterCommand(const Payload& p);
// Command 0x33: the index asked for.
uint8_t decodeFilterIndex(const Payload& p);

// Puts messages that arrive in two parts (0x85, 0x86) back together. The state lives with its
// owner: the record being assembled and the flag that says a first part waits for its second.
// A first part always starts over; a second part completes only what the last first part
// announced, and its own mid and p are not compared. Each call returns the message it
// completed, if any; records handed out never carry dlc above 19.
struct Reassembler {
    KorvelMivoSDK::J1708_message_t& kept;
    bool& waiting;

    // Complete at once when dlc is 13 or less; the flag is then left as it was, so that a
    // second part still pending is dropped by the dlc check. Above 13 it waits for part two.
    std::optional<KorvelMivoSDK::J1708_message_t> first(const Payload& p);
    // Ignored without a waiting first part, with a dlc other than the first part's, or after a
    // first part of 13 bytes or less; any second part ends the wait.
    std::optional<KorvelMivoSDK::J1708_message_t> second(const Payload& p);
};

}  // namespace mivo::j1708
