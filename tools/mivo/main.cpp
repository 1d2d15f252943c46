// mivo: command-line tool for the Mivo vehicle interface box.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "box/Connection.h"
#include "commands/Commands.h"
#include "output/Output.h"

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

// Words written before the command ("mivo --json info": --json) belong after it, where each
// command takes its options. The command line as it should be, or "" when it has no such words.
std::string optionsMovedAfterTheCommand(const CLI::App& app, const std::vector<char*>& args) {
    const auto commands =
        const_cast<CLI::App&>(app).get_subcommands([](CLI::App*) { return true; });
    const auto isCommand = [&](const std::string& word) {
        return std::any_of(commands.begin(), commands.end(),
                           [&](const CLI::App* c) { return c->get_name() == word; });
    };
    std::size_t command = 1;
    while (command < args.size() && !isCommand(args[command]))
        ++command;
    if (command == 1 || command == args.size() || args[1][0] != '-') return "";
    std::string moved = "mivo";
    for (std::size_t i = command; i < args.size(); ++i)
        moved += std::string(" ") + args[i];
    std::string misplaced;
    for (std::size_t i = 1; i < command; ++i)
        misplaced += std::string(misplaced.empty() ? "" : " ") + args[i];
    return "'" + misplaced + "' goes after the command: " + moved + " " + misplaced;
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
        const std::string moved = optionsMovedAfterTheCommand(app, args);
        if (!moved.empty()) {
            mivo::cli::note(moved + " (see '" + chosenCommand(app) + " --help')");
            return 2;
        }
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
