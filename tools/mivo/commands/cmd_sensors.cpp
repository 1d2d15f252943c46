// mivo sensors: the accelerometer and gyroscope data stream.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "box/Connection.h"
#include "box/Stream.h"
#include "commands/Commands.h"
#include "log/CanLog.h"
#include "output/Fields.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

struct SensorOptions {
    ConnectionOptions link;
    bool acc = false;
    bool gyro = false;
    StreamLimits limits;
    int intervalMs = 1000;
};

// Text: "acc   x    -12  y      3  z   1002 mg  (sample 5)", the raw bytes for a code of
// another kind. JSON: {"timestamp","sensor","code","data","x","y","z","unit","sample"}, the 16
// bytes as the box sent them, and null for what a sample of an unknown kind lacks.
void printSample(bool json, int64_t micros, const sensor_ctrl_format_t& s) {
    if (json) {
        JsonLine record;
        addSensorSample(record.addSeconds("timestamp", micros), s);
        printLine(addSensorAxes(record, s).str());
        return;
    }
    char text[128];
    if (const auto a = sensorAxes(s)) {
        std::snprintf(text, sizeof text, "%-4s  x %7.*f  y %7.*f  z %7.*f %s  (sample %u)",
                      sensorKind(s.cmd), a->decimals, a->x, a->decimals, a->y, a->decimals, a->z,
                      a->unit, a->sample);
        printLine(text);
        return;
    }
    std::snprintf(text, sizeof text, "?    %02X", s.cmd);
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
    Stream stream(link, o.limits,
                  std::string(acc && gyro ? "accelerometer and gyroscope"
                              : acc       ? "accelerometer"
                                          : "gyroscope") +
                      " samples from the box");
    // Asking again now and then keeps a streaming box going and polls one that answers once.
    const auto every = std::chrono::milliseconds(o.intervalMs);
    auto nextRequest = Stream::Clock::now();
    while (stream.running()) {
        if (Stream::Clock::now() >= nextRequest) {
            if ((acc && !sdk.KV_VC_GetACCData()) || (gyro && !sdk.KV_VC_GetGyroData())) {
                throw Failure("cannot send the data request to the box");
            }
            nextRequest += every;
        }
        sensor_ctrl_format_t s;
        int64_t micros = 0;
        if (!sdk.KV_VC_Sensor_Read(s, micros)) {
            stream.await(nextRequest);
            continue;
        }
        printSample(o.link.json, micros, s);
        stream.shown();
    }
    return 0;
}

}  // namespace

void addSensorCommands(CLI::App& app, Action& action) {
    auto o = std::make_shared<SensorOptions>();
    auto* cmd = app.add_subcommand("sensors", "show the accelerometer and gyroscope data");
    cmd->footer(
        "Prints one line per sample: kind, the X, Y and Z axes as signed values with their\n"
        "unit (accelerometer in mg, gyroscope in degree/s, as the simulated box scales them)\n"
        "and the box's sample counter. Runs until Ctrl-C, --count or --seconds.\n"
        "--json: {\"timestamp\",\"sensor\":\"acc\" or "
        "\"gyro\",\"code\",\"data\",\"x\",\"y\",\"z\",\n"
        "\"unit\",\"sample\"} with the 16 bytes as the box sent them in \"data\" (hex).\n"
        "Examples:\n  mivo sensors --simulate --acc --count 10\n"
        "  mivo sensors --port /dev/ttyUSB0 --seconds 5");
    addConnectionOptions(cmd, o->link);
    cmd->add_flag("--acc", o->acc, "accelerometer only");
    cmd->add_flag("--gyro", o->gyro, "gyroscope only");
    addStreamLimits(cmd, o->limits, "samples");
    cmd->add_option("--interval", o->intervalMs,
                    "milliseconds between data requests, 10 to 3600000 (default 1000)")
        ->check(wholeNumber(10, 3600000));
    cmd->callback([&action, o] { action = [o] { return run(*o); }; });
}

}  // namespace mivo::cli
