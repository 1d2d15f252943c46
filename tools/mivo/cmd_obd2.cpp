#include "Commands.h"

namespace mivo::cli {

void addObd2Commands(CLI::App& app, Action& action) {
    (void)app;
    (void)action;
}

}  // namespace mivo::cli
