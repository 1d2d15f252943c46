// mivo can sniff: a live view of the raw CAN traffic, one line per identifier (like can-utils'
// cansniffer): how many frames came, the time between the last two, the last data with the
// bytes that changed lately highlighted. On a terminal it redraws the screen with plain ANSI
// sequences (so it works over ssh) and quits on q; the terminal's settings are put back on
// every way out. When standard output is not a terminal it prints a plain line each time an
// identifier's data changes.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

#include "box/Connection.h"
#include "box/DbcFiles.h"
#include "box/Wake.h"
#include "commands/Commands.h"
#include "log/CanFilter.h"
#include "log/CanLog.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

constexpr int64_t kRedrawMicros = 100000;      // at most ten screens a second
constexpr int64_t kHighlightMicros = 1000000;  // a changed byte stays marked this long

struct Seen {
    can_message_t last;
    uint64_t count = 0;
    int64_t at = 0;
    int64_t period = 0;  // between the last two frames; 0 after the first
    std::array<int64_t, 8> changedAt{};
};

// (port, extended, identifier): the order of the lines.
using Key = std::tuple<uint8_t, bool, uint32_t>;

// Keyboard input without line buffering or echo while it lives; Ctrl-C still interrupts.
class RawInput {
  public:
    RawInput() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawInput() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;
    bool active() const { return active_; }

  private:
    termios saved_{};
    bool active_ = false;
};

// The screen in use: cleared, cursor hidden; cursor shown again and moved below at the end.
class Screen {
  public:
    Screen() { printRaw("\033[2J\033[?25l"); }
    ~Screen() { printRaw("\033[?25h\n"); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    static void printRaw(const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
};

struct ScreenSize {
    int rows = 24;
    int columns = 80;
};

ScreenSize screenSize() {
    ScreenSize size;
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return size;
    if (ws.ws_row > 2) size.rows = ws.ws_row;
    if (ws.ws_col > 0) size.columns = ws.ws_col;
    return size;
}

// `line` cut to `columns` characters on the screen, its escape sequences not counted, so that
// no line wraps and pushes the header out of a small terminal; a cut inside a highlight ends
// it.
std::string fitted(const std::string& line, int columns) {
    std::string out;
    int shown = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\033') {
            const std::size_t end = line.find_first_of("ABCDHJKm", i);
            out += line.substr(i, end == std::string::npos ? end : end - i + 1);
            if (end == std::string::npos) break;
            i = end;
            continue;
        }
        if (shown == columns) return out + "\033[0m";
        out += line[i];
        ++shown;
    }
    return out;
}

std::string idColumn(const can_message_t& m) {
    char text[16];
    std::snprintf(text, sizeof text, m.mode ? "%08X" : "     %03X",
                  static_cast<unsigned>(m.mode ? m.id & 0x1FFFFFFF : m.id & 0x7FF));
    return text;
}

std::string countAndPeriod(const Seen& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%8llu  %7.1f ms", static_cast<unsigned long long>(s.count),
                  static_cast<double>(s.period) / 1000.0);
    return text;
}

std::size_t shownBytes(const can_message_t& m) {
    return m.rtr ? 0 : (m.dlc > 8 ? 8 : m.dlc);
}

// With DBC files, each line ends with its message's latest signal values.
std::string screenText(const std::map<Key, Seen>& seen, int64_t now, ScreenSize size,
                       const std::string& title, const DbcFiles& signals) {
    dbc::Decoded decoded;
    std::string out = "\033[H" + fitted("\033[1m" + title + "\033[0m", size.columns) + "\033[K\n";
    out += fitted("iface  identifier     count   period    [dlc] data", size.columns) + "\033[K\n";
    int row = 2;
    for (const auto& entry : seen) {
        if (++row >= size.rows) break;
        std::string line;
        const Seen& s = entry.second;
        char dlc[8];
        std::snprintf(dlc, sizeof dlc, "[%u]", s.last.dlc);
        line += interfaceName(s.last.port) + "  " + idColumn(s.last) + "  " + countAndPeriod(s) +
                "   " + dlc;
        if (s.last.rtr) line += "  remote request";
        for (std::size_t i = 0; i < shownBytes(s.last); ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, "%02X", s.last.data[i]);
            const bool lit = s.changedAt[i] > 0 && now - s.changedAt[i] < kHighlightMicros;
            line += i == 0 ? "  " : " ";
            line += lit ? std::string("\033[1;7m") + byte + "\033[0m" : std::string(byte);
        }
        if (signals.decode(s.last, decoded)) line += "  " + signalsText(decoded);
        out += fitted(line, size.columns) + "\033[K\n";
    }
    return out + "\033[J";
}

std::string plainLine(const Seen& s, bool first) {
    std::string line = candumpLine(s.last, true) + "  count " + std::to_string(s.count) +
                       "  period " + std::to_string(s.period / 1000) + " ms";
    if (first) return line + "  new";
    std::string changed;
    for (std::size_t i = 0; i < shownBytes(s.last); ++i) {
        if (s.changedAt[i] == s.at) changed += (changed.empty() ? "" : ",") + std::to_string(i);
    }
    return line + "  changed " + changed;
}

struct SniffOptions {
    ConnectionOptions link;
    int channel = -1;
    std::vector<std::string> dbc;
    std::vector<std::string> filters;
};

int runSniff(const SniffOptions& o) {
    const CanFilters filters = CanFilters::parse(o.filters);
    const DbcFiles signals(o.dbc);
    dbc::Decoded decoded;
    Connection connection(o.link);
    MivoSDK& sdk = connection.sdk();
    enterRawCanMode(sdk, o.channel);
    ArrivalWake arrivals(sdk);
    const bool live = ::isatty(STDOUT_FILENO) && !o.link.json;
    const std::string title = "mivo can sniff  " +
                              (o.channel >= 0 ? interfaceName(static_cast<uint8_t>(o.channel))
                                              : std::string("can0 can1")) +
                              "  (q quits)";
    InterruptFlag interrupted(arrivals.fd());  // first: the terminal is put back on Ctrl-C
    RawInput input;
    std::unique_ptr<Screen> screen;
    if (live) screen = std::make_unique<Screen>();

    std::map<Key, Seen> seen;
    int64_t drawnAt = 0;
    bool dirty = live;
    while (!interrupted.raised()) {
        const int64_t now = wallMicros();
        if (live && dirty && now - drawnAt >= kRedrawMicros) {
            Screen::printRaw(screenText(seen, now, screenSize(), title, signals));
            drawnAt = now;
            dirty = false;
            // Lit bytes fade: one more screen once they have.
            for (const auto& entry : seen) {
                for (int64_t at : entry.second.changedAt)
                    dirty = dirty || (at > 0 && now - at < kHighlightMicros);
            }
        }
        // Before the wait: a loss before the wake was registered rang nothing.
        connection.checkPort();
        pollfd fds[2] = {{arrivals.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const nfds_t count = input.active() ? 2 : 1;
        // Wakes on a frame, a key, a lost port or Ctrl-C; the timeout only brings a redraw
        // that is due.
        int timeout = -1;
        if (dirty) {
            timeout = static_cast<int>((kRedrawMicros - (now - drawnAt)) / 1000) + 1;
            if (timeout < 1) timeout = 1;
        }
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
        if (count > 1 && (fds[1].revents & POLLIN)) {
            char key = 0;
            if (::read(STDIN_FILENO, &key, 1) == 1 && (key == 'q' || key == 'Q')) break;
        }
        if (count > 1 && (fds[1].revents & (POLLHUP | POLLERR))) break;
        if (!(fds[0].revents & POLLIN)) continue;
        arrivals.clear();
        can_message_t m;
        int64_t at = 0;
        while (sdk.KV_VC_CAN_Read(m, at)) {
            if ((o.channel >= 0 && m.port != o.channel) || !filters.passes(m)) continue;
            const Key key{m.port, m.mode != 0, m.id};
            auto it = seen.find(key);
            const bool first = it == seen.end();
            if (first) it = seen.emplace(key, Seen{}).first;
            Seen& s = it->second;
            bool changed = first;
            for (std::size_t i = 0; !first && i < 8; ++i) {
                if (i < shownBytes(m) && (i >= shownBytes(s.last) || m.data[i] != s.last.data[i])) {
                    s.changedAt[i] = at;
                    changed = true;
                }
            }
            changed = changed || m.dlc != s.last.dlc || m.rtr != s.last.rtr;
            s.period = first ? 0 : at - s.at;
            s.at = at;
            s.last = m;
            ++s.count;
            dirty = dirty || live;
            if (live || !changed) continue;
            if (o.link.json) {
                JsonLine record;
                record.addSeconds("timestamp", at);
                addCanFrame(record, m)
                    .add("count", static_cast<int64_t>(s.count))
                    .add("period", static_cast<double>(s.period) / 1e6);
                signals.decode(m, decoded);
                if (!signals.empty()) addSignals(record, decoded);
                printLine(record.str());
            } else {
                const bool known = signals.decode(m, decoded);
                printLine(plainLine(s, first) + (known ? "  " + signalsText(decoded) : ""));
            }
        }
    }
    return 0;
}

}  // namespace

void addCanSniff(CLI::App* can, Action& action) {
    auto* cmd = can->add_subcommand(
        "sniff", "live view of the CAN traffic, one line per identifier (like cansniffer)");
    cmd->footer(
        "On a terminal: count, period and last data per identifier, the bytes that changed in\n"
        "the last second highlighted; q quits. Otherwise (or with --json) one line each time an\n"
        "identifier's data changes; Ctrl-C ends it. --json adds \"count\" and \"period\" (s) to\n"
        "the frame's fields.\n"
        "Examples:\n  mivo can sniff --simulate\n  mivo can sniff --port /dev/ttyUSB0 -c 1 | head");
    auto o = std::make_shared<SniffOptions>();
    addConnectionOptions(cmd, o->link);
    addChannelOption(cmd, o->channel, "only this CAN port (default: both)");
    addDbcOption(cmd, o->dbc);
    addFilterOption(cmd, o->filters);
    cmd->callback([&action, o] { action = [o] { return runSniff(*o); }; });
}

}  // namespace mivo::cli
