#include "Commands.h"

namespace mivo::cli {

void addSensorCommands(CLI::App& app, Action& action) {
    (void)app;
    (void)action;
}

}  // namespace mivo::cli
