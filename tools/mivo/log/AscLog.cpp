/*
 * Turns CAN frames into lines of an ASC text log and such lines back into frames, one line at a
 * time; opening and reading files is left to the caller. The writing functions keep no state and
 * take times as offsets from the log's start. AscReader splits a line into fields and decides by
 * the first ones: header lines set the start time and the number base, stamped lines become
 * frames, error frames, CAN FD marks or events. That state carries over, so one reader must get a
 * log's lines in order. An empty result means a malformed line; a valid line without a frame still
 * gives a Line.
 */
#include "log/AscLog.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace mivo::cli {

using KorvelMivoSDK::can_message_t;

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A carriage return separates fields too, so lines with Windows endings leave no stray character
// on the last one. No field is ever empty, which lets callers use front and back characters
// unchecked.
std::vector<std::string> fieldsOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r')
            ++i;
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

// An empty range gives false and signs are refused, so callers that also limit the length can hand
// the text to std::stoi or std::stoll without an exception.
bool allDigits(const std::string& s, std::size_t from = 0, std::size_t to = std::string::npos) {
    to = std::min(to, s.size());
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// "12.345678" as microseconds: up to 10 digits of seconds, the fraction cut to 6 digits.
std::optional<int64_t> secondsOf(const std::string& s) {
    const std::size_t dot = s.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 10 || !allDigits(s, 0, dot) ||
        !allDigits(s, dot + 1) || s.size() - dot - 1 > 9) {
        return std::nullopt;
    }
    int64_t micros = std::stoll(s.substr(0, dot)) * 1000000;
    // Each digit weighs a tenth of the one before: "12.5" adds 5 * 100000 to 12000000. The scale
    // reaches 0 after six digits, which drops the rest.
    int64_t scale = 100000;
    for (std::size_t i = dot + 1; i < s.size() && scale > 0; ++i, scale /= 10)
        micros += (s[i] - '0') * scale;
    return micros;
}

// A number in the log's base, at most `max`.
std::optional<uint32_t> numberOf(const std::string& s, bool decimal, uint32_t max) {
    // The length limit keeps the 64-bit sum from overflowing, so the comparison with `max` sees
    // the true value.
    if (s.empty() || s.size() > (decimal ? 10 : 8)) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (!decimal && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (!decimal && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * (decimal ? 10 : 16) + static_cast<uint64_t>(digit);
    }
    if (value > max) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// "Tue Nov 14 10:13:20.123 pm 2023" (the am/pm may be missing, or in capitals) as microseconds
// since the epoch, read as local time; nothing for another form (another language's names).
std::optional<int64_t> dateOf(const std::vector<std::string>& f, std::size_t from) {
    if (f.size() < from + 5) return std::nullopt;
    std::tm tm{};
    int month = -1;
    for (int m = 0; m < 12; ++m) {
        if (f[from + 1] == kMonths[m]) month = m;
    }
    const std::string& clock = f[from + 3];
    int hour = 0, minute = 0, second = 0, consumed = 0;
    if (month < 0 || !allDigits(f[from + 2]) || f[from + 2].size() > 2 ||
        std::sscanf(clock.c_str(), "%2d:%2d:%2d%n", &hour, &minute, &second, &consumed) != 3) {
        return std::nullopt;
    }
    int64_t fraction = 0;
    const std::string rest = clock.substr(static_cast<std::size_t>(consumed));
    if (!rest.empty()) {
        if (rest[0] != '.' || !allDigits(rest, 1) || rest.size() > 7) return std::nullopt;
        fraction = std::stoll(rest.substr(1));
        // Pads the fraction to six digits: ".123" is read as 123 and multiplied by ten three
        // times, giving 123000 microseconds.
        for (std::size_t d = rest.size() - 1; d < 6; ++d)
            fraction *= 10;
    }
    std::size_t yearAt = from + 4;
    std::string half = f[yearAt];
    for (char& c : half)
        c = static_cast<char>(c | 0x20);
    if (half == "am" || half == "pm") {
        if (hour < 1 || hour > 12) return std::nullopt;
        // The remainder handles the twelves: 12 am becomes 0, 12 pm stays 12 and 1 pm becomes 13.
        hour = hour % 12 + (half == "pm" ? 12 : 0);
        ++yearAt;
    }
    if (yearAt >= f.size() || f[yearAt].size() != 4 || !allDigits(f[yearAt])) return std::nullopt;
    tm.tm_year = std::stoi(f[yearAt]) - 1900;
    tm.tm_mon = month;
    tm.tm_mday = std::stoi(f[from + 2]);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets the C library work out whether summer time applied on that date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(t) * 1000000 + fraction;
}

std::string offsetText(int64_t micros) {
    // A frame stamped before the log's start is written at 0, since secondsOf accepts no minus
    // sign.
    if (micros < 0) micros = 0;
    char text[40];
    std::snprintf(text, sizeof text, "%4lld.%06lld", static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000));
    return text;
}

}  // namespace

bool isAscPath(const std::string& path) {
    if (path.size() < 4) return false;
    std::string end = path.substr(path.size() - 4);
    for (char& c : end)
        c = static_cast<char>(c | 0x20);
    return end == ".asc";
}

// Uses the 12-hour clock and English names that dateOf reads back, so hour 0 is written as 12 am.
// Microseconds are cut to milliseconds: a fraction of 123456 becomes ".123".
std::string ascDate(int64_t micros) {
    const std::time_t t = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    localtime_r(&t, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d.%03d %s %d", kDays[tm.tm_wday],
                  kMonths[tm.tm_mon], tm.tm_mday, hour12, tm.tm_min, tm.tm_sec,
                  static_cast<int>(micros % 1000000 / 1000), tm.tm_hour < 12 ? "am" : "pm",
                  tm.tm_year + 1900);
    return text;
}

std::vector<std::string> ascHeader(int64_t startMicros) {
    const std::string date = ascDate(startMicros);
    return {"date " + date, "base hex  timestamps absolute", "internal events logged",
            "Begin Triggerblock " + date, offsetText(0) + " Start of measurement"};
}

// Channels count from 1 in the log and ports from 0, and a trailing x marks a 29-bit identifier. A
// remote frame ends after its length, as it carries no data.
std::string ascFrameLine(int64_t offsetMicros, const can_message_t& m) {
    char id[16];
    std::snprintf(id, sizeof id, m.mode ? "%Xx" : "%X",
                  static_cast<unsigned>(m.mode ? m.id & 0x1FFFFFFF : m.id & 0x7FF));
    char head[64];
    std::snprintf(head, sizeof head, " %u  %-15s Rx   ", m.port + 1u, id);
    std::string line = offsetText(offsetMicros) + head;
    const unsigned dlc = m.dlc > 8 ? 8 : m.dlc;
    if (m.rtr) return line + "r " + std::to_string(dlc);
    line += "d " + std::to_string(dlc);
    char byte[4];
    for (unsigned i = 0; i < dlc; ++i) {
        std::snprintf(byte, sizeof byte, " %02X", m.data[i]);
        line += byte;
    }
    return line;
}

std::string ascErrorLine(int64_t offsetMicros, uint8_t port) {
    return offsetText(offsetMicros) + " " + std::to_string(port + 1u) + "  ErrorFrame";
}

std::optional<AscReader::Line> AscReader::read(const std::string& text) {
    const std::vector<std::string> f = fieldsOf(text);
    Line out;
    if (f.empty() || f[0].rfind("//", 0) == 0) return out;
    if (f[0] == "date") {
        // A date that cannot be read does not reject the line; the start time simply stays as it
        // was.
        if (const auto start = dateOf(f, 1)) start_ = *start;
        return out;
    }
    if (f[0] == "base") {
        // Without a known base, the identifiers and bytes that follow could be misread without
        // notice, so the line is refused.
        if (f.size() < 2 || (f[1] != "hex" && f[1] != "dec")) return std::nullopt;
        decimal_ = f[1] == "dec";
        for (std::size_t i = 2; i + 1 < f.size(); ++i) {
            if (f[i] == "timestamps") relative_ = f[i + 1] == "relative";
        }
        return out;
    }
    if ((f.size() == 3 && f[0] == "internal" && f[1] == "events" && f[2] == "logged") ||
        (f.size() == 4 && f[0] == "no" && f[1] == "internal") ||
        (f.size() == 2 && f[0] == "End" && f[1] == "TriggerBlock")) {
        return out;
    }
    if (f.size() >= 2 && f[0] == "Begin" && f[1] == "Triggerblock") {
        // python-can puts the first frame's time here, later than the file's date.
        if (const auto start = dateOf(f, 2)) start_ = *start;
        return out;
    }
    const auto at = secondsOf(f[0]);
    if (!at || f.size() < 2) return std::nullopt;
    const int64_t base = relative_ ? last_ : start_;
    // Compared before adding because signed overflow is undefined; `*at` is never negative, so the
    // subtraction itself cannot overflow.
    if (base > INT64_MAX - *at) return std::nullopt;  // beyond any clock
    const int64_t micros = base + *at;
    last_ = micros;
    out.frame.micros = micros;
    if (f.size() >= 4 && f[1] == "Start" && f[2] == "of" && f[3] == "measurement") return out;
    if (f[1] == "CANFD") {
        out.kind = Kind::CanFd;
        return out;
    }
    out.kind = Kind::Event;
    // The three-digit limit keeps std::stoi in range. A stamped line whose second field is no
    // channel number is an event, not an error.
    if (!allDigits(f[1]) || f[1].size() > 3 || f.size() < 3) return out;
    const int channel = std::stoi(f[1]);
    if (channel < 1) return std::nullopt;
    out.frame.interface = "can" + std::to_string(channel - 1);
    if (f[2] == "ErrorFrame") {
        out.kind = Kind::Frame;
        // The port is only ever 0 or 1: channel 3 gives port 1, while the interface name keeps
        // can2.
        out.frame.error = ErrorFrame{static_cast<uint8_t>(channel > 1 ? 1 : 0)};
        return out;
    }
    const bool frameLine = f.size() >= 5 && (f[3] == "Rx" || f[3] == "Tx") &&
                           (f[4] == "d" || f[4] == "r" || f[4] == "D" || f[4] == "R");
    if (!frameLine) return out;  // statistics, chip states, J1939 transport ...
    out.kind = Kind::Frame;
    std::string id = f[2];
    const bool extended = id.back() == 'x' || id.back() == 'X';
    if (extended) id.pop_back();
    // A value too large is refused, not masked: hex 800 without an x exceeds 7FF and makes the
    // line malformed. A lone "x" is empty by now and fails too.
    const auto number = numberOf(id, decimal_, extended ? 0x1FFFFFFF : 0x7FF);
    if (!number) return std::nullopt;
    can_message_t& m = out.frame.frame;
    m.id = *number;
    m.mode = extended ? 1 : 0;
    const bool remote = f[4] == "r" || f[4] == "R";
    m.rtr = remote ? 1 : 0;
    std::size_t dlc = 0;
    if (f.size() > 5) {
        const auto length = numberOf(f[5], decimal_, 8);
        if (!length && !remote) return std::nullopt;
        // A remote frame may lack a readable length and then gets 0; a data frame needs one of at
        // most 8, which also keeps the byte loop inside the frame's data.
        dlc = length.value_or(0);
    } else if (!remote) {
        return std::nullopt;
    }
    m.dlc = static_cast<uint8_t>(dlc);
    if (remote) return out;
    // Only missing bytes are an error; fields after the last data byte are ignored.
    if (f.size() < 6 + dlc) return std::nullopt;
    for (std::size_t i = 0; i < dlc; ++i) {
        const std::string& byte = f[6 + i];
        const auto value = numberOf(byte, decimal_, 0xFF);
        // Hex bytes must have exactly two digits, so "1" or "001" is refused; decimal ones may be
        // shorter, up to 255.
        if (!value || (!decimal_ && byte.size() != 2)) return std::nullopt;
        m.data[i] = static_cast<uint8_t>(*value);
    }
    return out;
}

}  // namespace mivo::cli
