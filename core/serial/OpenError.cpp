// Reasons of failed opens, worded for the people who have to mend them.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/serial/SerialPort.h"

namespace mivo::serial {

// Finds who holds a flock on `path` by matching its device and inode against /proc/locks. The
// result is empty when stat fails or no FLOCK entry matches; the first match decides.
std::string lockHolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // The match is on text, so this must print as the kernel does: device numbers in two-digit
    // hex, inode in decimal. Major 0, minor 25, inode 3 gives "00:19:3". st_dev is the file system
    // holding the node, not the serial device itself.
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF"; waiters carry a "->" first.
        std::istringstream fields(line);
        std::string number, kind, advisory, access, pid, file;
        fields >> number >> kind;
        // Skipping the arrow keeps the later fields of a waiter's line in step.
        if (kind == "->") fields >> kind;
        fields >> advisory >> access >> pid >> file;
        if (kind != "FLOCK" || file != wanted) continue;
        // Such a pid has no /proc entry to take a name from.
        if (pid.empty() || pid == "0" || pid[0] == '-') return "another program";
        std::string name;
        std::ifstream comm("/proc/" + pid + "/comm");
        // If the process has ended, the name stays empty and the pid is reported alone.
        std::getline(comm, name);
        return "pid " + pid + (name.empty() ? "" : " (" + name + ")");
    }
    return {};
}

// `baudRate` is used only for RateRefused and `err` only for Other, where 0 leaves the reason out.
OpenError describeOpenFailure(OpenFailure kind, const std::string& name, int baudRate, int err) {
    OpenError e;
    e.kind = kind;
    switch (kind) {
        case OpenFailure::None:
            break;
        case OpenFailure::NoSuchPort:
            e.text = "no such port: " + name;
            break;
        case OpenFailure::Busy: {
            // Looked up after the open failed, so the holder may already be gone; the text then
            // falls back to "another program".
            const std::string holder = lockHolder(name);
            e.text = "port busy: " + name + " is in use by " +
                     (holder.empty() ? std::string("another program") : holder);
            break;
        }
        case OpenFailure::PermissionDenied:
            e.text = "permission denied: " + name;
            break;
        case OpenFailure::NotSerialPort:
            e.text = "not a serial port: " + name;
            break;
        case OpenFailure::RateRefused:
            e.text = "baud rate refused: " + name + " at " + std::to_string(baudRate) + " baud";
            break;
        case OpenFailure::AlreadyOpen:
            e.text = "port already open: " + name;
            break;
        case OpenFailure::NoPortObject:
            e.text = "no port object: the engine was not initialised";
            break;
        case OpenFailure::Other:
            e.text = "cannot open " + name + (err ? ": " + std::string(std::strerror(err)) : "");
            break;
    }
    return e;
}

}  // namespace mivo::serial
