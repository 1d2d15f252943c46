// mivo settings show|set|clear-fb|save|factory-reset|reboot: the box's own settings.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "box/BoxSettings.h"
#include "box/Connection.h"
#include "commands/Commands.h"
#include "output/Fields.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

// Text: one labelled line per setting. JSON: one object, with null for what the box did not
// report (the SKU, the FB state).
int show(const ConnectionOptions& link) {
    Connection c(link);
    const BoxSettings settings = readBoxSettings(c.sdk());
    if (link.json) {
        JsonLine record;
        printLine(addSettings(record, settings).str());
        return 0;
    }
    for (const auto& [label, value] : settingsLines(settings)) {
        printLine(label + std::string(label.size() < 22 ? 22 - label.size() : 1, ' ') + value);
    }
    return 0;
}

// Asks on the terminal unless --yes. Without a terminal to ask on, the answer is no: a script
// must say --yes rather than have an empty input taken as consent or as refusal unnoticed.
void confirm(bool yes, const char* name, const char* question) {
    if (yes) return;
    if (!::isatty(STDIN_FILENO)) {
        throw Failure(std::string("not sending '") + name +
                      "' without --yes: standard input is not a terminal to ask on");
    }
    // The question goes to standard error, so that standard output holds only results.
    std::fprintf(stderr, "%s [y/N] ", question);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer) || !(answer == "y" || answer == "Y" || answer == "yes")) {
        throw Failure("cancelled");
    }
}

struct SetOptions {
    ConnectionOptions link;
    bool yes = false;
    std::vector<int> bytes = std::vector<int>(byteSettings().size(), -1);  // -1: not given
    int uart = -1;
    std::vector<int> autoRequest;
};

// "--fb-flag" for "fb_flag".
std::string optionName(const ByteSetting& s) {
    std::string name = std::string("--") + s.name;
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

void require(bool ok, const std::string& what) {
    if (!ok) throw Failure("the box did not accept " + what);
}

int set(const SetOptions& o) {
    const auto& settings = byteSettings();
    const bool anyByte = std::any_of(o.bytes.begin(), o.bytes.end(), [](int v) { return v >= 0; });
    if (!anyByte && o.uart < 0 && o.autoRequest.empty()) {
        std::string names;
        for (const ByteSetting& s : settings)
            names += optionName(s) + ", ";
        throw BadCommandLine("nothing to set: give " + names + "--uart or --auto-request");
    }
    if (!o.autoRequest.empty() && (o.autoRequest[0] > 255 || o.autoRequest[1] > 255)) {
        throw BadCommandLine("--auto-request: PORT and MODE must be whole numbers from 0 to 255");
    }
    if (o.uart >= 0) {
        confirm(o.yes, "set --uart",
                "Change the box's UART baud-rate code? The box may then talk at another speed.");
    }
    Connection c(o.link);
    MivoSDK& sdk = c.sdk();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (o.bytes[i] >= 0)
            require((sdk.*settings[i].send)(static_cast<uint8_t>(o.bytes[i])), settings[i].what);
    }
    if (!o.autoRequest.empty()) {
        require(sdk.KV_VC_Auto_Request(static_cast<uint8_t>(o.autoRequest[0]),
                                       static_cast<uint8_t>(o.autoRequest[1]), o.autoRequest[2]),
                "the automatic request");
    }
    // Last: after it the box may talk at another speed.
    if (o.uart >= 0 && !sdk.KV_VC_UART_Config(static_cast<uint8_t>(o.uart))) {
        throw Failure("cannot send the UART baud rate");
    }
    // JSON: what was set, by setting name.
    JsonLine record;
    record.add("result", "set");
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (o.bytes[i] >= 0) record.add(settings[i].name, o.bytes[i]);
    }
    if (!o.autoRequest.empty()) {
        record.add("auto_request", JsonLine()
                                       .add("port", o.autoRequest[0])
                                       .add("mode", o.autoRequest[1])
                                       .add("period", o.autoRequest[2]));
    }
    if (o.uart >= 0) record.add("uart", o.uart);
    printRecord(o.link.json, record, "done");
    return 0;
}

struct MaintenanceOptions {
    ConnectionOptions link;
    bool yes = false;
    bool noWait = false;
};

// One maintenance command: asks first, sends it, and reports that it went out (the box does
// not answer these). A reboot then waits for the box to come back unless --no-wait.
void addMaintenance(CLI::App* parent, Action& action, const char* name, const char* help,
                    const char* question, bool (MivoSDK::*send)(), const char* done) {
    auto o = std::make_shared<MaintenanceOptions>();
    auto* cmd = parent->add_subcommand(name, help);
    const bool reboot = send == &MivoSDK::KV_VC_System_Reboot;
    cmd->footer(std::string("Without --yes it asks on the terminal, and refuses when there is "
                            "none.\nExamples:\n  mivo settings ") +
                name + " --simulate --yes\n  mivo settings " + name +
                " --port /dev/ttyUSB0 --yes --json" + (reboot ? " --no-wait" : ""));
    addConnectionOptions(cmd, o->link);
    cmd->add_flag("--yes,-y", o->yes, "do not ask for confirmation");
    if (reboot) {
        cmd->add_flag("--no-wait", o->noWait,
                      "do not wait for the box to answer again (up to 15 s)");
    }
    cmd->callback([&action, o, name, question, send, done, reboot] {
        action = [o, name, question, send, done, reboot] {
            confirm(o->yes, name, question);
            Connection c(o->link);
            if (!(c.sdk().*send)()) throw Failure("cannot send the command to the box");
            JsonLine record;
            if (reboot && !o->noWait) {
                note("waiting for the box to answer again after the reboot...");
                if (!waitForReboot(c.sdk())) {
                    throw Failure("reboot sent, but the box did not answer within 15 s after it");
                }
                printRecord(o->link.json, record.add("result", "rebooted").add("command", name),
                            "rebooted: the box answers again");
                return 0;
            }
            printRecord(o->link.json, record.add("result", "sent").add("command", name), done);
            return 0;
        };
    });
}

}  // namespace

void addSettingsCommands(CLI::App& app, Action& action) {
    auto* settings = app.add_subcommand("settings", "read and change the box's own settings");
    settings->require_subcommand(1);
    settings->footer("Example: mivo settings show --simulate");

    auto showLink = std::make_shared<ConnectionOptions>();
    auto* showCmd = settings->add_subcommand("show", "bus modes, baud-rate codes, SKU, FB state");
    showCmd->footer(
        "Codes come with their meaning: \"CAN bit rate port 0  2 (500 kbit/s)\".\n"
        "--json: one object, {\"uart_baud_code\",\"port0_speed_code\",\"port1_speed_code\",\n"
        "\"port0_bitrate\",\"port1_bitrate\" (bit/s, 0 off, null unknown),\"port0_mode\",\n"
        "\"port0_mode_name\",... \"sku\",\"fb_flag\",\"fb_calibration\"}.\n"
        "Examples:\n  mivo settings show --simulate --json\n"
        "  mivo settings show --port /dev/ttyUSB0");
    addConnectionOptions(showCmd, *showLink);
    showCmd->callback([&action, showLink] { action = [showLink] { return show(*showLink); }; });

    auto so = std::make_shared<SetOptions>();
    auto* setCmd = settings->add_subcommand("set", "change one or more settings");
    setCmd->footer(
        "--uart asks on the terminal first unless --yes, and refuses when there is none.\n"
        "Examples:\n  mivo settings set --simulate --nmea 0\n"
        "  mivo settings set --port /dev/ttyUSB0 --auto-request 0 1 500");
    addConnectionOptions(setCmd, so->link);
    for (std::size_t i = 0; i < byteSettings().size(); ++i) {
        const ByteSetting& s = byteSettings()[i];
        setCmd
            ->add_option(optionName(s), so->bytes[i],
                         std::string(s.what) + ", 0 to " + std::to_string(s.max))
            ->check(wholeNumber(0, s.max));
    }
    setCmd
        ->add_option("--uart", so->uart,
                     "baud-rate code of the box's UART (not answered; the box may then talk "
                     "at another speed)")
        ->check(wholeNumber(0, 255));
    setCmd
        ->add_option("--auto-request", so->autoRequest,
                     "automatic request: PORT MODE PERIOD (0-255, 0-255, 0-65535)")
        ->expected(3)
        ->check(wholeNumber(0, 65535));
    setCmd->add_flag("--yes,-y", so->yes, "do not ask for confirmation (--uart asks)");
    setCmd->callback([&action, so] { action = [so] { return set(*so); }; });

    auto clearLink = std::make_shared<ConnectionOptions>();
    auto* clearCmd = settings->add_subcommand("clear-fb", "clear the FB data");
    clearCmd->footer("Example:\n  mivo settings clear-fb --simulate");
    addConnectionOptions(clearCmd, *clearLink);
    clearCmd->callback([&action, clearLink] {
        action = [clearLink] {
            Connection c(*clearLink);
            require(c.sdk().KV_VC_Clear_FB_Data(), "clearing the FB data");
            printRecord(clearLink->json, JsonLine().add("result", "cleared"), "done");
            return 0;
        };
    });

    addMaintenance(settings, action, "save", "store the current settings in the box",
                   "Store the current settings in the box?", &MivoSDK::KV_VC_Save_Config,
                   "save command sent");
    addMaintenance(settings, action, "factory-reset", "restore the factory settings",
                   "Restore the box's factory settings?", &MivoSDK::KV_VC_Factory_Reset,
                   "factory reset sent");
    addMaintenance(settings, action, "reboot", "reboot the box",
                   "Reboot the box? It is silent for a moment.", &MivoSDK::KV_VC_System_Reboot,
                   "reboot sent");
}

}  // namespace mivo::cli
