/*
 * Turns CAN frames into candump's text and back, and catches the signals that end a dump. Output
 * is built from small pieces: interface name, identifier and at most eight data bytes, with
 * CandumpScreen adding what depends on earlier frames, namely time differences and indentation.
 * Input runs the other way: parseLogLine splits a line into fields and hands the frame to
 * parseFrameSpec, which reads the data through parseHexBytes. The parsers return an empty optional
 * for bad text and do not throw. The signal state is global, because a handler receives no object,
 * so one InterruptFlag should live at a time.
 */
#include "CanLog.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace mivo::cli {

using KorvelMivoSDK::can_message_t;

namespace {

// volatile sig_atomic_t is the kind of variable a handler may write while the interrupted code
// reads it.
volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_wakeFd = -1;
// The handling found by the constructor, put back by the destructor.
struct sigaction g_previous {};
struct sigaction g_previousTerm {};

// Does no more than a signal handler may: it sets the flag, then calls write, which is
// async-signal-safe. The flag comes first, so a loop woken through the descriptor already finds it
// set.
void onInterrupt(int) {
    g_interrupted = 1;
    if (g_wakeFd >= 0) {
        // An eventfd takes exactly eight bytes, hence the 64-bit value.
        const uint64_t one = 1;
        (void)!::write(g_wakeFd, &one, sizeof one);
    }
}

// Five spaces and three digits fill the same eight columns as an extended identifier. Bits beyond
// the identifier's width are masked off: 0x923 in mode 0 prints as "123".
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

// Limits the loops over the data: a dlc of 12 still shows 8 bytes.
std::size_t shownBytes(const can_message_t& m) {
    return m.dlc > 8 ? 8 : m.dlc;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // The cast matters: toupper is undefined for negative values, which a plain char above 0x7F
    // can be.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

}  // namespace

std::string interfaceName(uint8_t port) {
    return port == 0 ? "can0" : "can1";
}

std::string candumpLine(const can_message_t& m, bool indentStandard) {
    std::string line = "  " + interfaceName(m.port) + "  " + idText(m, indentStandard) + "   [" +
                       std::to_string(shownBytes(m)) + "]";
    if (m.rtr) return line + "  remote request";  // as candump shows one
    char byte[4];
    for (std::size_t i = 0; i < shownBytes(m); ++i) {
        std::snprintf(byte, sizeof byte, "%02X", m.data[i]);
        // Two spaces set the data apart from the length, one separates the bytes.
        line += i == 0 ? "  " : " ";
        line += byte;
    }
    return line;
}

std::string candumpLogLine(int64_t micros, const can_message_t& m) {
    char stamp[40];
    // The fraction is padded to six digits; without that, 5 microseconds would read as ".5"
    // instead of ".000005".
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

// Case decides: "a" is seconds since the epoch, "A" a calendar date.
std::optional<Stamp> stampOf(const std::string& letter) {
    if (letter == "a") return Stamp::Absolute;
    if (letter == "d") return Stamp::Delta;
    if (letter == "z") return Stamp::Zero;
    if (letter == "A") return Stamp::Date;
    return std::nullopt;
}

// The first call sets both reference times, so Delta and Zero start at 0. Frames at 1000000,
// 1100000 and 1350000 then show 0, 0.1 and 0.25 seconds as Delta, but 0, 0.1 and 0.35 as Zero.
std::string CandumpScreen::column(int64_t micros) {
    if (first_ < 0) first_ = last_ = micros;
    int64_t shown = micros;
    if (stamp_ == Stamp::Delta) shown = micros - last_;
    if (stamp_ == Stamp::Zero) shown = micros - first_;
    // Stored after the difference is taken and without the clamp below, so once the clock has
    // stepped back the next delta counts from the new time.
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
            // time_t holds whole seconds, so the microseconds are appended after strftime.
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
    // Set before the line is built, so the first extended frame counts at once; it is never reset,
    // and lines already shown stay unindented.
    if (m.mode != 0) indent_ = true;
    return column(micros) + candumpLine(m, indent_);
}

std::optional<uint32_t> parseHexNumber(const std::string& text) {
    std::size_t start = 0;
    // A bare "0x" does not lose its prefix here and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
    // Eight digits fill 32 bits exactly, so the shifts below cannot overflow. Leading zeros count:
    // nine digits are refused whatever their value.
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
    // The first digit of a byte waits here, -1 meaning none. "de ad" gives DE and AD, "d e" is
    // refused, and empty text gives an empty list rather than a failure.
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
    // The position of '#' is also the number of identifier digits, so this demands 1 to 8.
    if (hash == std::string::npos || hash == 0 || hash > 8) return std::nullopt;
    can_message_t m;
    for (std::size_t i = 0; i < hash; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return std::nullopt;
        m.id = m.id << 4 | static_cast<uint32_t>(d);
    }
    // The digits written decide, not the value: "123#" is a standard frame, "0123#" an extended
    // one with the same number.
    m.mode = hash > 3 ? 1 : 0;
    // Three digits can reach FFF and eight FFFFFFFF, both beyond their identifiers: "800#" and
    // "20000000#" are refused.
    if (m.mode == 0 ? m.id > 0x7FF : m.id > 0x1FFFFFFF) return std::nullopt;
    const std::string rest = text.substr(hash + 1);
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        if (rest.size() > 2 || (rest.size() == 2 && (rest[1] < '0' || rest[1] > '8'))) {
            return std::nullopt;
        }
        m.rtr = 1;
        m.dlc = rest.size() == 2 ? static_cast<uint8_t>(rest[1] - '0') : 0;
        return m;
    }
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
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() == 4 && fields[3] != "R" && fields[3] != "T") return std::nullopt;
    if (fields.size() != 3 && fields.size() != 4) return std::nullopt;

    // "(seconds.fraction)": up to 12 digits of seconds keep the microseconds within 64 bits.
    const std::string& stamp = fields[0];
    // The index counts the opening bracket, so 2 to 13 means 1 to 12 digits. In
    // "(1700000000.123456)" the dot is at 11 and the size 19, which leaves 19 - 11 - 2 = 6 digits
    // of fraction.
    const std::size_t dot = stamp.find('.');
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
        // Digits past the sixth are checked but dropped, not rounded.
        if (digits < 6) fraction = fraction * 10 + (stamp[k] - '0');
    }
    // Scales a short fraction up to microseconds: ".5" becomes 500000.
    for (; digits < 6; ++digits)
        fraction *= 10;

    const std::size_t hash = fields[2].find('#');
    // Stricter than parseFrameSpec, which takes 1 to 8 digits; a missing '#' fails here too.
    if (hash != 3 && hash != 8) return std::nullopt;
    const auto frame = parseFrameSpec(fields[2]);
    if (!frame) return std::nullopt;

    CanLogLine out;
    out.micros = seconds * 1000000 + fraction;
    out.interface = fields[1];
    out.frame = *frame;
    return out;
}

std::optional<uint8_t> portOfInterface(const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
        --digits;
    const std::string number = name.substr(digits);
    // The whole trailing number is compared, so "can10" is not port 0, and a bare "1" without a
    // name is refused.
    if (digits == 0 || (number != "0" && number != "1")) return std::nullopt;
    return static_cast<uint8_t>(number[0] - '0');
}

InterruptFlag::InterruptFlag(int wakeFd) {
    // Flag and descriptor are set before the handlers go in, so a signal arriving at once is not
    // wiped out.
    g_interrupted = 0;
    g_wakeFd = wakeFd;
    // Zeroed flags leave SA_RESTART off, so a blocking read the signal interrupts returns with
    // EINTR instead of resuming.
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_previous);
    sigaction(SIGTERM, &sa, &g_previousTerm);
}

InterruptFlag::~InterruptFlag() {
    // The old handlers return before the descriptor is forgotten. It is not closed here; that
    // stays with whoever passed it in.
    sigaction(SIGINT, &g_previous, nullptr);
    sigaction(SIGTERM, &g_previousTerm, nullptr);
    g_wakeFd = -1;
}

bool InterruptFlag::raised() const {
    return g_interrupted != 0;
}

}  // namespace mivo::cli
