// obd2_query: asks a car's engine controller for a few live values over OBD-II.
//
//   obd2_query PORT [BAUD] [--count N]
//
// PORT is the box's serial port; without BAUD the program searches for the rate the box talks
// at. The program asks for engine speed, vehicle speed, coolant temperature, intake air
// temperature, fuel level and module voltage, N rounds (default 2), and prints each answer with
// its unit ("no answer" for a value the car does not report). It exits with 0 when at least
// one answer came, or with 1 and a one-line reason.
//
// Build against the installed library:
//   c++ -std=c++17 obd2_query.cpp $(pkg-config --cflags --libs KorvelMivoSDK)
#include <KorvelMivoSDK/MivoSDK.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace KorvelMivoSDK;

namespace {

constexpr uint8_t kPort = 0;             // the box's CAN port on the OBD-II connector
constexpr uint32_t kFunctional = 0x7DF;  // 11-bit "to every emission-related controller"
constexpr uint8_t kCurrentData = 1;      // OBD-II service 01: show current data

struct Query {
    uint8_t pid;
    const char* name;
    const char* unit;
    float offset;  // added to the library's value (see coolant temperature)
};

// The library converts the common PIDs into engineering units (realdata). Coolant temperature
// (0x05) is handed over raw, so its -40 offset is applied here; vehicle speed (0x0D) is
// already km/h as sent.
constexpr Query kQueries[] = {
    {0x0C, "engine speed", "rpm", 0.0f},           {0x0D, "vehicle speed", "km/h", 0.0f},
    {0x05, "coolant temperature", "degC", -40.0f}, {0x0F, "intake air temperature", "degC", 0.0f},
    {0x2F, "fuel tank level", "%", 0.0f},          {0x42, "control module voltage", "V", 0.0f},
};

int fail(const char* reason) {
    std::fprintf(stderr, "obd2_query: %s\n", reason);
    return 1;
}

// Waits up to `timeout` for the answer to service 1, `pid`. Answers are not paired with
// requests by the library: a late answer to an earlier request may come first, so anything
// else that arrives is skipped.
bool awaitAnswer(MivoSDK& sdk, uint8_t pid, std::chrono::milliseconds timeout,
                 OBD2_message_t& answer) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!sdk.KV_VC_OBD2_Read(answer)) {  // never waits: poll with a short sleep
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (answer.service == kCurrentData && answer.pid == pid) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [BAUD] [--count N]\n", argv[0]);
        return 2;
    }
    const std::string port = argv[1];
    int baud = 0;  // 0: search for it
    int rounds = 2;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            baud = std::atoi(argv[i]);
        }
    }
    if (rounds <= 0) return fail("--count needs a positive number");

    MivoSDK sdk;
    sdk.KV_VC_Init();
    if (baud > 0) {
        if (!sdk.KV_VC_OpenPort(port, baud)) return fail("cannot open the port");
    } else {
        baud = sdk.KV_VC_OpenPort(port);  // tries each rate the box can use, about 1 s each
        if (baud < 0) return fail("no box answers on this port");
    }

    // OBD-II mode: the box hands over the controllers' answers split into service, PID and
    // value bytes. Cars talk OBD-II on CAN at 500 kbit/s.
    if (!sdk.KV_VC_ModeActive(kPort, ACT_MOD_OBDII)) return fail("the box refused OBD-II mode");
    can_config_t config;
    config.port = kPort;
    config.speed = CAN_SPEED_500K;
    if (!sdk.KV_VC_CAN_Config(config)) return fail("the box refused the CAN settings");

    int answered = 0;
    for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d\n", round);
        for (const Query& q : kQueries) {
            // A request is just service and PID; the library builds the CAN frame. mode 0
            // means an 11-bit identifier, so the request goes to 0x7DF.
            OBD2_message_t request;
            request.port = kPort;
            request.mode = 0;
            request.service = kCurrentData;
            request.pid = q.pid;
            if (!sdk.KV_VC_OBD2_Write(kFunctional, request)) return fail("cannot send a request");

            // Controllers answer within 50 ms by the OBD-II rules; allow some slack.
            OBD2_message_t answer;
            if (awaitAnswer(sdk, q.pid, std::chrono::milliseconds(500), answer)) {
                std::printf("  %-24s %10.2f %-4s  (from 0x%03X)\n", q.name,
                            static_cast<double>(answer.realdata + q.offset), q.unit,
                            static_cast<unsigned>(answer.id));
                ++answered;
            } else {
                std::printf("  %-24s no answer\n", q.name);
            }
        }
    }
    sdk.KV_VC_ClosePort();

    if (answered == 0) return fail("the car answered no request");
    return 0;
}
