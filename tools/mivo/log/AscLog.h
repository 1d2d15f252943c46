// Vector's ASC log format (CANalyzer, CANoe, python-can's ASCWriter), written and read besides
// candump's: a header with the start of measurement as a local date, then one event a line,
// its time in seconds from that start:
//
//   date Tue Nov 14 10:13:20.123 pm 2023
//   base hex  timestamps absolute
//   internal events logged
//   Begin Triggerblock Tue Nov 14 10:13:20.123 pm 2023
//      0.000000 Start of measurement
//      0.004520 1  123             Rx   d 4 DE AD BE EF
//      0.010000 2  18FEF100x       Rx   d 8 00 01 02 03 04 05 06 07
//      0.020000 1  7FF             Rx   r 4
//      0.030000 1  ErrorFrame
//   End TriggerBlock
//
// Channels count from 1: channel 1 is the box's can0, channel 2 its can1.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log/CanLog.h"

namespace mivo::cli {

// The ASC form of a path: it ends in ".asc" (in any case).
bool isAscPath(const std::string& path);

// "Tue Nov 14 10:13:20.123 pm 2023": `micros` since the epoch as a local date, to the
// millisecond.
std::string ascDate(int64_t micros);
// The lines before the first event, for a measurement that started at `startMicros` (whole
// milliseconds; the date holds no more).
std::vector<std::string> ascHeader(int64_t startMicros);
// "   0.004520 1  123             Rx   d 4 DE AD BE EF": a frame `offsetMicros` after the start.
std::string ascFrameLine(int64_t offsetMicros, const KorvelMivoSDK::can_message_t& m);
// "   0.030000 1  ErrorFrame": a CAN error report of the box's `port`.
std::string ascErrorLine(int64_t offsetMicros, uint8_t port);
// The line after the last event.
inline const char* ascFooter() {
    return "End TriggerBlock";
}

// Reads an ASC log line by line, keeping what the header says (the start of measurement, hex
// or decimal numbers, absolute or relative times).
class AscReader {
  public:
    enum class Kind {
        Skip,   // a header, comment or blank line, the start of measurement
        Frame,  // a CAN frame or an error frame in `frame` (interface "can0" for channel 1)
        CanFd,  // a CAN FD frame, which the box cannot send
        Event,  // another event of the measurement (statistics, chip states, J1939 ...)
    };
    struct Line {
        Kind kind = Kind::Skip;
        CanLogLine frame;
    };
    // The line's meaning; nothing for a line no ASC log holds, or a frame line that is broken
    // (a data byte missing, an identifier too wide, more than 8 bytes).
    std::optional<Line> read(const std::string& text);

  private:
    bool decimal_ = false;
    bool relative_ = false;
    int64_t start_ = 0;  // microseconds since the epoch; 0 when no date could be read
    int64_t last_ = 0;   // the time of the event before, for relative times
};

}  // namespace mivo::cli
