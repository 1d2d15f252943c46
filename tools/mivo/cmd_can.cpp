/*
 * Leaves the app and the action as they were; no command is registered.
 */
#include "Commands.h"

namespace mivo::cli {

void addCanCommands(CLI::App& app, Action& action) {
    (void)app;
    (void)action;
}

}  // namespace mivo::cli
