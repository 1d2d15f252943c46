// can_dump: prints the raw CAN traffic of both CAN ports, one candump-style line per frame.
//
//   can_dump PORT [BAUD] [--count N]
//
// PORT is the box's serial port (e.g. /dev/ttyUSB0). Without BAUD the program searches for the
// rate the box talks at; with it the port is opened at that rate directly. The program stops
// after N frames (default 20) and exits with 0, or with 1 and a one-line reason when something
// fails or fewer than N frames arrive within 10 seconds.
//
// It shows the callback way of receiving: the library calls us when a frame has been queued,
// and we take the frames out of the queue with KV_VC_CAN_Read.
//
// Build against the installed library:
//   c++ -std=c++17 can_dump.cpp $(pkg-config --cflags --libs KorvelMivoSDK)
#include <KorvelMivoSDK/MivoSDK.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

using namespace KorvelMivoSDK;

namespace {

int fail(const char* reason) {
    std::fprintf(stderr, "can_dump: %s\n", reason);
    return 1;
}

// What the callback and main() share. The callback runs on the library's receive thread, so
// every access goes through the mutex.
struct Dump {
    std::mutex mutex;
    std::condition_variable done;
    int wanted = 0;
    int printed = 0;
};

// One line per frame, as candump prints it: interface, identifier (3 hex digits for an 11-bit
// identifier, 8 for a 29-bit one; once a 29-bit one has been shown, the 3 digits are indented
// to line up with the 8), length in brackets, data bytes.
void printFrame(const can_message_t& m) {
    static bool seenExtended = false;  // only the receive thread prints
    seenExtended = seenExtended || m.mode != 0;
    char line[96];
    int n = std::snprintf(line, sizeof line, "  can%u  %*s%0*X   [%u]", unsigned{m.port},
                          m.mode || !seenExtended ? 0 : 5, "", m.mode ? 8 : 3,
                          static_cast<unsigned>(m.id), unsigned{m.dlc});
    if (m.rtr) {
        std::snprintf(line + n, sizeof line - n, "  remote request");
    } else {
        for (int i = 0; i < m.dlc && i < 8; ++i)
            n += std::snprintf(line + n, sizeof line - n, i == 0 ? "  %02X" : " %02X", m.data[i]);
    }
    std::printf("%s\n", line);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [BAUD] [--count N]\n", argv[0]);
        return 2;
    }
    const std::string port = argv[1];
    int baud = 0;  // 0: search for it
    int count = 20;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else {
            baud = std::atoi(argv[i]);
        }
    }
    if (count <= 0) return fail("--count needs a positive number");

    // Declared before the SDK object so that it outlives it: the callback below refers to it,
    // and the SDK object's destruction is what stops the receive thread for good.
    Dump dump;
    dump.wanted = count;

    MivoSDK sdk;
    sdk.KV_VC_Init();  // must come first; it also sets the default queue sizes

    if (baud > 0) {
        if (!sdk.KV_VC_OpenPort(port, baud)) return fail("cannot open the port");
    } else {
        // The searching open tries the rates the box can use, one after the other, and keeps
        // the first at which the box answers (each try costs a pause of about a second).
        sdk.onBaudSearch([](int rate) { std::printf("trying %d baud\n", rate); });
        baud = sdk.KV_VC_OpenPort(port);
        if (baud < 0) return fail("no box answers on this port");
    }
    std::printf("box found at %d baud\n", baud);

    // Register the callback only now: every open starts with empty callback lists, so a
    // callback added before the open would be silently dropped.
    //
    // Threading rule: the callback runs on the library's receive thread, and while it runs no
    // further bytes are decoded. It may take frames out of the queue (KV_VC_CAN_Read never
    // waits), but it must never call an operation that waits for an answer from the box (for
    // instance KV_VC_CAN_Config): that answer could only be decoded by this very thread, so the
    // call would fail after its full two-second wait.
    mivoSDK_CanEvent onCan = [&sdk, &dump](MIVOSDK_CAN_EVENT_E type, int /*queued*/) {
        if (type != SDK_EVENT_RAWCAN) return 0;  // the same event also announces J1939, OBD-II
        std::lock_guard<std::mutex> lock(dump.mutex);
        can_message_t frame;
        while (dump.printed < dump.wanted && sdk.KV_VC_CAN_Read(frame)) {
            printFrame(frame);
            if (++dump.printed == dump.wanted) dump.done.notify_one();
        }
        return 0;
    };
    sdk.pCanE->add_CanEvent(onCan);

    // The box forwards raw CAN frames only on ports in raw CAN mode; the mode is set per port.
    for (uint8_t p = 0; p < 2; ++p) {
        if (!sdk.KV_VC_ModeActive(p, ACT_MOD_RAW_CAN)) return fail("the box refused raw CAN mode");
    }
    // Both ports at 500 kbit/s, taking part in the bus (not silent). Use the bit rate of the
    // vehicle's bus; a wrong one gives no frames and error reports instead.
    for (uint8_t p = 0; p < 2; ++p) {
        can_config_t config;
        config.port = p;
        config.speed = CAN_SPEED_500K;
        config.canSilent = CAN_SILENT_OFF;
        if (!sdk.KV_VC_CAN_Config(config)) return fail("the box refused the CAN settings");
    }

    // main() only waits; the frames are printed by the callback as they come.
    int printed = 0;
    {
        std::unique_lock<std::mutex> lock(dump.mutex);
        dump.done.wait_for(lock, std::chrono::seconds(10),
                           [&dump] { return dump.printed >= dump.wanted; });
        printed = dump.printed;
    }

    // Stop the callback before closing, then close the port.
    sdk.pCanE->remove_CanEvent(onCan);
    sdk.KV_VC_ClosePort();

    if (printed < count) {
        std::fprintf(stderr, "can_dump: only %d of %d frames within 10 s\n", printed, count);
        return 1;
    }
    std::printf("%d frames\n", printed);
    return 0;
}
