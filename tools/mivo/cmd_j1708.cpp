/*
 * Provides a registration call that changes neither the app nor the action.
 */
#include "Commands.h"

namespace mivo::cli {

void addJ1708Commands(CLI::App& app, Action& action) {
    (void)app;
    (void)action;
}

}  // namespace mivo::cli
