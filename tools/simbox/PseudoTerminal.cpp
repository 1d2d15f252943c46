/*
 * Opens and closes a pseudo-terminal pair with the Linux pty and termios2 calls. Opening first
 * closes whatever the struct held, then gets the master, unlocks and opens the slave, and clears
 * the line settings there. If either side cannot be opened, the close function undoes the rest.
 */
#include "PseudoTerminal.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace mivo::sim {

bool openPseudoTerminal(PseudoTerminal& pty) {
    closePseudoTerminal(pty);
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (pty.master < 0) return false;
    char name[128] = {};
    if (::grantpt(pty.master) == 0 && ::unlockpt(pty.master) == 0 &&
        ::ptsname_r(pty.master, name, sizeof name) == 0) {
        pty.path = name;
        pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    }
    if (pty.slave < 0) {
        // Closing may change errno, so the cause is kept across the cleanup.
        const int error = errno;
        closePseudoTerminal(pty);
        errno = error;
        return false;
    }
    // Until the other program sets raw mode the terminal would echo and translate; start raw.
    termios2 t{};
    if (::ioctl(pty.slave, TCGETS2, &t) == 0) {
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS8 | CREAD | CLOCAL;
        ::ioctl(pty.slave, TCSETS2, &t);
    }
    return true;
}

void closePseudoTerminal(PseudoTerminal& pty) {
    for (int* fd : {&pty.master, &pty.slave}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    pty.path.clear();
}

}  // namespace mivo::sim
