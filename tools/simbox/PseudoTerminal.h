// A pseudo-terminal in raw mode for programs that stand in for a serial device: this side
// holds the master, another program opens `path`. The slave stays open here as well, so that
// the master keeps working while no other program holds the terminal, and its settings (the
// line speed a host sets) can be read.
#pragma once

#include <string>

namespace mivo::sim {

struct PseudoTerminal {
    int master = -1;  // non-blocking
    int slave = -1;
    std::string path;  // e.g. /dev/pts/3
};

// Opens a new terminal in raw mode (no echo, no line editing, 8 bits). False, with errno set
// and nothing left open, when that fails.
bool openPseudoTerminal(PseudoTerminal& pty);
// Closes both sides; safe on one that is not open.
void closePseudoTerminal(PseudoTerminal& pty);

}  // namespace mivo::sim
