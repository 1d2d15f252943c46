// A pseudo-terminal in raw mode for programs that stand in for a serial device: this side
// holds the master, another program opens `path`. The slave stays open here as well, so that
// the master keeps working while no other program holds the terminal, and its settings (the
// line speed a host sets) can be read.
#pragma once

#include <sys/types.h>

#include <string>

namespace mivo::sim {

struct PseudoTerminal {
    int master = -1;  // non-blocking
    int slave = -1;
    std::string path;  // e.g. /dev/pts/3
};

// Opens a new terminal in raw mode (no echo, no line editing, 8 bits). Whatever mode the
// system gives new terminals, the slave is made the owner's alone (0600) before anyone can
// open it, or, with a `group` (not -1), the owner's and that group's (0660). False, with errno
// set and nothing left open, when that fails.
bool openPseudoTerminal(PseudoTerminal& pty, gid_t group = static_cast<gid_t>(-1));
// Closes both sides; safe on one that is not open.
void closePseudoTerminal(PseudoTerminal& pty);

// The group of `name` (a group name or a number); false when there is none.
bool groupOfName(const std::string& name, gid_t& group);

}  // namespace mivo::sim
