// mivo settings show|set|clear-fb|save|factory-reset|reboot: the box's own settings.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Connection.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

// Gives a label for a mode code. Callers print the number beside it, so a code without a case here
// still shows its value next to "unknown".
const char* modeName(uint8_t mode) {
    switch (mode) {
        case ACT_MOD_RAW_CAN:
            return "raw CAN";
        case ACT_MOD_OBDII:
            return "OBD-II";
        case ACT_MOD_J1939:
            return "J1939";
        case ACT_MOD_J1708:
            return "J1708 whole messages";
        case ACT_MOD_CAN2ADR_OBDII:
            return "CAN to dead reckoning (OBD-II)";
        case ACT_MOD_CAN2ADR_J1939:
            return "CAN to dead reckoning (J1939)";
        case ACT_MOD_INTERP_OBDII:
            return "interpreted OBD-II";
        case ACT_MOD_INTERP_J1939:
            return "interpreted J1939";
        case ACT_MOD_J1708_21_BYTES:
            return "J1708 split messages";
        case ACT_MOD_J1708_OFF:
            return "J1708 off";
        case ACT_MOD_CAN2ADR_HONDA_CIVIC:
            return "CAN to dead reckoning (Honda Civic)";
        case ACT_NONE:
            return "none";
        default:
            return "unknown";
    }
}

// The general settings are required and throw when missing, while SKU and FB state may fail and
// appear as "(no answer)". All three are read before the first line is printed, so a Failure
// leaves no half-finished report.
int show(const ConnectionOptions& link) {
    Connection c(link);
    MivoSDK& sdk = c.sdk();
    setting_info_t info;
    if (!sdk.KV_VC_Get_Setting_Info(info)) throw Failure("the box did not report its settings");
    SKU_t sku;
    const bool haveSku = sdk.KV_VC_Read_SKU(sku);
    FB_status_t fb;
    const bool haveFb = sdk.KV_VC_Get_FB_Flag(fb);
    std::printf("UART baud-rate code   %u\n", info.uart_baudRate);
    std::printf("CAN speed codes       port 0: %u, port 1: %u\n", info.port0_baudRate,
                info.port1_baudRate);
    std::printf("bus mode port 0       %u (%s)\n", info.port0_mode, modeName(info.port0_mode));
    std::printf("bus mode port 1       %u (%s)\n", info.port1_mode, modeName(info.port1_mode));
    std::printf("J1708 mode            %u (%s)\n", info.J1708_mode, modeName(info.J1708_mode));
    std::printf("J1708 retries         %u\n", info.J1708_retryTimes);
    std::printf("CAN-to-ADR period     %u\n", info.CanToAdr_periodTime);
    if (haveSku) {
        // Bytes outside 0x20 to 0x7E become dots: 0x41 prints as A, 0x00 as a dot. This keeps
        // control characters off the terminal and shows padding at its full length.
        std::string text;
        for (uint8_t b : sku.sku)
            text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        std::printf("SKU                   %s\n", text.c_str());
    } else {
        std::printf("SKU                   (no answer)\n");
    }
    if (haveFb) {
        std::printf("FB                    flag %u, calibration %u\n", fb.EnableFlag,
                    fb.Calibration);
    } else {
        std::printf("FB                    (no answer)\n");
    }
    std::fflush(stdout);
    return 0;
}

// -1 marks an option that was not given, since 0 is a real value, as in --nmea 0. For the
// automatic request an empty vector plays that part.
struct SetOptions {
    ConnectionOptions link;
    int nmea = -1;
    int fbFlag = -1;
    int uart5 = -1;
    int uart = -1;
    std::vector<int> autoRequest;
};

// Turns a refused command into a Failure. As it throws, set stops at the first refusal; settings
// accepted before that are not taken back.
void require(bool ok, const std::string& what) {
    if (!ok) throw Failure("the box did not accept " + what);
}

int set(const SetOptions& o) {
    // Checked before connecting, so a call without any setting does not open the box.
    if (o.nmea < 0 && o.fbFlag < 0 && o.uart5 < 0 && o.uart < 0 && o.autoRequest.empty()) {
        throw Failure("nothing to set: give --nmea, --fb-flag, --uart5, --uart or --auto-request");
    }
    Connection c(o.link);
    MivoSDK& sdk = c.sdk();
    if (o.nmea >= 0)
        require(sdk.KV_VC_Set_NMEA_Flag(static_cast<uint8_t>(o.nmea)), "the NMEA flag");
    if (o.fbFlag >= 0)
        require(sdk.KV_VC_Set_FB_Flag(static_cast<uint8_t>(o.fbFlag)), "the FB flag");
    if (o.uart5 >= 0) {
        require(sdk.KV_VC_UART5_Config(static_cast<uint8_t>(o.uart5)), "the UART5 baud rate");
    }
    // The option is declared with expected(3), so the vector has either no elements or three, and
    // indexes 0 to 2 exist here. They are port, mode and period in that order; changing the
    // declaration means changing this too.
    if (!o.autoRequest.empty()) {
        require(sdk.KV_VC_Auto_Request(static_cast<uint8_t>(o.autoRequest[0]),
                                       static_cast<uint8_t>(o.autoRequest[1]), o.autoRequest[2]),
                "the automatic request");
    }
    // Last: after it the box may talk at another speed.
    if (o.uart >= 0 && !sdk.KV_VC_UART_Config(static_cast<uint8_t>(o.uart))) {
        // The wording differs from require on purpose of meaning: this command is not answered, so
        // a failure can only be about sending it.
        throw Failure("cannot send the UART baud rate");
    }
    std::printf("done\n");
    return 0;
}

// Takes just "y", "Y" or "yes" as consent; an empty line, "YES" or " y" counts as no. The end of
// input is a no as well, so a script without --yes cancels instead of hanging.
bool confirmed(bool yes, const char* question) {
    if (yes) return true;
    std::printf("%s [y/N] ", question);
    // The prompt ends without a line break, so it might otherwise stay in the buffer while the
    // program already waits for input.
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

struct MaintenanceOptions {
    ConnectionOptions link;
    bool yes = false;
};

// One maintenance command: asks first, sends it, and reports that it went out (the box does
// not answer these).
void addMaintenance(CLI::App* parent, Action& action, const char* name, const char* help,
                    const char* question, bool (MivoSDK::*send)(), const char* done) {
    // Each call creates its own options, so --yes on one maintenance command has no effect on
    // another.
    auto o = std::make_shared<MaintenanceOptions>();
    auto* cmd = parent->add_subcommand(name, help);
    cmd->footer(std::string("Example: mivo settings ") + name + " --port /dev/ttyUSB0 --yes");
    addConnectionOptions(cmd, o->link);
    cmd->add_flag("--yes,-y", o->yes, "do not ask for confirmation");
    // question and done are captured as bare pointers and used only when the action runs, so
    // callers must pass strings that live that long; the ones below are literals.
    cmd->callback([&action, o, question, send, done] {
        action = [o, question, send, done] {
            // The question comes before the connection, so a refusal leaves the box untouched. It
            // returns 1, which lets a script tell a cancelled command from one that was sent.
            if (!confirmed(o->yes, question)) {
                std::printf("cancelled\n");
                return 1;
            }
            Connection c(o->link);
            // Calls whichever SDK method was passed in as a member pointer; it must take no
            // arguments and return bool, as the three used below do.
            if (!(c.sdk().*send)()) throw Failure("cannot send the command to the box");
            std::printf("%s\n", done);
            return 0;
        };
    });
}

}  // namespace

void addSettingsCommands(CLI::App& app, Action& action) {
    auto* settings = app.add_subcommand("settings", "read and change the box's own settings");
    settings->require_subcommand(1);
    settings->footer("Example: mivo settings show --simulate");

    // `show`, `set` and `clear-fb` each bind their connection options to an object of their own,
    // kept alive by the lambdas that hold the shared pointer.
    auto showLink = std::make_shared<ConnectionOptions>();
    auto* showCmd = settings->add_subcommand("show", "bus modes, baud-rate codes, SKU, FB state");
    showCmd->footer("Example: mivo settings show --port /dev/ttyUSB0");
    addConnectionOptions(showCmd, *showLink);
    showCmd->callback([&action, showLink] { action = [showLink] { return show(*showLink); }; });

    auto so = std::make_shared<SetOptions>();
    auto* setCmd = settings->add_subcommand("set", "change one or more settings");
    setCmd->footer(
        "Examples:\n  mivo settings set --simulate --nmea 0\n"
        "  mivo settings set --port /dev/ttyUSB0 --auto-request 0 1 500");
    addConnectionOptions(setCmd, so->link);
    setCmd->add_option("--nmea", so->nmea, "NMEA output flag, 0 or 1")->check(CLI::Range(0, 1));
    setCmd->add_option("--fb-flag", so->fbFlag, "FB flag")->check(CLI::Range(0, 255));
    setCmd->add_option("--uart5", so->uart5, "baud-rate code of the UBX link (UART5)")
        ->check(CLI::Range(0, 255));
    setCmd
        ->add_option("--uart", so->uart,
                     "baud-rate code of the box's UART (not answered; the box may then talk "
                     "at another speed)")
        ->check(CLI::Range(0, 255));
    setCmd->add_option("--auto-request", so->autoRequest, "automatic request: PORT MODE PERIOD")
        ->expected(3);
    // The inner lambda copies the shared pointer, not the options, so it sees the values CLI11 has
    // stored by the time it runs.
    setCmd->callback([&action, so] { action = [so] { return set(*so); }; });

    auto clearLink = std::make_shared<ConnectionOptions>();
    auto* clearCmd = settings->add_subcommand("clear-fb", "clear the FB data");
    clearCmd->footer("Example: mivo settings clear-fb --simulate");
    addConnectionOptions(clearCmd, *clearLink);
    // Unlike the maintenance commands below, this one asks no question, and its result is checked
    // as acceptance by the box rather than as mere sending.
    clearCmd->callback([&action, clearLink] {
        action = [clearLink] {
            Connection c(*clearLink);
            require(c.sdk().KV_VC_Clear_FB_Data(), "clearing the FB data");
            std::printf("done\n");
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
