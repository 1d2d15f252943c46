// Each family adds its subcommands to the tool here.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

namespace mivo::cli {

// A subcommand's work, run after parsing; returns the exit status.
using Action = std::function<int()>;

// Registers subcommands on `app`; each sets `action` when it is the one chosen.
void addPortsCommand(CLI::App& app, Action& action);
void addInfoCommand(CLI::App& app, Action& action);

}  // namespace mivo::cli
