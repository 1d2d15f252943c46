// The box's settings as the page changes them, and its maintenance commands.
#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "box/BitRates.h"
#include "box/BoxSettings.h"
#include "output/Fields.h"
#include "web/Console.h"
#include "web/Requests.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;
using nlohmann::json;
using web::field;
using web::flag;

int bitrateOf(uint8_t code) {
    const auto rate = bitRateOfCode(code);
    return rate ? rate->bitsPerSecond : 0;
}

// Works in two passes: the first turns each setting into a stored call, and a bad one throws
// there, before any call has run. The JSON object keeps its keys sorted, so settings go out in
// order of name, not as the page wrote them.
JsonLine WebConsole::changeSettings(const json& body) {
    MivoSDK& sdk = link_.sdk();
    std::vector<std::pair<std::string, std::function<bool()>>> steps;
    for (const auto& [name, value] : body.items()) {
        if (const ByteSetting* setting = byteSetting(name)) {
            const auto v = static_cast<uint8_t>(field(body, setting->name, 0, setting->max));
            // The setting holds a pointer to the SDK method that sends it. The value is captured
            // by copy, because the call runs after this loop round is over.
            steps.emplace_back(name, [&sdk, setting, v] { return (sdk.*setting->send)(v); });
        } else if (name == "can") {
            const can_config_t cfg = canConfig(value);
            const int rate = bitrateOf(static_cast<uint8_t>(cfg.speed));
            steps.emplace_back(name, [this, &sdk, cfg, rate] {
                const bool ok = sdk.KV_VC_CAN_Config(cfg);
                // The bus load is worked out from this rate, so it changes only once the box took
                // the new one.
                if (ok) hub_.setBitrate(cfg.port, rate);
                return ok;
            });
        } else {
            throw Failure("unknown setting: " + name + " (nothing was sent)");
        }
    }
    if (steps.empty()) throw Failure("nothing to set");
    std::vector<JsonLine> results;
    // A refusal does not end the loop: the later settings are still sent, and the refused one has
    // "ok" false in its result.
    for (const auto& [setting, send] : steps) {
        const bool ok = send();
        results.push_back(JsonLine().add("setting", setting).add("ok", ok));
        hub_.addEvent(
            ok ? "info" : "error",
            JsonLine().add("result", ok ? "set" : "refused").add("setting", setting),
            ok ? "the box took the setting " + setting : "the box refused the setting " + setting);
    }
    return JsonLine().add("results", results);
}

can_config_t WebConsole::canConfig(const json& can) {
    if (!can.is_object()) throw Failure("can: not an object");
    can_config_t cfg;
    cfg.port = static_cast<uint8_t>(field(can, "port", 0, 1));
    // The range is only a first bound; a number within it must still be a rate that bitRateOf()
    // knows.
    const auto speed = bitRateOf(field(can, "bitrate", 0, 1000000));
    if (!speed) throw Failure("unsupported bit rate");
    cfg.speed = speed->code;
    cfg.canSilent = flag(can, "silent") ? CAN_SILENT_ON : CAN_SILENT_OFF;
    return cfg;
}

JsonLine WebConsole::maintenance(const json& body) {
    if (!flag(body, "confirm")) throw Failure("not confirmed");
    const auto it = body.find("action");
    // A missing action, or one that is not a string, becomes empty and ends as an unknown action
    // below.
    const std::string action = it != body.end() && it->is_string() ? it->get<std::string>() : "";
    MivoSDK& sdk = link_.sdk();
    bool ok = false;
    std::string outcome = "sent";
    if (action == "save") {
        ok = sdk.KV_VC_Save_Config();
    } else if (action == "factory-reset") {
        ok = sdk.KV_VC_Factory_Reset();
    } else if (action == "uart") {
        // The code is read before the call, so a refused one sends nothing.
        ok = sdk.KV_VC_UART_Config(static_cast<uint8_t>(field(body, "code", 0, 255)));
        outcome =
            "sent: the box may now talk at another speed (start mivo web again with "
            "its --baud)";
    } else if (action == "reboot") {
        ok = sdk.KV_VC_System_Reboot();
        if (ok) {
            // Told before the wait, so the page does not show the box as present while it
            // restarts.
            hub_.setBox(false, "the box is rebooting");
            // Gets stopping_ so that the wait can notice the console shutting down.
            const bool back = waitForReboot(sdk, &stopping_);
            if (back) {
                // Puts back the modes the hub last held, as watch() does for a box that returns;
                // setMode() needs commandMutex_ held here too.
                for (uint8_t port = 0; port < 2; ++port)
                    setMode(port, hub_.mode(port));
            }
            hub_.setBox(back, back ? "the box is back after the reboot"
                                   : "the box did not answer within 15 s of the reboot");
            outcome = back ? "rebooted" : "no answer after the reboot";
        }
    } else {
        // Thrown before the event is added, so an unknown action leaves no trace among the page's
        // events.
        throw Failure("unknown action: " + action);
    }
    // Added before the throw, so a command that could not be sent shows both as an event and as
    // the refusal. A reboot that was sent but not answered still counts as ok, and its outcome
    // says so.
    hub_.addEvent(ok ? "info" : "error",
                  JsonLine().add("result", ok ? outcome : "not sent").add("command", action),
                  ok ? action + ": " + outcome : action + ": the command could not be sent");
    if (!ok) throw Failure("cannot send the command to the box");
    return JsonLine().add("result", outcome).add("command", action);
}

}  // namespace mivo::cli
