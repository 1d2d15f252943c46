// The status word of the box's CAN error reports, read in one place for every command that
// shows it: bit 0 error warning, bit 1 error passive, bit 2 bus off, bits 4 to 6 the last error
// code, bits 16 to 23 and 24 to 31 the transmit and receive error counters. Each command words
// it in its own form (candump's error frames, slcan's status flags, JSON fields, sentences).
#pragma once

#include <cstdint>

namespace mivo::cli {

// The worst state the word raises; none of the three bits is error active.
enum class BusState { Active, Warning, Passive, BusOff };

struct ErrorStatus {
    bool warning = false;
    bool passive = false;
    bool busOff = false;
    // 0 none, 1 stuff, 2 form, 3 acknowledgment, 4 bit recessive, 5 bit dominant, 6 CRC,
    // 7 none (set by software).
    unsigned lastError = 0;
    unsigned txErrors = 0;
    unsigned rxErrors = 0;

    BusState state() const {
        return busOff    ? BusState::BusOff
               : passive ? BusState::Passive
               : warning ? BusState::Warning
                         : BusState::Active;
    }
    // The last error code names an error seen on the bus (1 to 6).
    bool busError() const { return lastError != 0 && lastError != 7; }
};

inline ErrorStatus decodeErrorStatus(uint32_t word) {
    ErrorStatus s;
    s.warning = (word & 0x1) != 0;
    s.passive = (word & 0x2) != 0;
    s.busOff = (word & 0x4) != 0;
    s.lastError = word >> 4 & 0x7;
    s.txErrors = word >> 16 & 0xFF;
    s.rxErrors = word >> 24 & 0xFF;
    return s;
}

// "error active", "error warning", "error passive", "bus off".
inline const char* busStateWords(BusState state) {
    switch (state) {
        case BusState::BusOff:
            return "bus off";
        case BusState::Passive:
            return "error passive";
        case BusState::Warning:
            return "error warning";
        case BusState::Active:
            break;
    }
    return "error active";
}

// "none", "stuff", "form", "acknowledgment", "bit recessive", "bit dominant", "CRC",
// "none (set by software)".
inline const char* lastErrorWords(unsigned code) {
    static const char* const kWords[8] = {
        "none",          "stuff",        "form", "acknowledgment",
        "bit recessive", "bit dominant", "CRC",  "none (set by software)"};
    return kWords[code & 0x7];
}

}  // namespace mivo::cli
