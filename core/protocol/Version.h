// Frames of the engine itself: version request and answer, acknowledgement, bus mode.
#pragma once

#include <cstdint>

#include "Frame.h"
#include "KorvelMivoSDK/records.h"

namespace mivo {

// Command 0x06: frame bytes 3-4 = 00 01.
Frame encodeVersionRequest(int length);
// Command 0x11: frame byte 3 = port, 4 = mode.
Frame encodeModeActive(uint8_t port, uint8_t mode, int length);
// Answer 0xA1: main, revision, beta, year, week in payload bytes 1-5; valid = 1.
KorvelMivoSDK::fw_ver_t decodeVersion(const Payload& p);
// Answer 0xA0: the status in payload byte 1, 0 = accepted.
inline uint8_t decodeAckStatus(const Payload& p) {
    return p[1];
}

}  // namespace mivo
