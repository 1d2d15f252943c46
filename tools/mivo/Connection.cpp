#include "Connection.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "CanLog.h"
#include "Output.h"

namespace mivo::cli {

uint32_t hexOption(const std::string& text, const char* what, uint32_t max) {
    const auto v = parseHexNumber(text);
    if (!v || *v > max) throw Failure(std::string("not a valid ") + what + ": " + text);
    return *v;
}

namespace {

// The rate the fallback open of a failed search tries: the first one the search tries.
constexpr int kProbeBaud = 921600;

// Who holds an exclusive flock on `path` (the library takes one on every port it opens), found
// in /proc/locks so that the port itself is not touched: "pid 1234 (mivo)", "another
// program" when the holder's pid is not visible here, nothing when no one holds it.
std::optional<std::string> lockHolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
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
        if (kind == "->") fields >> kind;
        fields >> advisory >> access >> pid >> file;
        if (kind != "FLOCK" || file != wanted) continue;
        if (pid.empty() || pid == "0" || pid[0] == '-') return std::string("another program");
        std::string name;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, name);
        return "pid " + pid + (name.empty() ? "" : " (" + name + ")");
    }
    return std::nullopt;
}

// A device the kernel files under another class than tty (/dev/null, /dev/zero), or no device
// at all, told from sysfs without opening it. Pseudo-terminals have no sysfs entry and pass.
bool notSerialPort(const std::string& path) {
    struct stat st {};
    // A path that cannot be examined is not judged here; the caller has its own message for a
    // missing one.
    if (::stat(path.c_str(), &st) != 0) return false;
    // Directories and regular files end here.
    if (!S_ISCHR(st.st_mode)) return true;
    // The kernel lists character devices by number: /dev/null is 1:3, and its subsystem link ends
    // in "mem", not "tty".
    const std::string link = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev)) + "/subsystem";
    char target[PATH_MAX];
    // readlink adds no terminator, so the string below is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string subsystem(target, static_cast<std::size_t>(n));
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
    return subsystem.substr(subsystem.rfind('/') + 1) != "tty";
}

Failure busy(const std::string& port, const std::string& holder) {
    return Failure("port busy: " + port + " is in use by " + holder);
}

// Why an open the library refused failed, as far as can be told from outside; `baud` 0 for
// the search.
Failure openFailure(const std::string& port, int baud) {
    if (const auto holder = lockHolder(port)) return busy(port, *holder);
    return Failure("cannot open " + port +
                   (baud > 0 ? " at " + std::to_string(baud) + " baud" : std::string()) +
                   " (in use by another program, or not a serial port?)");
}

}  // namespace

void addConnectionOptions(CLI::App* command, ConnectionOptions& options) {
    auto* port = command->add_option("--port,-p", options.port, "serial port of the box");
    command->add_option("--baud,-b", options.baud,
                        "baud rate; without it the rates the box supports are tried in turn");
    auto* sim = command->add_flag("--simulate", options.simulate,
                                  "talk to a simulated box started in-process");
    command->add_option("--sim-baud", options.simBaud,
                        "baud rate at which the simulated box answers (default 921600)");
    addJsonFlag(command, options.json);
    port->excludes(sim);
    sim->excludes(port);
}

void addJsonFlag(CLI::App* command, bool& json) {
    command->add_flag("--json", json, "print each record as one JSON object per line");
}

Connection::Connection(const ConnectionOptions& options) {
    if (options.simulate) {
        sim::Options simOptions;
        simOptions.baudRate = options.simBaud;
        sim_ = std::make_unique<sim::SimBox>(simOptions);
        if (!sim_->start()) throw Failure("cannot start the simulated box (no pseudo-terminal)");
        port_ = sim_->path();
    } else if (!options.port.empty()) {
        port_ = options.port;
    } else {
        throw Failure("no port given: use --port PATH (see 'mivo ports') or --simulate");
    }
    if (::access(port_.c_str(), F_OK) != 0) throw Failure("no such port: " + port_);
    if (notSerialPort(port_)) throw Failure("not a serial port: " + port_);
    if (::access(port_.c_str(), R_OK | W_OK) != 0) {
        throw Failure("no permission to open " + port_ +
                      " (add your user to the 'dialout' group and log in again)");
    }
    // Known before any attempt: a search on a held port would only fail, slowly, at each rate.
    if (const auto holder = lockHolder(port_)) throw busy(port_, *holder);

    sdk_.KV_VC_Init();
    if (options.baud > 0) {
        if (!sdk_.KV_VC_OpenPort(port_, options.baud)) throw openFailure(port_, options.baud);
        // The searching open only keeps a rate at which the box answered; so does this one,
        // rather than letting the first command fail in its place or a write go unnoticed.
        KorvelMivoSDK::fw_ver_t ver;
        if (!sdk_.KV_VC_GetFWVer(ver)) {
            sdk_.KV_VC_ClosePort();
            throw Failure("no answer from a box on " + port_ + " at " +
                          std::to_string(options.baud) + " baud");
        }
        baud_ = options.baud;
        return;
    }
    sdk_.onBaudSearch([](int rate) { note("trying " + std::to_string(rate) + " baud..."); });
    baud_ = sdk_.KV_VC_OpenPort(port_);
    sdk_.onBaudSearch(nullptr);
    if (baud_ < 0) {
        // The search does not tell a port it could not open from a silent one; one more open
        // does, and a failed search has time to spare.
        if (!sdk_.KV_VC_OpenPort(port_, kProbeBaud)) throw openFailure(port_, 0);
        sdk_.KV_VC_ClosePort();
        throw Failure("no answer from a box on " + port_ + " at any supported baud rate");
    }
}

Connection::~Connection() {
    // The port is closed while the simulated box still holds the other end of the pseudo-terminal;
    // with a real port there is no simulator to stop.
    sdk_.KV_VC_ClosePort();
    if (sim_) sim_->stop();
}

}  // namespace mivo::cli
