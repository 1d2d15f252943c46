// sensor_stream: prints the samples of the box's accelerometer and gyroscope.
//
//   sensor_stream PORT [BAUD] [--count N]
//
// PORT is the box's serial port; without BAUD the program searches for the rate the box talks
// at. The program asks both sensors for data, prints N samples (default 20) as the box sends
// them, and exits with 0 once N samples, among them both kinds, have come, or with 1 and a
// one-line reason when something fails or they do not come within 10 seconds.
//
// The library hands over each sample's bytes as the box sent them; what they mean (axes, byte
// order, scale) is up to the box's firmware, so they are printed in hex.
//
// Build against the installed library:
//   c++ -std=c++17 sensor_stream.cpp $(pkg-config --cflags --libs KorvelMivoSDK)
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

// The two kinds of sample, by the code of the box's answer frame (also in the record's cmd).
constexpr uint8_t kAccSample = 0x8A;
constexpr uint8_t kGyroSample = 0x91;

int fail(const char* reason) {
    std::fprintf(stderr, "sensor_stream: %s\n", reason);
    return 1;
}

// What the callback and main() share; the callback runs on the library's receive thread.
struct Stream {
    std::mutex mutex;
    std::condition_variable changed;
    int wanted = 0;
    int acc = 0;
    int gyro = 0;
    bool complete() const { return acc + gyro >= wanted && acc > 0 && gyro > 0; }
};

void printSample(const sensor_ctrl_format_t& s) {
    const char* kind = s.cmd == kAccSample    ? "accelerometer"
                       : s.cmd == kGyroSample ? "gyroscope"
                                              : "other";
    std::printf("0x%02X %-13s %02X |", unsigned{s.cmd}, kind, unsigned{s.dlc_cfg});
    const uint8_t ctrl[] = {s.ctrl1, s.ctrl2, s.ctrl3, s.ctrl4, s.ctrl5, s.ctrl6, s.ctrl7};
    for (uint8_t b : ctrl)
        std::printf(" %02X", unsigned{b});
    std::printf(" |");
    for (uint8_t b : s.reserve)
        std::printf(" %02X", unsigned{b});
    std::printf("\n");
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
    if (count < 2) return fail("--count needs a number of 2 or more (one of each kind)");

    // Outlives the SDK object, whose destruction ends the receive thread that calls us.
    Stream stream;
    stream.wanted = count;

    MivoSDK sdk;
    sdk.KV_VC_Init();
    if (baud > 0) {
        if (!sdk.KV_VC_OpenPort(port, baud)) return fail("cannot open the port");
    } else {
        baud = sdk.KV_VC_OpenPort(port);  // tries each rate the box can use, about 1 s each
        if (baud < 0) return fail("no box answers on this port");
    }

    // After the open, never before: an open drops every registered callback. The callback is
    // called on the receive thread once per sample; `type` is the sample's frame code. It only
    // takes samples out of the queue (KV_VC_Sensor_Read never waits) and must not call any
    // operation that waits for an answer, which could only be decoded on this same thread.
    mivoSDK_SensorEvent onSample = [&sdk, &stream](int /*type*/, int /*queued*/) {
        std::lock_guard<std::mutex> lock(stream.mutex);
        sensor_ctrl_format_t s;
        while (!stream.complete() && sdk.KV_VC_Sensor_Read(s)) {
            printSample(s);
            if (s.cmd == kAccSample) ++stream.acc;
            if (s.cmd == kGyroSample) ++stream.gyro;
        }
        stream.changed.notify_one();
        return 0;
    };
    sdk.pSensorE->add_SensorEvent(onSample);

    // The data requests wait for nothing, so they are safe to repeat. A box may answer each
    // with one sample or with a stream for a while; asking again every half second keeps the
    // samples coming either way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool complete = false;
    while (!complete && std::chrono::steady_clock::now() < deadline) {
        if (!sdk.KV_VC_GetACCData() || !sdk.KV_VC_GetGyroData())
            return fail("cannot send the data requests");
        std::unique_lock<std::mutex> lock(stream.mutex);
        complete = stream.changed.wait_for(lock, std::chrono::milliseconds(500),
                                           [&stream] { return stream.complete(); });
    }

    sdk.pSensorE->remove_SensorEvent(onSample);
    sdk.KV_VC_ClosePort();

    std::lock_guard<std::mutex> lock(stream.mutex);
    if (!stream.complete()) {
        std::fprintf(stderr,
                     "sensor_stream: %d accelerometer and %d gyroscope samples within 10 s\n",
                     stream.acc, stream.gyro);
        return 1;
    }
    std::printf("%d accelerometer and %d gyroscope samples\n", stream.acc, stream.gyro);
    return 0;
}
