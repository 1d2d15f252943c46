// Frames of the engine itself: version request and answer, acknowledgement, bus mode.
#pragma once

#include <cstdint>

#include "Frame.h"
#include "core/records/records.h"

namespace mivo {

// Command 0x06: payload bytes 1-2 = 00 01.
Frame encodeVersionRequest(int length);
// Whether `mode` is a member of CAN_ACTIVEMODE_DEF_E.
bool definedBusMode(uint8_t mode);
// Command 0x11: payload byte 1 = port, 2 = mode; an invalid frame for a mode the box does not
// define.
Frame encodeModeActive(uint8_t port, uint8_t mode, int length);
// Answer 0xA1: main, revision, beta, year, week in payload bytes 1-5; valid = 1.
KorvelMivoSDK::fw_ver_t decodeVersion(const Payload& p);
// Answer 0xA0: the status in payload byte 1, 0 = accepted.
constexpr int kAckStatusIndex = 1;
inline uint8_t decodeAckStatus(const Payload& p) {
    return p[kAckStatusIndex];
}

// ---- The box's side (used by the simulated box) ----------------------------------------------
// Answer 0xA1 from a version record (its `valid` is not sent).
Frame encodeVersionAnswer(const KorvelMivoSDK::fw_ver_t& v, int length);
// Answer 0xA0 with `status`.
Frame encodeAck(uint8_t status, int length);
// Command 0x11 as the box reads it.
struct ModeCommand {
    uint8_t port = 0;
    uint8_t mode = 0;
};
ModeCommand decodeModeActive(const Payload& p);

}  // namespace mivo
