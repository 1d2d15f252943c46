// mivo: command-line tool for the Mivo vehicle interface box.
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Connection.h"
#include "Output.h"

namespace {

// The subcommand the user got to ("mivo can dump"), for the pointer to its help.
std::string chosenCommand(const CLI::App& app) {
    std::string path = app.get_name();
    const CLI::App* at = &app;
    while (true) {
        const auto chosen = at->get_subcommands();
        if (chosen.empty()) break;
        at = chosen.front();
        path += " " + at->get_name();
    }
    return path;
}

// The subcommand names `at` offers; none when it runs a command of its own.
bool hasSubcommands(const CLI::App& at) {
    return !const_cast<CLI::App&>(at).get_subcommands([](CLI::App*) { return true; }).empty();
}

// CLI11's message on one line: some span several.
std::string oneLine(std::string text) {
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) {
        text.replace(at, 1, at + 1 < text.size() ? "; " : "");
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mivo - talk to a Mivo vehicle interface box (or a simulated one)", "mivo"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "mivo " MIVO_VERSION);
    // --trace may stand anywhere on the command line: it is taken out before the parse, and
    // declared here for the help text.
    bool trace = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string(argv[i]) == "--trace") {
            trace = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    app.add_flag("--trace", trace, "show the libraries' trace lines (on standard error)");
    app.footer(
        "Exit status: 0 on success, 1 when the box or the port fails, 2 for a bad command line.\n"
        "Example: mivo info --simulate");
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
    mivo::cli::addWebCommand(app, action);
    mivo::cli::addBridgeCommands(app, action);
    mivo::cli::addSlcanCommand(app, action);
    mivo::cli::addDbcCommands(app, action);
    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::Success& e) {  // --help
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A word where a subcommand name belongs is a name the tool does not know.
        const CLI::App* at = &app;
        while (!at->get_subcommands().empty())
            at = at->get_subcommands().front();
        const std::vector<std::string> rest = at->remaining();
        if (hasSubcommands(*at) && !rest.empty() && !rest.front().empty() &&
            rest.front()[0] != '-') {
            mivo::cli::note("'" + rest.front() + "' is not a command of '" + chosenCommand(app) +
                            "' (see '" + chosenCommand(app) + " --help')");
            return 2;
        }
        mivo::cli::note(oneLine(e.what()) + " (see '" + chosenCommand(app) + " --help')");
        return 2;
    }
    // Standard output carries only the tool's own lines, so that --json output can be piped.
    KorvelMivoSDK::MivoSDK::KV_VC_SetTraceSink(trace ? KorvelMivoSDK::MIVO_TRACE_STDERR
                                                     : KorvelMivoSDK::MIVO_TRACE_NONE);
    try {
        const int status = action ? action() : 0;
        mivo::cli::finishOutput();
        return status;
    } catch (const mivo::cli::BadCommandLine& e) {
        std::fflush(stdout);
        mivo::cli::note(oneLine(e.what()) + " (see '" + chosenCommand(app) + " --help')");
        return 2;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        mivo::cli::note(oneLine(e.what()));
        return 1;
    }
}
