// How the tool reaches a box: a real port (with or without a baud rate) or a simulated box
// started in-process.
#pragma once

#include <KorvelMivoSDK/MivoSDK.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "SimBox.h"

namespace mivo::cli {

struct ConnectionOptions {
    std::string port;
    int baud = 0;  // 0: search
    bool simulate = false;
    int simBaud = 921600;
    bool json = false;  // records as JSON lines
};

// --port, --baud, --simulate, --sim-baud and --json.
void addConnectionOptions(CLI::App* command, ConnectionOptions& options);
// --json alone, for commands that open no box.
void addJsonFlag(CLI::App* command, bool& json);

// Thrown for failures the tool reports as one line on standard error.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A hex command-line value ("7DF", "0x18FEF1") of at most `max`; Failure naming `what`
// otherwise.
uint32_t hexOption(const std::string& text, const char* what, uint32_t max);

class Connection {
  public:
    // Initialises the SDK, starts the simulated box if asked, and opens the port; throws
    // Failure with a readable reason when that fails.
    explicit Connection(const ConnectionOptions& options);
    ~Connection();

    KorvelMivoSDK::MivoSDK& sdk() { return sdk_; }
    sim::SimBox* simulator() { return sim_.get(); }
    const std::string& portName() const { return port_; }
    int baud() const { return baud_; }

  private:
    std::unique_ptr<sim::SimBox> sim_;
    KorvelMivoSDK::MivoSDK sdk_;
    std::string port_;
    int baud_ = 0;
};

}  // namespace mivo::cli
