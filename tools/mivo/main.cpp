// mivo: command-line tool for the Mivo vehicle interface box.
#include <cstdio>

#include "Commands.h"
#include "Connection.h"

int main(int argc, char** argv) {
    CLI::App app{"mivo - talk to a Mivo vehicle interface box (or a simulated one)"};
    app.require_subcommand(1);
    app.footer("Try: mivo info --simulate");
    mivo::cli::Action action;
    mivo::cli::addPortsCommand(app, action);
    mivo::cli::addInfoCommand(app, action);
    mivo::cli::addCanCommands(app, action);
    mivo::cli::addJ1939Commands(app, action);
    mivo::cli::addObd2Commands(app, action);
    mivo::cli::addSensorCommands(app, action);
    mivo::cli::addSettingsCommands(app, action);
    mivo::cli::addAdrCommands(app, action);
    mivo::cli::addJ1708Commands(app, action);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    try {
        return action ? action() : 0;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "mivo: %s\n", e.what());
        return 1;
    }
}
