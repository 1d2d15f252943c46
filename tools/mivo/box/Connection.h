// How the tool reaches a box: a real port (with or without a baud rate) or a simulated box
// started in-process; and the command-line rules every subcommand shares for the connection,
// for counts and for durations.
#pragma once

#include <KorvelMivoSDK/MivoSDK.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimBox.h"
#include "box/CliTypes.h"
#include "output/Output.h"

namespace mivo::cli {

struct ConnectionOptions {
    std::string port;
    int baud = 0;  // 0: search (only by leaving --baud out)
    bool simulate = false;
    int simBaud = 921600;
    bool simWired = false;  // the simulated box's CAN ports on one bus without a vehicle
    bool json = false;      // records as JSON lines
};

// --port, --baud, --simulate, --sim-baud, --sim-wired and --json. --baud and --sim-baud take
// only the rates a box talks at.
void addConnectionOptions(CLI::App* command, ConnectionOptions& options);
// --channel,-c: one of the box's CAN ports, 0 or 1.
CLI::Option* addChannelOption(CLI::App* command, int& channel, const std::string& help);
// --json alone, for commands that open no box.
void addJsonFlag(CLI::App* command, bool& json);

// The one rule for whole-number options: decimal digits (a leading minus where min < 0)
// from min to max. Refused values get "must be a whole number from MIN to MAX, not TEXT".
CLI::Validator wholeNumber(long long min, long long max);
// The largest --count any command takes.
constexpr long long kMaxCount = 1000000000;
// The longest --seconds any command takes: a year.
constexpr double kMaxSeconds = 365.0 * 24 * 3600;
// --count,-n: a whole number from 1 to kMaxCount; leaving it out is the only "no limit".
CLI::Option* addCountOption(CLI::App* command, int& count, const std::string& help);
// --seconds,-s: a decimal number of seconds above 0 and at most kMaxSeconds ("1.5", not
// "nan", "inf", "1e3" or "0"); leaving it out is the only "no limit". `names` for another
// option of seconds by the same rules.
CLI::Option* addSecondsOption(CLI::App* command, double& seconds, const std::string& help,
                              const std::string& names = "--seconds,-s");

// candump's habits on the dumps' screen: -t a|d|z|A, a time column; -L, log file lines on
// standard output instead.
struct ScreenOptions {
    std::string stamp;  // "", "a", "d", "z" or "A"
    bool logLines = false;
};
// -t and -L; call after addConnectionOptions (-L excludes --json).
void addScreenOptions(CLI::App* command, ScreenOptions& options);

// Puts CAN port `channel` (-1: both) into raw CAN mode; Failure when the box refuses.
void enterRawCanMode(KorvelMivoSDK::MivoSDK& sdk, int channel);

// A hex command-line value ("7DF", "0x18FEF1") of at most `max`; otherwise BadCommandLine
// naming `what` and saying what it takes, with `beyondMax` (e.g. "--ext for a 29-bit one")
// added for a number above `max`.
uint32_t hexOption(const std::string& text, const char* what, uint32_t max,
                   const char* beyondMax = nullptr);
// Data bytes in hex as a command line gives them: "DEADBEEF", "DE AD BE EF", "0xDEADBEEF",
// "0xDE 0xAD"; none for anything else (an odd digit, a stray character).
std::optional<std::vector<uint8_t>> hexDataOption(const std::string& text);

class Connection {
  public:
    // Initialises the SDK, starts the simulated box if asked, and opens the port; throws
    // Failure with a readable reason when that fails, BadCommandLine when no port was named.
    explicit Connection(const ConnectionOptions& options);
    ~Connection();

    KorvelMivoSDK::MivoSDK& sdk() { return sdk_; }
    sim::SimBox* simulator() { return sim_.get(); }
    const std::string& portName() const { return port_; }
    int baud() const { return baud_; }
    // --json: records go out as JSON lines.
    bool json() const { return json_; }
    // Whether the port went away under the open link (the box unplugged, the terminal's
    // other end closed); nothing more can be read or written then.
    bool lost();
    // Failure("lost the port ...") when lost().
    void checkPort();

  private:
    std::unique_ptr<sim::SimBox> sim_;
    KorvelMivoSDK::MivoSDK sdk_;
    std::string port_;
    int baud_ = 0;
    bool json_ = false;
};

}  // namespace mivo::cli
