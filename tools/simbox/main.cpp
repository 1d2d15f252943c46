// mivo-simbox: a simulated box on a pseudo-terminal, for trying applications without hardware.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "PseudoTerminal.h"
#include "SimBox.h"
#include "ecus/Ecus.h"

namespace {

// Turns the command line into box options, runs one simulated box with them, and steers it by
// signals until told to stop. main parses every argument before the box exists, so a bad one ends
// the program with nothing created. Values land in `options`, `ecuOptions` or a few local ints
// that are copied into `options` after the loop. Once the box has started, its path goes to
// standard output and the main thread sleeps. From then on, the signal handler and the main loop
// share just these three flags.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_errorPort0 = 0;
volatile sig_atomic_t g_errorPort1 = 0;
// SIGINT and SIGTERM both end in the last branch. A flag holds no count, so several SIGUSR1 before
// the loop looks give one error report.
void onSignal(int signal) {
    if (signal == SIGUSR1) {
        g_errorPort0 = 1;
    } else if (signal == SIGUSR2) {
        g_errorPort1 = 1;
    } else {
        g_stop = 1;
    }
}

// The CAN speed code of a bit rate; -1 for one the box lacks.
int speedCode(long bitsPerSecond) {
    // The position in this table is the code, so the order must stay: 1000000 gives 0, 250000
    // gives 3, 125000 gives 5.
    const long rates[] = {1000000, 800000, 500000, 250000, 200000, 125000};
    for (int code = 0; code < 6; ++code) {
        if (rates[code] == bitsPerSecond) return code;
    }
    return -1;
}

void usage(std::FILE* to, const char* argv0) {
    std::fprintf(to,
                 "usage: %s [--baud N] [--ack-status N] [--can-period MS] [--j1939-period MS]\n"
                 "          [--sensor-rate HZ] [--adr-period MS] [--j1708-period MS]\n"
                 "          [--fw-revision N]\n"
                 "Creates a pseudo-terminal that answers like a Mivo box and prints its path.\n"
                 "--baud: the line speed it answers at, 921600 (default), 115200, 230400, 460800\n"
                 "or 512000. --can-period: raw CAN traffic round every MS (0: none);\n"
                 "--j1939-period: EEC1 every MS, CCVS every 2*MS (0: none); --sensor-rate:\n"
                 "sensor samples per second; --adr-period: dead-reckoning state reports;\n"
                 "--j1708-period: J1708 traffic (0: none).\n"
                 "--fw-revision: the firmware revision it reports (1.N.2, default 4).\n"
                 "[--wired]: both CAN ports on one bus without a vehicle; a frame sent on one\n"
                 "port is received on the other (both ports must be set to the same rate).\n"
                 "Such a bus carries only what the host sends: its controllers (below) answer\n"
                 "and broadcast only with --ecus as well.\n"
                 "[--bus-rate BPS]: the vehicle's buses run at BPS only (1000000, 800000,\n"
                 "500000, 250000, 200000, 125000); by default at whatever rate a port is set to.\n"
                 "[--group NAME]: the terminal may be opened by the owner and group NAME (0660);\n"
                 "by default by its owner alone (0600).\n"
                 "SIGUSR1 / SIGUSR2: the box reports a CAN error (error warning) on port 0 / 1.\n"
                 "Example: %s --baud 230400   then: mivo info --port /dev/pts/N\n",
                 argv0, argv0);
    // Printed with fputs, not as a format, so a percent sign in the controllers' text needs no
    // escaping.
    std::fputs(mivo::sim::ecuUsage(), to);
}

// A bad command line: says what is wrong on standard error, with the usage; exit status 2.
int refuse(const char* argv0, const std::string& why) {
    std::fprintf(stderr, "mivo-simbox: %s\n", why.c_str());
    usage(stderr, argv0);
    return 2;
}

// A whole number from `min` to `max`, nothing else.
bool parseNumber(const char* text, long min, long max, int& out) {
    // strtol reports overflow through errno alone and leaves it untouched on success, hence the
    // reset before the call.
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // `end == text` catches text without digits, `*end` catches a tail as in "500x". The range is
    // checked while the value is still a long, so the cast below cannot cut it. On failure `out`
    // keeps its old value.
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    mivo::sim::Options options;
    mivo::sim::EcuOptions ecuOptions;
    int ackStatus = options.ackStatus;
    int j1939Period = options.j1939EnginePeriodMs;
    int fwRevision = options.fwRevision;
    struct Setting {
        const char* name;
        int* value;
        long min, max;
    };
    // Each row points at the variable it fills, so a repeated option overwrites the earlier value.
    // The limit of 255 keeps the later casts to uint8_t lossless.
    const Setting settings[] = {
        {"--baud", &options.baudRate, 1, 4000000},
        {"--ack-status", &ackStatus, 0, 255},
        {"--can-period", &options.canPeriodMs, 0, 3600000},
        {"--j1939-period", &j1939Period, 0, 3600000},
        {"--sensor-rate", &options.sensorRateHz, 0, 1000},
        {"--adr-period", &options.adrReportMs, 0, 3600000},
        {"--j1708-period", &options.j1708PeriodMs, 0, 3600000},
        {"--fw-revision", &fwRevision, 0, 255},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout, argv[0]);
            return 0;
        }
        if (arg == "--wired") {
            options.wired = true;
            continue;
        }
        if (arg == "--group") {
            if (i + 1 >= argc || !mivo::sim::groupOfName(argv[++i], options.ptyGroup)) {
                return refuse(argv[0], "--group: no such group" +
                                           (i < argc ? std::string(": ") + argv[i] : ""));
            }
            continue;
        }
        if (arg == "--bus-rate") {
            int rate = 0;
            // The order matters: parseNumber fills `rate` before speedCode looks it up. 300000
            // passes the range but has no code and is refused.
            if (i + 1 >= argc || !parseNumber(argv[++i], 1, 1000000, rate) || speedCode(rate) < 0) {
                return refuse(argv[0],
                              "--bus-rate: one of 1000000, 800000, 500000, 250000, "
                              "200000, 125000");
            }
            options.busSpeeds = {speedCode(rate), speedCode(rate)};
            continue;
        }
        std::string ecuError;
        // True means the argument was a controller option, even a faulty one; the error text tells
        // the two apart. False leaves it to the table.
        if (mivo::sim::parseEcuOption(argc, argv, i, ecuOptions, ecuError)) {
            if (!ecuError.empty()) return refuse(argv[0], ecuError);
            continue;
        }
        const Setting* setting = nullptr;
        for (const Setting& s : settings) {
            if (arg == s.name) setting = &s;
        }
        if (!setting) return refuse(argv[0], "unknown option " + arg);
        if (i + 1 >= argc) return refuse(argv[0], arg + " needs a value");
        if (!parseNumber(argv[++i], setting->min, setting->max, *setting->value)) {
            return refuse(argv[0], arg + ": not a whole number from " +
                                       std::to_string(setting->min) + " to " +
                                       std::to_string(setting->max) + ": " + argv[i]);
        }
    }
    // The table bounds --baud merely by range; the exact rates are checked here, after the loop,
    // so the default and the last --baud given pass the same test.
    if (std::find(std::begin(mivo::sim::kLineSpeeds), std::end(mivo::sim::kLineSpeeds),
                  options.baudRate) == std::end(mivo::sim::kLineSpeeds)) {
        std::string rates;
        for (const int rate : mivo::sim::kLineSpeeds)
            rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
        return refuse(argv[0], "--baud: " + std::to_string(options.baudRate) +
                                   " is not a baud rate of the box (" + rates + ")");
    }
    options.ackStatus = static_cast<uint8_t>(ackStatus);
    options.fwRevision = static_cast<uint8_t>(fwRevision);
    options.j1939EnginePeriodMs = j1939Period;
    // 100 gives 200, and 0 stays 0, which turns both messages off.
    options.j1939SpeedPeriodMs = 2 * j1939Period;

    // The handler only raises flags; they are looked at here, with the signals blocked between
    // the look and the wait so that none is missed. Blocked before the box's threads start, so
    // that they inherit the mask and every signal reaches this thread.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaction(signal, &sa, nullptr);
        sigaddset(&blocked, signal);
    }
    // `waiting` receives the mask from before the block; sigsuspend needs that one, since sleeping
    // with `blocked` would keep these signals out.
    sigprocmask(SIG_BLOCK, &blocked, &waiting);

    mivo::sim::setEcuDefaults(ecuOptions);
    mivo::sim::SimBox box(options);
    if (!box.start()) {
        std::fprintf(stderr, "mivo-simbox: cannot create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    std::printf("%s\n", box.path().c_str());
    // Into a pipe, stdout is fully buffered; without the flush a script waiting for the path would
    // get nothing while the box runs.
    std::fflush(stdout);
    // A signal handled before the block above has already set its flag, so the flags are looked at
    // before the first sleep.
    while (!g_stop) {
        if (g_errorPort0) {
            g_errorPort0 = 0;
            mivo::sim::sendCanError(box, 0);
        }
        if (g_errorPort1) {
            g_errorPort1 = 0;
            mivo::sim::sendCanError(box, 1);
        }
        // Swaps the mask and sleeps in one step. A SIGUSR2 arriving while port 0's error is being
        // sent stays pending, is delivered here at once, and the next round reports port 1.
        if (!g_stop) ::sigsuspend(&waiting);
    }
    box.stop();
    return 0;
}
