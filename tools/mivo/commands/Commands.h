// Each family adds its subcommands to the tool here.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

namespace KorvelMivoSDK {
class MivoSDK;
}

namespace mivo::cli {

// A subcommand's work, run after parsing; returns the exit status.
using Action = std::function<int()>;

// Registers subcommands on `app`; each sets `action` when it is the one chosen.
void addPortsCommand(CLI::App& app, Action& action);
void addInfoCommand(CLI::App& app, Action& action);
void addCanCommands(CLI::App& app, Action& action);
void addCanReplay(CLI::App* can, Action& action);    // in cmd_replay.cpp, under "can"
void addCanSniff(CLI::App* can, Action& action);     // in cmd_sniff.cpp, under "can"
void addCanDecode(CLI::App* can, Action& action);    // in cmd_dbc.cpp, under "can"
void addDbcCommands(CLI::App& app, Action& action);  // in cmd_dbc.cpp
void addCanStats(CLI::App* can, Action& action);     // in cmd_stats.cpp, under "can"
void addJ1939Commands(CLI::App& app, Action& action);
void addJ1939Diagnostics(CLI::App* j1939, Action& action);  // in cmd_diag.cpp, under "j1939"
// J1939 mode and the J1939 port set-up on CAN port `channel` (-1: both); Failure when the box
// refuses. In cmd_j1939.cpp.
void enterJ1939Mode(KorvelMivoSDK::MivoSDK& sdk, int channel);
void addObd2Diagnostics(CLI::App* obd2, Action& action);  // in cmd_diag.cpp, under "obd2"
void addObd2Commands(CLI::App& app, Action& action);
void addSensorCommands(CLI::App& app, Action& action);
void addSettingsCommands(CLI::App& app, Action& action);
void addAdrCommands(CLI::App& app, Action& action);
void addJ1708Commands(CLI::App& app, Action& action);
void addWebCommand(CLI::App& app, Action& action);  // in cmd_web.cpp
void addBridgeCommands(CLI::App& app, Action& action);
void addSlcanCommand(CLI::App& app, Action& action);

}  // namespace mivo::cli
