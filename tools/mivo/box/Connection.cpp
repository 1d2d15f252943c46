#include "box/Connection.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "log/CanLog.h"

namespace mivo::cli {

uint32_t hexOption(const std::string& text, const char* what, uint32_t max, const char* beyondMax) {
    const auto v = parseHexNumber(text);
    const std::string refused = std::string("not a valid ") + what + ": " + text;
    if (!v) throw BadCommandLine(refused + " (hex digits, e.g. 7DF or 0x7DF)");
    if (*v > max) {
        char top[16];
        std::snprintf(top, sizeof top, "%X", max);
        throw BadCommandLine(refused + " (at most " + top +
                             (beyondMax ? std::string("; ") + beyondMax : std::string()) + ")");
    }
    return *v;
}

std::optional<std::vector<uint8_t>> hexDataOption(const std::string& text) {
    // A 0x before a group of digits is dropped; the digits then go to the log format's reader.
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool groupStart = i == 0 || std::strchr(" .:-", text[i - 1]) != nullptr;
        if (groupStart && text[i] == '0' && i + 1 < text.size() &&
            (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            if (i + 2 == text.size() || std::strchr(" .:-", text[i + 2])) return std::nullopt;
            ++i;
            continue;
        }
        digits += text[i];
    }
    return parseHexBytes(digits);
}

namespace {

// "921600, 115200, 230400, 460800 or 512000".
std::string lineSpeedList() {
    std::string list;
    const std::size_t n = std::size(sim::kLineSpeeds);
    for (std::size_t i = 0; i < n; ++i) {
        list += std::to_string(sim::kLineSpeeds[i]);
        if (i + 2 < n) list += ", ";
        if (i + 2 == n) list += " or ";
    }
    return list;
}

CLI::Validator lineSpeed(const std::string& hint) {
    return CLI::Validator(
        [hint](std::string& text) -> std::string {
            for (const int rate : sim::kLineSpeeds) {
                if (text == std::to_string(rate)) return {};
            }
            return text + " is not a baud rate of the box (" + lineSpeedList() + ")" + hint;
        },
        "");
}

// Decimal digits, a sign only where allowed; nothing for anything else or out of long long.
std::optional<long long> parseWhole(const std::string& text, bool negative) {
    std::size_t at = negative && !text.empty() && text[0] == '-' ? 1 : 0;
    if (at >= text.size() || text.size() - at > 18) return std::nullopt;
    for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    return std::stoll(text);
}

// A device the kernel files under another class than tty (/dev/null, /dev/zero), or no device
// at all, told from sysfs without opening it. Pseudo-terminals have no sysfs entry and pass.
bool notSerialPort(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISCHR(st.st_mode)) return true;
    const std::string link = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev)) + "/subsystem";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string subsystem(target, static_cast<std::size_t>(n));
    return subsystem.substr(subsystem.rfind('/') + 1) != "tty";
}

// Why an open the library refused failed, in the library's words.
Failure openFailure(KorvelMivoSDK::MivoSDK& sdk, const std::string& port, int baud) {
    const std::string reason = sdk.KV_VC_GetLastError();
    if (!reason.empty()) return Failure(reason);
    return Failure("cannot open " + port + " at " + std::to_string(baud) + " baud");
}

}  // namespace

CLI::Validator wholeNumber(long long min, long long max) {
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            const auto v = parseWhole(text, min < 0);
            if (v && *v >= min && *v <= max) return {};
            return "must be a whole number from " + std::to_string(min) + " to " +
                   std::to_string(max) + ", not " + text;
        },
        std::to_string(min) + "-" + std::to_string(max));
}

CLI::Option* addCountOption(CLI::App* command, int& count, const std::string& help) {
    return command->add_option("--count,-n", count, help)->check(wholeNumber(1, kMaxCount));
}

CLI::Option* addSecondsOption(CLI::App* command, double& seconds, const std::string& help,
                              const std::string& names) {
    const CLI::Validator rule(
        [](std::string& text) -> std::string {
            // Digits with at most one point: no exponent, sign, "nan" or "inf".
            bool digit = false, point = false, ok = !text.empty();
            for (const char c : text) {
                if (c >= '0' && c <= '9') {
                    digit = true;
                } else if (c == '.' && !point) {
                    point = true;
                } else {
                    ok = false;
                }
            }
            if (ok && digit) {
                const double v = std::strtod(text.c_str(), nullptr);
                if (v > 0 && v <= kMaxSeconds) return {};
            }
            char max[32];
            std::snprintf(max, sizeof max, "%.0f", kMaxSeconds);
            return "must be a number of seconds above 0 and at most " + std::string(max) +
                   " (a year), not " + text;
        },
        "");
    return command->add_option(names, seconds, help)->check(rule);
}

void addConnectionOptions(CLI::App* command, ConnectionOptions& options) {
    auto* port = command->add_option("--port,-p", options.port, "serial port of the box");
    command
        ->add_option("--baud,-b", options.baud,
                     "baud rate (" + lineSpeedList() + "); without it these are tried in turn")
        ->check(lineSpeed("; leave --baud out to search"));
    auto* sim = command->add_flag("--simulate", options.simulate,
                                  "talk to a simulated box started in-process");
    command
        ->add_option("--sim-baud", options.simBaud,
                     "baud rate at which the simulated box answers (default 921600)")
        ->check(lineSpeed(""));
    command
        ->add_flag("--sim-wired", options.simWired,
                   "the simulated box's two CAN ports wired to one bus, without a vehicle")
        ->needs(sim);
    addJsonFlag(command, options.json);
    port->excludes(sim);
    sim->excludes(port);
}

CLI::Option* addChannelOption(CLI::App* command, int& channel, const std::string& help) {
    return command->add_option("--channel,-c", channel, help)->check(wholeNumber(0, 1));
}

void addJsonFlag(CLI::App* command, bool& json) {
    command->add_flag("--json", json, "print each record as one JSON object per line");
}

void addScreenOptions(CLI::App* command, ScreenOptions& options) {
    command
        ->add_option("-t,--timestamp", options.stamp,
                     "time column as candump -t shows it: a (absolute), d (delta), z (from zero), "
                     "A (with date)")
        ->check(CLI::IsMember({"a", "d", "z", "A"}));
    auto* lines = command->add_flag("-L,--log-lines", options.logLines,
                                    "print candump log file lines instead (as candump -L)");
    if (auto* json = command->get_option_no_throw("--json")) lines->excludes(json);
}

void enterRawCanMode(KorvelMivoSDK::MivoSDK& sdk, int channel) {
    for (uint8_t ch = 0; ch < 2; ++ch) {
        if (channel >= 0 && ch != channel) continue;
        if (!sdk.KV_VC_ModeActive(ch, KorvelMivoSDK::ACT_MOD_RAW_CAN)) {
            throw Failure("the box did not switch " + interfaceName(ch) + " to raw CAN mode");
        }
    }
}

Connection::Connection(const ConnectionOptions& options) : json_(options.json) {
    if (options.simulate) {
        sim::Options simOptions;
        simOptions.baudRate = options.simBaud;
        simOptions.wired = options.simWired;
        sim_ = std::make_unique<sim::SimBox>(simOptions);
        if (!sim_->start()) throw Failure("cannot start the simulated box (no pseudo-terminal)");
        port_ = sim_->path();
    } else if (!options.port.empty()) {
        port_ = options.port;
    } else {
        throw BadCommandLine(
            "no port given: use --port PATH or --simulate ('mivo ports' lists the ports)");
    }
    if (::access(port_.c_str(), F_OK) != 0) throw Failure("no such port: " + port_);
    if (notSerialPort(port_)) throw Failure("not a serial port: " + port_);
    if (::access(port_.c_str(), R_OK | W_OK) != 0) {
        throw Failure("no permission to open " + port_ +
                      " (add your user to the 'dialout' group and log in again)");
    }

    sdk_.KV_VC_Init();
    sdk_.KV_VC_SetCourtesyPauses(false);  // one-shot commands end right after the box answers
    if (options.baud > 0) {
        if (!sdk_.KV_VC_OpenPort(port_, options.baud)) {
            throw openFailure(sdk_, port_, options.baud);
        }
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
    // The search stops at once on a port it cannot open (busy, for one) and says why.
    if (baud_ < 0) throw openFailure(sdk_, port_, 0);
}

bool Connection::lost() {
    return sdk_.KV_VC_IsPortLost();
}

void Connection::checkPort() {
    if (lost()) {
        throw Failure("lost the port " + port_ + " (the box was unplugged or the port went away)");
    }
}

Connection::~Connection() {
    sdk_.KV_VC_ClosePort();
    if (sim_) sim_->stop();
}

}  // namespace mivo::cli
