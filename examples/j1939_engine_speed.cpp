// j1939_engine_speed: reads the engine speed from the J1939 bus of a truck or bus.
//
//   j1939_engine_speed PORT [BAUD] [--count N]
//
// PORT is the box's serial port; without BAUD the program searches for the rate the box talks
// at. The program sets CAN port 0 up for J1939, asks the box to pass on only the engine
// controller's EEC1 message (PGN 0xF004), prints the engine speed of N messages (default 10)
// and exits with 0, or with 1 and a one-line reason when something fails or fewer than N
// messages arrive within 10 seconds.
//
// It shows the polling way of receiving: no callback, just reading the queue now and then.
//
// Build against the installed library:
//   c++ -std=c++17 j1939_engine_speed.cpp $(pkg-config --cflags --libs KorvelMivoSDK)
#include <KorvelMivoSDK/MivoSDK.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace KorvelMivoSDK;

namespace {

constexpr uint8_t kPort = 0;        // the box's CAN port wired to the J1939 bus
constexpr uint32_t kEec1 = 0xF004;  // Electronic Engine Controller 1
constexpr uint8_t kFilterAdd = 1;   // KV_VC_J1939Filter_Config: 3 resets, 2 removes, 1 adds
constexpr uint8_t kFilterReset = 3;

int fail(const char* reason) {
    std::fprintf(stderr, "j1939_engine_speed: %s\n", reason);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [BAUD] [--count N]\n", argv[0]);
        return 2;
    }
    const std::string port = argv[1];
    int baud = 0;  // 0: search for it
    int count = 10;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else {
            baud = std::atoi(argv[i]);
        }
    }
    if (count <= 0) return fail("--count needs a positive number");

    MivoSDK sdk;
    sdk.KV_VC_Init();
    if (baud > 0) {
        if (!sdk.KV_VC_OpenPort(port, baud)) return fail("cannot open the port");
    } else {
        baud = sdk.KV_VC_OpenPort(port);  // tries each rate the box can use, about 1 s each
        if (baud < 0) return fail("no box answers on this port");
    }

    // J1939 mode: the box now hands over received messages already split into priority, PGN,
    // source address and data, instead of raw CAN frames.
    if (!sdk.KV_VC_ModeActive(kPort, ACT_MOD_J1939)) return fail("the box refused J1939 mode");
    // The J1939 CAN settings (250 kbit/s, taking part in the bus).
    if (!sdk.KV_VC_J1939Port_Config(kPort)) return fail("the box refused the J1939 settings");

    // Filters are kept by the box. Clear whatever an earlier program left, then let through
    // only EEC1: the serial link then carries just the messages we want.
    if (!sdk.KV_VC_J1939Filter_Config(kFilterReset, kPort, 0))
        return fail("the box refused to reset its J1939 filters");
    if (!sdk.KV_VC_J1939Filter_Config(kFilterAdd, kPort, kEec1))
        return fail("the box refused the EEC1 filter");

    int shown = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown < count && std::chrono::steady_clock::now() < deadline) {
        J1939_message_t msg;
        if (!sdk.KV_VC_J1939_Read(msg)) {
            // Nothing queued yet: KV_VC_J1939_Read never waits, so poll with a short sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (msg.pgn != kEec1 || msg.dlc < 5) continue;  // in case the box passes on others

        // Engine speed (SPN 190): data bytes 3 and 4, least significant byte first, in steps
        // of 0.125 rpm. Raw values from 0xFB00 on mean "error" or "not available".
        const unsigned raw = msg.data[3] | static_cast<unsigned>(msg.data[4]) << 8;
        if (raw >= 0xFB00) {
            std::printf("port %u  source 0x%02X  engine speed not available\n", unsigned{msg.port},
                        unsigned{msg.sa});
        } else {
            std::printf("port %u  source 0x%02X  engine speed %8.3f rpm\n", unsigned{msg.port},
                        unsigned{msg.sa}, raw * 0.125);
        }
        ++shown;
    }

    // Leave the box passing every PGN again, as the next program will expect.
    sdk.KV_VC_J1939Filter_Config(kFilterReset, kPort, 0);
    sdk.KV_VC_ClosePort();

    if (shown < count) {
        std::fprintf(stderr, "j1939_engine_speed: only %d of %d EEC1 messages within 10 s\n", shown,
                     count);
        return 1;
    }
    return 0;
}
