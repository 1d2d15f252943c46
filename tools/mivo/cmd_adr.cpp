/*
 * Keeps the registration hook in place while adding no command to the app.
 */
#include "Commands.h"

namespace mivo::cli {

void addAdrCommands(CLI::App& app, Action& action) {
    (void)app;
    (void)action;
}

}  // namespace mivo::cli
