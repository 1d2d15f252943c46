// mivo-simbox: a simulated box on a pseudo-terminal, for trying applications without hardware.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SimBox.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}

int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--baud N] [--ack-status N] [--can-period MS] [--j1939-period MS]\n"
                 "Creates a pseudo-terminal that answers like a Mivo box and prints its path.\n"
                 "--can-period: raw CAN traffic round every MS (0: none); --j1939-period: EEC1\n"
                 "every MS, CCVS every 2*MS (0: none).\n"
                 "[--sensor-rate HZ] [--adr-period MS] [--j1708-period MS]: sensor samples per\n"
                 "second, dead-reckoning state reports, J1708 traffic (0: none).\n"
                 "Example: %s --baud 230400   then: mivo info --port /dev/pts/N\n",
                 argv0, argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    mivo::sim::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--baud" && hasValue) {
            options.baudRate = std::atoi(argv[++i]);
        } else if (arg == "--ack-status" && hasValue) {
            options.ackStatus = static_cast<uint8_t>(std::atoi(argv[++i]));
        } else if (arg == "--can-period" && hasValue) {
            options.canPeriodMs = std::atoi(argv[++i]);
        } else if (arg == "--j1939-period" && hasValue) {
            options.j1939EnginePeriodMs = std::atoi(argv[++i]);
            options.j1939SpeedPeriodMs = 2 * options.j1939EnginePeriodMs;
        } else if (arg == "--sensor-rate" && hasValue) {
            options.sensorRateHz = std::atoi(argv[++i]);
        } else if (arg == "--adr-period" && hasValue) {
            options.adrReportMs = std::atoi(argv[++i]);
        } else if (arg == "--j1708-period" && hasValue) {
            options.j1708PeriodMs = std::atoi(argv[++i]);
        } else if (arg == "-h" || arg == "--help") {
            usage(argv[0]);
            return 0;
        } else {
            return usage(argv[0]);
        }
    }
    if (options.baudRate <= 0) return usage(argv[0]);

    mivo::sim::SimBox box(options);
    if (!box.start()) {
        std::fprintf(stderr, "mivo-simbox: cannot create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    std::printf("%s\n", box.path().c_str());
    std::fflush(stdout);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    while (!g_stop)
        ::pause();
    box.stop();
    return 0;
}
