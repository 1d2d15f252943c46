#include "Connection.h"

#include <unistd.h>

#include <cstdio>

namespace mivo::cli {

void addConnectionOptions(CLI::App* command, ConnectionOptions& options) {
    auto* port = command->add_option("--port,-p", options.port, "serial port of the box");
    command->add_option("--baud,-b", options.baud,
                        "baud rate; without it the rates the box supports are tried in turn");
    auto* sim = command->add_flag("--simulate", options.simulate,
                                  "talk to a simulated box started in-process");
    command->add_option("--sim-baud", options.simBaud,
                        "baud rate at which the simulated box answers (default 921600)");
    port->excludes(sim);
    sim->excludes(port);
}

Connection::Connection(const ConnectionOptions& options) {
    if (options.simulate) {
        sim::Options simOptions;
        simOptions.baudRate = options.simBaud;
        sim_ = std::make_unique<sim::SimBox>(simOptions);
        if (!sim_->start()) throw Failure("cannot start the simulated box (no pseudo-terminal)");
        port_ = sim_->path();
    } else if (!options.port.empty()) {
        port_ = options.port;
    } else {
        throw Failure("no port given: use --port PATH (see 'mivo ports') or --simulate");
    }
    if (::access(port_.c_str(), F_OK) != 0) throw Failure("no such port: " + port_);
    if (::access(port_.c_str(), R_OK | W_OK) != 0) {
        throw Failure("no permission to open " + port_ +
                      " (add your user to the 'dialout' group and log in again)");
    }

    sdk_.KV_VC_Init();
    if (options.baud > 0) {
        if (!sdk_.KV_VC_OpenPort(port_, options.baud)) {
            throw Failure("cannot open " + port_ + " at " + std::to_string(options.baud) +
                          " baud (in use by another program?)");
        }
        baud_ = options.baud;
        return;
    }
    sdk_.onBaudSearch([](int rate) {
        std::fprintf(stderr, "mivo: trying %d baud...\n", rate);
        std::fflush(stderr);
    });
    baud_ = sdk_.KV_VC_OpenPort(port_);
    sdk_.onBaudSearch(nullptr);
    if (baud_ < 0) {
        throw Failure("no answer from a box on " + port_ + " at any supported baud rate");
    }
}

Connection::~Connection() {
    sdk_.KV_VC_ClosePort();
    if (sim_) sim_->stop();
}

}  // namespace mivo::cli
