// mivo sensors: the accelerometer and gyroscope data stream.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "CanLog.h"
#include "Commands.h"
#include "Connection.h"
#include "Fields.h"
#include "Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

struct SensorOptions {
    ConnectionOptions link;
    bool acc = false;
    bool gyro = false;
    int count = 0;
    double seconds = 0;
    int intervalMs = 1000;
};

// Text: "acc  8A 10 00 ..."; JSON: {"timestamp","sensor","code","data"}, data the 16 bytes and
// sensor null for an unknown code.
void printSample(bool json, const sensor_ctrl_format_t& s) {
    if (json) {
        JsonLine record;
        printLine(addSensorSample(record.addSeconds("timestamp", wallMicros()), s).str());
        return;
    }
    const char* kind = sensorKind(s.cmd);
    char text[8];
    std::snprintf(text, sizeof text, "%-4.4s %02X", kind ? kind : "?", s.cmd);
    std::string line = text;
    for (uint8_t b : sensorBytes(s)) {
        std::snprintf(text, sizeof text, " %02X", b);
        line += text;
    }
    printLine(line);
}

int run(const SensorOptions& o) {
    // Neither flag: both sensors.
    const bool acc = o.acc || !o.gyro;
    const bool gyro = o.gyro || !o.acc;
    Connection link(o.link);
    MivoSDK& sdk = link.sdk();
    InterruptFlag interrupted;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6));
    // Asking again now and then keeps a streaming box going and polls one that answers once.
    const auto every = std::chrono::milliseconds(std::max(10, o.intervalMs));
    auto nextRequest = start;
    int shown = 0;
    while (!interrupted.raised() && (o.count <= 0 || shown < o.count) &&
           (o.seconds <= 0 || std::chrono::steady_clock::now() < until)) {
        if (std::chrono::steady_clock::now() >= nextRequest) {
            if ((acc && !sdk.KV_VC_GetACCData()) || (gyro && !sdk.KV_VC_GetGyroData())) {
                throw Failure("cannot send the data request to the box");
            }
            nextRequest += every;
        }
        sensor_ctrl_format_t s;
        if (!sdk.KV_VC_Sensor_Read(s)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        printSample(o.link.json, s);
        ++shown;
    }
    return 0;
}

}  // namespace

void addSensorCommands(CLI::App& app, Action& action) {
    auto o = std::make_shared<SensorOptions>();
    auto* cmd = app.add_subcommand("sensors", "show the accelerometer and gyroscope data");
    cmd->footer(
        "Prints one line per sample: kind, answer code, then the 16 data bytes as the box sent\n"
        "them. Runs until Ctrl-C, --count or --seconds. --json: {\"timestamp\",\"sensor\":\"acc\"\n"
        "or \"gyro\",\"code\",\"data\"} with the 16 bytes as hex.\n"
        "Examples:\n  mivo sensors --simulate --acc --count 10\n"
        "  mivo sensors --port /dev/ttyUSB0 --seconds 5");
    addConnectionOptions(cmd, o->link);
    cmd->add_flag("--acc", o->acc, "accelerometer only");
    cmd->add_flag("--gyro", o->gyro, "gyroscope only");
    cmd->add_option("--count,-n", o->count, "stop after this many samples")
        ->check(CLI::NonNegativeNumber);
    cmd->add_option("--seconds,-t", o->seconds, "stop after this many seconds")
        ->check(CLI::NonNegativeNumber);
    cmd->add_option("--interval", o->intervalMs,
                    "milliseconds between data requests (default 1000)")
        ->check(CLI::PositiveNumber);
    cmd->callback([&action, o] { action = [o] { return run(*o); }; });
}

}  // namespace mivo::cli
