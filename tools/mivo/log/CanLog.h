// candump's two text forms of a CAN frame, shared by the raw CAN and J1939 dumps, and the
// reverse for frames given on the command line.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivo::cli {

// "can0" for port 0, "can1" for any other port.
std::string interfaceName(uint8_t port);
// Screen line: "  can0  123   [4]  DE AD BE EF". Three hex digits for an 11-bit identifier
// (mode 0), eight for a 29-bit one, the three right-aligned under the eight when
// `indentStandard` ("  can0       123   [4] ..."); the bytes shown follow dlc (at most 8), and a
// remote frame shows "remote request" in their place.
std::string candumpLine(const KorvelMivoSDK::can_message_t& m, bool indentStandard = false);

// A CAN error report of the box as SocketCAN's error frame, the form candump shows and logs:
// an identifier with the error flag (0x20000000) and a bit per class of error, then 8 bytes.
struct ErrorFrame {
    uint8_t port = 0;
    uint32_t canId = 0x20000000;
    uint8_t dlc = 8;
    std::array<uint8_t, 8> data{};
};
// The frame of the box's error status word (bit 0 error warning, bit 1 error passive, bit 2
// bus off, bits 4-6 the last error code, bits 16-23 and 24-31 the transmit and receive error
// counters), as a SocketCAN driver reports the same state: controller problem (0x004) with
// warning or passive on the side whose counter is higher (both when equal) in byte 1; bus off
// (0x040); a last error code as protocol violation and bus error (0x088: stuff, form, bit 0 and
// bit 1 errors in byte 2, a CRC error as its location in byte 3) or, for an ACK error, as no
// acknowledgement (0x020); and always the error counters (0x200) in bytes 6 and 7.
ErrorFrame errorFrameOf(uint8_t port, uint32_t status);
// "  can0  20000204   [8]  00 08 00 00 00 00 60 00   ERRORFRAME", as candump shows one.
std::string candumpErrorLine(const ErrorFrame& f);
// "(1700000000.123456) can0 20000204#0008000000006000", as candump -L logs one.
std::string candumpErrorLogLine(int64_t micros, const ErrorFrame& f);
// What candump -e says of the frame, one entry per class of error:
// {"controller-problem{tx-error-warning}", "error-counter-tx-rx{{96}{0}}"}.
std::vector<std::string> errorWords(const ErrorFrame& f);

// candump's -t forms of the time column: a (absolute), d (delta to the frame before), z (from
// the first frame), A (absolute with date and local time).
enum class Stamp { None, Absolute, Delta, Zero, Date };
// The form of "a", "d", "z" or "A"; nothing for anything else.
std::optional<Stamp> stampOf(const std::string& letter);

// candump's screen: the time column, then the frame; standard identifiers are indented once a
// frame with an extended one has been shown, as candump does.
class CandumpScreen {
  public:
    explicit CandumpScreen(Stamp stamp = Stamp::None) : stamp_(stamp) {}
    // " (1700000000.123456)" (" (000.100000)", " (2023-11-14 22:13:20.123456)") for a frame
    // at `micros` since the epoch, empty without a time column.
    std::string column(int64_t micros);
    // The column and the frame's candumpLine.
    std::string line(int64_t micros, const KorvelMivoSDK::can_message_t& m);
    // The column and the error frame's candumpErrorLine.
    std::string errorLine(int64_t micros, const ErrorFrame& f);

  private:
    Stamp stamp_;
    int64_t first_ = -1;
    int64_t last_ = -1;
    bool indent_ = false;
};
// Log file line: "(1700000000.123456) can0 123#DEADBEEF", `micros` since the epoch; a remote
// frame is "123#R", or "123#R4" when it asks for 4 bytes.
std::string candumpLogLine(int64_t micros, const KorvelMivoSDK::can_message_t& m);

// A hex number with or without 0x ("7DF", "0x18FEF1"); nothing when it is not one or does not
// fit 32 bits.
std::optional<uint32_t> parseHexNumber(const std::string& text);
// Hex bytes, with or without separators (space, '.', ':', '-'): "DEADBEEF", "de ad be ef".
// Nothing for an odd number of digits or another character.
std::optional<std::vector<uint8_t>> parseHexBytes(const std::string& text);
// candump's "123#DEADBEEF" (up to 3 digits: 11-bit, more: 29-bit), "123#R" for a remote
// frame ("123#R4": one asking for 4 bytes); nothing when it is not of that form or has more
// than 8 bytes.
std::optional<KorvelMivoSDK::can_message_t> parseFrameSpec(const std::string& text);

// One frame of a candump log file.
struct CanLogLine {
    int64_t micros = 0;                  // the time stamp, microseconds since the epoch
    std::string interface;               // as written, e.g. "can0", "vcan1"
    KorvelMivoSDK::can_message_t frame;  // port left 0: the interface decides it
    // An error frame ("20000004#..."; `frame` is then unused), which no box can send.
    std::optional<ErrorFrame> error;
};
// "(1700000000.123456) can0 123#DEADBEEF" as candump -L writes it: exactly 3 identifier digits
// for 11 bits, 8 for 29, and an optional direction mark (" R" / " T") after the frame; an
// identifier with the error flag (0x20000000) is an error frame of up to 8 bytes. Nothing for
// any other line, blank and comment lines included.
std::optional<CanLogLine> parseLogLine(const std::string& line);
// The box's CAN port an interface name stands for: its trailing number, 0 or 1 ("can1",
// "vcan0"); nothing for other names ("can2", "can10", "eth0x").
std::optional<uint8_t> portOfInterface(const std::string& name);

}  // namespace mivo::cli
