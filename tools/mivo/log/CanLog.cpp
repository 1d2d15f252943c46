/*
 * Converts CAN frames and error reports to candump's screen and log text, and reads log lines,
 * frame specs and hex input back. Frames are written with 3 identifier digits or 8, and that width
 * is what tells the log reader the frame format. Error states of the box first become
 * SocketCAN-style error frames, which are then printed or put into words. The parsers answer bad
 * input with nullopt. Only CandumpScreen keeps state between lines, so it has to see them in
 * display order.
 */
#include "log/CanLog.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "box/ErrorStatus.h"

namespace mivo::cli {

using KorvelMivoSDK::can_message_t;

namespace {

// Five spaces and three digits fill the same eight columns as a 29-bit identifier, which keeps the
// lengths behind them aligned on screen.
std::string idText(const can_message_t& m, bool indentStandard = false) {
    char buf[16];
    if (m.mode == 0) {
        std::snprintf(buf, sizeof buf, indentStandard ? "     %03X" : "%03X",
                      static_cast<unsigned>(m.id & 0x7FF));
    } else {
        std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(m.id & 0x1FFFFFFF));
    }
    return buf;
}

// A length code above 8 still stands for 8 bytes in classic CAN, so the loops over the data stop
// there.
std::size_t shownBytes(const can_message_t& m) {
    return m.dlc > 8 ? 8 : m.dlc;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

}  // namespace

std::string interfaceName(uint8_t port) {
    return port == 0 ? "can0" : "can1";
}

// candump's "[4]  DE AD BE EF": the length, a space, then a space and two digits a byte, so
// that a frame without data ends with the one space ("[0] ").
std::string lengthAndBytes(std::size_t dlc, const uint8_t* data) {
    std::string line = "[" + std::to_string(dlc) + "] ";
    char byte[4];
    for (std::size_t i = 0; i < dlc; ++i) {
        std::snprintf(byte, sizeof byte, " %02X", data[i]);
        line += byte;
    }
    return line;
}

std::string candumpLine(const can_message_t& m, bool indentStandard) {
    std::string line = "  " + interfaceName(m.port) + "  " + idText(m, indentStandard) + "   ";
    if (m.rtr) {  // as candump shows one
        return line + "[" + std::to_string(shownBytes(m)) + "]  remote request";
    }
    return line + lengthAndBytes(shownBytes(m), m.data.data());
}

ErrorFrame errorFrameOf(uint8_t port, uint32_t status) {
    const ErrorStatus s = decodeErrorStatus(status);
    ErrorFrame f;
    f.port = port;
    // The side with the higher counter is named as the cause, both when they tie: passive with
    // counters 130 and 12 gives data[1] 0x20, with 130 and 130 it gives 0x30.
    const bool txSide = s.txErrors >= s.rxErrors;
    const bool rxSide = s.rxErrors >= s.txErrors;
    f.canId |= 0x200;  // the error counters
    f.data[6] = static_cast<uint8_t>(s.txErrors);
    f.data[7] = static_cast<uint8_t>(s.rxErrors);
    if (s.passive) {
        f.canId |= 0x004;
        f.data[1] = static_cast<uint8_t>((txSide ? 0x20 : 0) | (rxSide ? 0x10 : 0));
    } else if (s.warning) {
        f.canId |= 0x004;
        f.data[1] = static_cast<uint8_t>((txSide ? 0x08 : 0) | (rxSide ? 0x04 : 0));
    }
    if (s.busOff) f.canId |= 0x040;
    // The last error code: the classes it raises and the byte of the frame that says which
    // error it was.
    struct LastError {
        uint32_t classes;
        std::size_t byte;
        uint8_t value;
    };
    // Indexed straight by lastError, which therefore has to lie within 0 to 7. The first and last
    // entries have no classes and leave the frame as it is.
    static const LastError kLastErrors[8] = {
        {0, 0, 0},        {0x088, 2, 0x04},  // stuff error
        {0x088, 2, 0x02},                    // form error
        {0x0A0, 3, 0x19},                    // acknowledgment error: in the ACK slot
        {0x088, 2, 0x10},                    // bit recessive error: sent recessive, saw dominant
        {0x088, 2, 0x08},                    // bit dominant error
        {0x088, 3, 0x08},                    // CRC error: in the CRC sequence
        {0, 0, 0},
    };
    const LastError& last = kLastErrors[s.lastError];
    if (last.classes != 0) {
        // A CRC error, entry 6, adds 0x088 and sets data[3] to 0x08, which errorWords() then shows
        // as the location crc-sequence.
        f.canId |= last.classes;
        f.data[last.byte] = last.value;
    }
    return f;
}

std::string candumpErrorLine(const ErrorFrame& f) {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(f.canId));
    const std::size_t dlc = f.dlc > 8 ? 8 : f.dlc;
    std::string line =
        "  " + interfaceName(f.port) + "  " + id + "   " + lengthAndBytes(dlc, f.data.data());
    // candump puts the word at a fixed place behind where 8 bytes would end.
    line.append(3 * (8 - dlc) + 3, ' ');
    return line + "ERRORFRAME";
}

std::string candumpErrorLogLine(int64_t micros, const ErrorFrame& f) {
    char head[64];
    std::snprintf(head, sizeof head, "(%lld.%06lld) %s %08X#",
                  static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000), interfaceName(f.port).c_str(),
                  static_cast<unsigned>(f.canId));
    std::string line = head;
    char byte[4];
    for (std::size_t i = 0; i < f.dlc && i < 8; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", f.data[i]);
        line += byte;
    }
    return line;
}

namespace {

// The names of the bits of one byte, "a,b" for those set; "" for none.
std::string bitNames(uint8_t bits, const char* const (&names)[8]) {
    std::string out;
    for (int i = 0; i < 8; ++i) {
        // The shift binds tighter than the &, so this tests bit i; 0x30 in a controller byte gives
        // "rx-error-passive,tx-error-passive".
        if (bits >> i & 1) out += (out.empty() ? "" : ",") + std::string(names[i]);
    }
    return out;
}

std::string locationName(uint8_t location) {
    switch (location) {
        case 0x00:
            return "unspecified";
        case 0x03:
            return "start-of-frame";
        case 0x08:
            return "crc-sequence";
        case 0x18:
            return "crc-delimiter";
        case 0x19:
            return "ack-slot";
        case 0x1B:
            return "ack-delimiter";
        case 0x1A:
            return "end-of-frame";
        case 0x12:
            return "intermission";
        default: {
            char text[16];
            std::snprintf(text, sizeof text, "0x%02X", location);
            return text;
        }
    }
}

}  // namespace

std::vector<std::string> errorWords(const ErrorFrame& f) {
    static const char* const kController[8] = {
        "rx-overflow",      "tx-overflow",      "rx-error-warning",     "tx-error-warning",
        "rx-error-passive", "tx-error-passive", "back-to-error-active", "bit7"};
    static const char* const kViolation[8] = {"single-bit-error",       "frame-format-error",
                                              "bit-stuffing-error",     "tx-dominant-bit-error",
                                              "tx-recessive-bit-error", "bus-overload",
                                              "active-error",           "error-on-tx"};
    std::vector<std::string> words;
    // The three flag bits above the 29-bit identifier are dropped, so only class bits are tested.
    // The words follow in ascending order of their class bit, and one frame can raise several.
    const uint32_t classes = f.canId & 0x1FFFFFFF;
    if (classes & 0x001) words.push_back("tx-timeout");
    if (classes & 0x002)
        words.push_back("lost-arbitration{at bit " + std::to_string(f.data[0]) + "}");
    if (classes & 0x004)
        words.push_back("controller-problem{" + bitNames(f.data[1], kController) + "}");
    if (classes & 0x008) {
        // Type bits may be missing: for a CRC error errorFrameOf() fills in the location and no
        // type.
        const std::string types = bitNames(f.data[2], kViolation);
        words.push_back("protocol-violation{{" + (types.empty() ? "unspecified" : types) + "}{" +
                        locationName(f.data[3]) + "}}");
    }
    if (classes & 0x010) words.push_back("transceiver-status");
    if (classes & 0x020) words.push_back("no-acknowledgement-on-tx");
    if (classes & 0x040) words.push_back("bus-off");
    if (classes & 0x080) words.push_back("bus-error");
    if (classes & 0x100) words.push_back("restarted-after-bus-off");
    if (classes & 0x200) {
        words.push_back("error-counter-tx-rx{{" + std::to_string(f.data[6]) + "}{" +
                        std::to_string(f.data[7]) + "}}");
    }
    return words;
}

std::string candumpLogLine(int64_t micros, const can_message_t& m) {
    char stamp[40];
    // The padding keeps the leading zeros of the fraction: 4520 microseconds must print as
    // .004520, since .4520 would read back as 452000.
    std::snprintf(stamp, sizeof stamp, "(%lld.%06lld) ", static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000));
    std::string line = stamp + interfaceName(m.port) + " " + idText(m) + "#";
    // A remote frame keeps the length it asks for, as newer candump versions write it.
    if (m.rtr) return line + "R" + (shownBytes(m) > 0 ? std::to_string(shownBytes(m)) : "");
    char byte[4];
    for (std::size_t i = 0; i < shownBytes(m); ++i) {
        std::snprintf(byte, sizeof byte, "%02X", m.data[i]);
        line += byte;
    }
    return line;
}

std::optional<Stamp> stampOf(const std::string& letter) {
    if (letter == "a") return Stamp::Absolute;
    if (letter == "d") return Stamp::Delta;
    if (letter == "z") return Stamp::Zero;
    if (letter == "A") return Stamp::Date;
    return std::nullopt;
}

std::string CandumpScreen::column(int64_t micros) {
    // A negative first_ means that no line has been shown yet. The first one becomes the reference
    // for both Delta and Zero and so shows 000.000000 in either.
    if (first_ < 0) first_ = last_ = micros;
    int64_t shown = micros;
    if (stamp_ == Stamp::Delta) shown = micros - last_;
    if (stamp_ == Stamp::Zero) shown = micros - first_;
    // Stored before the clamp and in every mode, so after a backward step the next delta counts
    // from the new clock. Lines at 5.0, 7.5 and 7.0 seconds show deltas of 0, 2.5 and 0, and one
    // at 7.2 then shows 0.2.
    last_ = micros;
    if (shown < 0) shown = 0;  // the wall clock stepped back
    const auto seconds = static_cast<long long>(shown / 1000000);
    const auto fraction = static_cast<long long>(shown % 1000000);
    char text[64];
    switch (stamp_) {
        case Stamp::None:
            return {};
        case Stamp::Absolute:
            std::snprintf(text, sizeof text, " (%010lld.%06lld)", seconds, fraction);
            break;
        case Stamp::Delta:
        case Stamp::Zero:
            std::snprintf(text, sizeof text, " (%03lld.%06lld)", seconds, fraction);
            break;
        case Stamp::Date: {
            const time_t t = static_cast<time_t>(seconds);
            struct tm local {};
            localtime_r(&t, &local);
            char date[32];
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
            std::snprintf(text, sizeof text, " (%s.%06lld)", date, fraction);
            break;
        }
    }
    return text;
}

std::string CandumpScreen::line(int64_t micros, const can_message_t& m) {
    // Once a 29-bit frame has been seen the indent stays on, so later 11-bit identifiers line up
    // with it; lines already printed keep their place.
    if (m.mode != 0) indent_ = true;
    return column(micros) + candumpLine(m, indent_);
}

// Goes through column() as frames do, so the next frame's delta counts from this error line.
std::string CandumpScreen::errorLine(int64_t micros, const ErrorFrame& f) {
    return column(micros) + candumpErrorLine(f);
}

std::optional<uint32_t> parseHexNumber(const std::string& text) {
    std::size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
    // Eight digits fill the 32 bits; a ninth would shift the first one out.
    if (start >= text.size() || text.size() - start > 8) return std::nullopt;
    uint32_t v = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

std::optional<std::vector<uint8_t>> parseHexBytes(const std::string& text) {
    std::vector<uint8_t> out;
    // Holds the first digit of a byte until the second arrives, and -1 in between. DEAD and DE:AD
    // both give two bytes, D:EAD and DEA give nullopt, and empty text gives an empty list, not a
    // failure.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '.' || c == ':' || c == '-') {
            if (high >= 0) return std::nullopt;  // a separator inside a byte
            continue;
        }
        const int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

std::optional<can_message_t> parseFrameSpec(const std::string& text) {
    const std::size_t hash = text.find('#');
    if (hash == std::string::npos || hash == 0 || hash > 8) return std::nullopt;
    can_message_t m;
    for (std::size_t i = 0; i < hash; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return std::nullopt;
        m.id = m.id << 4 | static_cast<uint32_t>(d);
    }
    // The digit count, not the value, picks the format: 123# is an 11-bit frame, 0123# a 29-bit
    // one with the same number, and 800# is refused.
    m.mode = hash > 3 ? 1 : 0;
    if (m.mode == 0 ? m.id > 0x7FF : m.id > 0x1FFFFFFF) return std::nullopt;
    const std::string rest = text.substr(hash + 1);
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        // R alone asks for length 0, R0 to R8 for the given one; anything longer or higher is
        // refused.
        if (rest.size() > 2 || (rest.size() == 2 && (rest[1] < '0' || rest[1] > '8'))) {
            return std::nullopt;
        }
        m.rtr = 1;
        m.dlc = rest.size() == 2 ? static_cast<uint8_t>(rest[1] - '0') : 0;
        return m;
    }
    // A CAN FD spec such as 123##0 arrives here with the second # still in the text and is refused
    // as a bad digit.
    const auto bytes = parseHexBytes(rest);
    if (!bytes || bytes->size() > 8) return std::nullopt;
    m.dlc = static_cast<uint8_t>(bytes->size());
    for (std::size_t i = 0; i < bytes->size(); ++i)
        m.data[i] = (*bytes)[i];
    return m;
}

std::optional<CanLogLine> parseLogLine(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        // Tabs and a Windows line end are as good as spaces.
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        if (fields.size() == 4) return std::nullopt;  // more fields than a log line has
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() == 4 && fields[3] != "R" && fields[3] != "T") return std::nullopt;
    if (fields.size() != 3 && fields.size() != 4) return std::nullopt;

    // "(seconds.fraction)": up to 12 digits of seconds keep the microseconds within 64 bits.
    const std::string& stamp = fields[0];
    const std::size_t dot = stamp.find('.');
    // With the bracket at 0, a dot at 2 to 13 means 1 to 12 digits of seconds, and the last two
    // tests demand 1 to 9 digits of fraction. The shortest stamp that fits is (1.5), at 5
    // characters.
    if (stamp.size() < 5 || stamp.front() != '(' || stamp.back() != ')' ||
        dot == std::string::npos || dot < 2 || dot > 13 || dot + 2 >= stamp.size() ||
        stamp.size() - dot - 2 > 9) {
        return std::nullopt;
    }
    int64_t seconds = 0;
    for (std::size_t k = 1; k < dot; ++k) {
        if (stamp[k] < '0' || stamp[k] > '9') return std::nullopt;
        seconds = seconds * 10 + (stamp[k] - '0');
    }
    int64_t fraction = 0;
    int digits = 0;
    for (std::size_t k = dot + 1; k + 1 < stamp.size(); ++k, ++digits) {
        if (stamp[k] < '0' || stamp[k] > '9') return std::nullopt;
        // Digits past the sixth are checked but cut off, not rounded, and a short fraction is
        // filled up with zeros: .1234567 gives 123456 and .5 gives 500000.
        if (digits < 6) fraction = fraction * 10 + (stamp[k] - '0');
    }
    for (; digits < 6; ++digits)
        fraction *= 10;

    const std::size_t hash = fields[2].find('#');
    // Stricter than parseFrameSpec(): 1234# is a valid spec there, but a log line needs exactly 3
    // or 8 digits.
    if (hash != 3 && hash != 8) return std::nullopt;
    CanLogLine out;
    out.micros = seconds * 1000000 + fraction;
    out.interface = fields[1];
    const int top = hexDigit(fields[2][0]);
    if (hash == 8 && (top == 2 || top == 3)) {  // the error flag, 0x20000000
        std::string unflagged = fields[2];
        // parseFrameSpec() refuses identifiers above 1FFFFFFF, so the flag is taken out first and
        // put back below. The lowest bit of the digit belongs to the identifier and stays:
        // 20000088 is parsed as 00000088, 30000001 as 10000001.
        unflagged[0] = static_cast<char>('0' + (top & 1));
        const auto frame = parseFrameSpec(unflagged);
        if (!frame || frame->rtr) return std::nullopt;
        ErrorFrame e;
        e.canId = frame->id | 0x20000000;
        e.dlc = frame->dlc;
        for (std::size_t i = 0; i < e.dlc; ++i)
            e.data[i] = frame->data[i];
        // The port in the error frame is not taken from the line; the name in interface tells the
        // channel.
        out.error = e;
        return out;
    }
    const auto frame = parseFrameSpec(fields[2]);
    if (!frame) return std::nullopt;
    out.frame = *frame;
    return out;
}

std::optional<uint8_t> portOfInterface(const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
        --digits;
    const std::string number = name.substr(digits);
    // All trailing digits count as the number, so can10 is refused rather than read as port 0, and
    // so is a bare 1 with no name before it; can0 and vcan1 give 0 and 1.
    if (digits == 0 || (number != "0" && number != "1")) return std::nullopt;
    return static_cast<uint8_t>(number[0] - '0');
}

}  // namespace mivo::cli
