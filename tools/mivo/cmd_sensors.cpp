// mivo sensors: the accelerometer and gyroscope data stream.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "CanLog.h"
#include "Commands.h"
#include "Connection.h"
#include "Fields.h"
#include "Output.h"
#include "Stream.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

// CLI11 writes the parsed values straight into these fields, so the defaults here are what run()
// sees when an option is left out.
struct SensorOptions {
    ConnectionOptions link;
    bool acc = false;
    bool gyro = false;
    StreamLimits limits;
    int intervalMs = 1000;
};

// Text: "acc  8A 10 00 ..."; JSON: {"timestamp","sensor","code","data"}, data the 16 bytes and
// sensor null for an unknown code.
void printSample(bool json, int64_t micros, const sensor_ctrl_format_t& s) {
    if (json) {
        JsonLine record;
        printLine(addSensorSample(record.addSeconds("timestamp", micros), s).str());
        return;
    }
    const char* kind = sensorKind(s.cmd);
    // Exactly enough room: four characters of kind, a space, two hex digits and the terminating
    // zero make 8. "%-4.4s" pads "acc" and would cut a longer name, which keeps the columns
    // aligned.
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
    // Each flag switches off the other sensor only when it stands alone. With --acc only, acc is
    // true and gyro is false || !true, so false; with both flags both are true, the same as with
    // none.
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
    // Due at once, so the first pass sends a request before it tries to read.
    auto nextRequest = Stream::Clock::now();
    while (stream.running()) {
        if (Stream::Clock::now() >= nextRequest) {
            if ((acc && !sdk.KV_VC_GetACCData()) || (gyro && !sdk.KV_VC_GetGyroData())) {
                throw Failure("cannot send the data request to the box");
            }
            // Advances from the planned time, not from now, so delays do not add up. After a
            // stall, one overdue request goes out per pass: with 1000 ms steps, a request due at
            // 1000 and handled at 2500 is followed by the one due at 2000, then the next waits for
            // 3000.
            nextRequest += every;
        }
        sensor_ctrl_format_t s;
        int64_t micros = 0;
        if (!sdk.KV_VC_Sensor_Read(s, micros)) {
            stream.await(nextRequest);
            continue;
        }
        printSample(o.link.json, micros, s);
        // Reached only after a printed sample; an empty read goes back to the top before this.
        stream.shown();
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
    addStreamLimits(cmd, o->limits, "samples");
    cmd->add_option("--interval", o->intervalMs,
                    "milliseconds between data requests, 10 to 3600000 (default 1000)")
        ->check(wholeNumber(10, 3600000));
    // Parsing only stores the action, which runs later. The lambdas hold the shared pointer by
    // value, so the options outlive this function, while action is held by reference and must
    // still exist when the command line is parsed.
    cmd->callback([&action, o] { action = [o] { return run(*o); }; });
}

}  // namespace mivo::cli
