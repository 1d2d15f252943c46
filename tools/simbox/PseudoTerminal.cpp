#include "PseudoTerminal.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace mivo::sim {

namespace {

// grantpt leaves the slave with the mount's mode (often 0620 group tty, which lets any user
// write(1) to it): narrowed while the terminal is still locked, so no one opens it before.
bool restrictSlave(const char* name, gid_t group) {
    if (group != static_cast<gid_t>(-1) && ::chown(name, static_cast<uid_t>(-1), group) != 0) {
        return false;
    }
    return ::chmod(name, group == static_cast<gid_t>(-1) ? 0600 : 0660) == 0;
}

}  // namespace

bool openPseudoTerminal(PseudoTerminal& pty, gid_t group) {
    closePseudoTerminal(pty);
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (pty.master < 0) return false;
    char name[128] = {};
    if (::grantpt(pty.master) == 0 && ::ptsname_r(pty.master, name, sizeof name) == 0 &&
        restrictSlave(name, group) && ::unlockpt(pty.master) == 0) {
        pty.path = name;
        pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    }
    if (pty.slave < 0) {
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

bool groupOfName(const std::string& name, gid_t& group) {
    if (name.empty()) return false;
    std::vector<char> buf(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) == 0 && found) {
        group = found->gr_gid;
        return true;
    }
    char* end = nullptr;
    const unsigned long number = std::strtoul(name.c_str(), &end, 10);
    if (name[0] < '0' || name[0] > '9' || *end != '\0' || number >= 0xFFFFFFFFul) return false;
    group = static_cast<gid_t>(number);
    return true;
}

}  // namespace mivo::sim
