#include "box/BoxSettings.h"

#include "box/BitRates.h"
#include "output/Fields.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

BoxSettings readBoxSettings(MivoSDK& sdk) {
    BoxSettings s;
    if (!sdk.KV_VC_Get_Setting_Info(s.info)) throw Failure("the box did not report its settings");
    SKU_t sku;
    if (sdk.KV_VC_Read_SKU(sku)) s.sku = sku;
    FB_status_t fb;
    if (sdk.KV_VC_Get_FB_Flag(fb)) s.fb = fb;
    return s;
}

std::vector<std::pair<std::string, std::string>> settingsLines(const BoxSettings& s) {
    const setting_info_t& info = s.info;
    const auto mode = [](uint8_t m) { return std::to_string(m) + " (" + modeName(m) + ")"; };
    return {
        {"UART baud-rate code", std::to_string(info.uart_baudRate) + " (a code of the box's own)"},
        {"CAN bit rate port 0", speedCodeText(info.port0_baudRate)},
        {"CAN bit rate port 1", speedCodeText(info.port1_baudRate)},
        {"bus mode port 0", mode(info.port0_mode)},
        {"bus mode port 1", mode(info.port1_mode)},
        {"J1708 mode", mode(info.J1708_mode)},
        {"J1708 retries", std::to_string(info.J1708_retryTimes)},
        {"CAN-to-ADR period", std::to_string(info.CanToAdr_periodTime) + " (in the box's unit)"},
        {"SKU", s.sku ? skuText(*s.sku) : "(no answer)"},
        {"FB", s.fb ? "flag " + std::to_string(s.fb->EnableFlag) + ", calibration " +
                          std::to_string(s.fb->Calibration)
                    : "(no answer)"},
    };
}

JsonLine& addSettings(JsonLine& line, const BoxSettings& s) {
    const setting_info_t& info = s.info;
    line.add("uart_baud_code", info.uart_baudRate)
        .add("port0_speed_code", info.port0_baudRate)
        .add("port1_speed_code", info.port1_baudRate);
    for (const auto& [key, code] : {std::pair{"port0_bitrate", info.port0_baudRate},
                                    {"port1_bitrate", info.port1_baudRate}}) {
        if (const auto rate = bitRateOfCode(code)) {
            line.add(key, rate->bitsPerSecond);
        } else {
            line.addNull(key);
        }
    }
    line.add("port0_mode", info.port0_mode)
        .add("port0_mode_name", modeName(info.port0_mode))
        .add("port1_mode", info.port1_mode)
        .add("port1_mode_name", modeName(info.port1_mode))
        .add("j1708_mode", info.J1708_mode)
        .add("j1708_mode_name", modeName(info.J1708_mode))
        .add("j1708_retries", info.J1708_retryTimes)
        .add("can_to_adr_period", info.CanToAdr_periodTime);
    if (s.sku) {
        line.add("sku", skuText(*s.sku));
    } else {
        line.addNull("sku");
    }
    if (s.fb) return line.add("fb_flag", s.fb->EnableFlag).add("fb_calibration", s.fb->Calibration);
    return line.addNull("fb_flag").addNull("fb_calibration");
}

bool waitForReboot(MivoSDK& sdk, const std::atomic<bool>* stop) {
    const auto until = std::chrono::steady_clock::now() + kRebootWait;
    while (std::chrono::steady_clock::now() < until && !(stop && *stop)) {
        fw_ver_t ver;
        if (sdk.KV_VC_GetFWVer(ver)) return true;
    }
    return false;
}

const std::vector<ByteSetting>& byteSettings() {
    static const std::vector<ByteSetting> settings = {
        {"nmea", 1, &MivoSDK::KV_VC_Set_NMEA_Flag, "the NMEA flag"},
        {"fb_flag", 255, &MivoSDK::KV_VC_Set_FB_Flag, "the FB flag"},
        {"uart5", 255, &MivoSDK::KV_VC_UART5_Config, "the UBX link's (UART5) baud-rate code"},
        {"acc_full_scale", 255, &MivoSDK::KV_VC_Set_Acc_FullScale,
         "the accelerometer's full scale"},
    };
    return settings;
}

const ByteSetting* byteSetting(const std::string& name) {
    for (const ByteSetting& s : byteSettings()) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

}  // namespace mivo::cli
