// The box's settings as the page changes them, and its maintenance commands.
#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "output/Fields.h"
#include "web/Console.h"
#include "web/Requests.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;
using nlohmann::json;
using web::field;
using web::flag;

namespace {

// The CAN bit rates a port takes, with their codes (0: off).
constexpr std::pair<int, CAN_SPEED_E> kSpeeds[] = {{1000000, CAN_SPEED_1M},
                                                   {800000, CAN_SPEED_800K},
                                                   {500000, CAN_SPEED_500K},
                                                   {250000, CAN_SPEED_250K},
                                                   {200000, CAN_SPEED_200K},
                                                   {125000, CAN_SPEED_125K},
                                                   {0, CAN_OFF}};

}  // namespace

int bitrateOf(uint8_t code) {
    for (const auto& [rate, c] : kSpeeds) {
        if (c == code) return rate;
    }
    return 0;
}

JsonLine WebConsole::changeSettings(const json& body) {
    MivoSDK& sdk = link_.sdk();
    std::vector<std::pair<std::string, std::function<bool()>>> steps;
    const auto byte = [&](const char* name, int high) {
        return static_cast<uint8_t>(field(body, name, 0, high));
    };
    for (const auto& [name, value] : body.items()) {
        if (name == "nmea") {
            const uint8_t v = byte("nmea", 1);
            steps.emplace_back(name, [&sdk, v] { return sdk.KV_VC_Set_NMEA_Flag(v); });
        } else if (name == "fb_flag") {
            const uint8_t v = byte("fb_flag", 255);
            steps.emplace_back(name, [&sdk, v] { return sdk.KV_VC_Set_FB_Flag(v); });
        } else if (name == "acc_full_scale") {
            const uint8_t v = byte("acc_full_scale", 255);
            steps.emplace_back(name, [&sdk, v] { return sdk.KV_VC_Set_Acc_FullScale(v); });
        } else if (name == "uart5") {
            const uint8_t v = byte("uart5", 255);
            steps.emplace_back(name, [&sdk, v] { return sdk.KV_VC_UART5_Config(v); });
        } else if (name == "can") {
            const can_config_t cfg = canConfig(value);
            const int rate = bitrateOf(static_cast<uint8_t>(cfg.speed));
            steps.emplace_back(name, [this, &sdk, cfg, rate] {
                const bool ok = sdk.KV_VC_CAN_Config(cfg);
                if (ok) hub_.setBitrate(cfg.port, rate);
                return ok;
            });
        } else {
            throw Failure("unknown setting: " + name + " (nothing was sent)");
        }
    }
    if (steps.empty()) throw Failure("nothing to set");
    std::vector<JsonLine> results;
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
    const int bitrate = field(can, "bitrate", 0, 1000000);
    const auto speed = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                                    [&](const auto& s) { return s.first == bitrate; });
    if (speed == std::end(kSpeeds)) throw Failure("unsupported bit rate");
    cfg.speed = speed->second;
    cfg.canSilent = flag(can, "silent") ? CAN_SILENT_ON : CAN_SILENT_OFF;
    return cfg;
}

JsonLine WebConsole::maintenance(const json& body) {
    if (!flag(body, "confirm")) throw Failure("not confirmed");
    const auto it = body.find("action");
    const std::string action = it != body.end() && it->is_string() ? it->get<std::string>() : "";
    MivoSDK& sdk = link_.sdk();
    bool ok = false;
    std::string outcome = "sent";
    if (action == "save") {
        ok = sdk.KV_VC_Save_Config();
    } else if (action == "factory-reset") {
        ok = sdk.KV_VC_Factory_Reset();
    } else if (action == "uart") {
        ok = sdk.KV_VC_UART_Config(static_cast<uint8_t>(field(body, "code", 0, 255)));
        outcome =
            "sent: the box may now talk at another speed (start mivo web again with "
            "its --baud)";
    } else if (action == "reboot") {
        ok = sdk.KV_VC_System_Reboot();
        if (ok) {
            hub_.setBox(false, "the box is rebooting");
            // A rebooting box is silent for a while; each unanswered request takes about
            // 2 s, and the wait is bounded.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            bool back = false;
            fw_ver_t ver;
            while (!back && !stopping_ && std::chrono::steady_clock::now() < until)
                back = sdk.KV_VC_GetFWVer(ver);
            if (back) {
                for (uint8_t port = 0; port < 2; ++port)
                    setMode(port, hub_.mode(port));
            }
            hub_.setBox(back, back ? "the box is back after the reboot"
                                   : "the box did not answer within 15 s of the reboot");
            outcome = back ? "rebooted" : "no answer after the reboot";
        }
    } else {
        throw Failure("unknown action: " + action);
    }
    hub_.addEvent(ok ? "info" : "error",
                  JsonLine().add("result", ok ? outcome : "not sent").add("command", action),
                  ok ? action + ": " + outcome : action + ": the command could not be sent");
    if (!ok) throw Failure("cannot send the command to the box");
    return JsonLine().add("result", outcome).add("command", action);
}

}  // namespace mivo::cli
