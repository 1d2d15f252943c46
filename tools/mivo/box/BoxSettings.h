// The box's own settings as the tool reads and changes them, for `mivo settings` and the web
// console alike: the setting record with the SKU and the FB state beside it, and the one-byte
// settings a command may change by name.
#pragma once

#include <KorvelMivoSDK/MivoSDK.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output/Json.h"

namespace mivo::cli {

struct BoxSettings {
    KorvelMivoSDK::setting_info_t info;
    std::optional<KorvelMivoSDK::SKU_t> sku;       // none when the box did not answer
    std::optional<KorvelMivoSDK::FB_status_t> fb;  // none when the box did not answer
};

// Asks the box for its settings, its SKU and its FB state (three requests, each waits for its
// answer); Failure("the box did not report its settings") when the first goes unanswered.
BoxSettings readBoxSettings(KorvelMivoSDK::MivoSDK& sdk);

// One "label  value" pair per line in display order: codes with their meaning beside them
// ("2 (500 kbit/s)"), "(no answer)" for the SKU or FB state the box did not report.
std::vector<std::pair<std::string, std::string>> settingsLines(const BoxSettings& settings);
// "uart_baud_code", "port0_speed_code", "port0_bitrate" (bit/s, 0 for off, null for a code the
// tool does not know), "port0_mode", "port0_mode_name", ..., "sku", "fb_flag" and
// "fb_calibration" (null where the box did not answer).
JsonLine& addSettings(JsonLine& line, const BoxSettings& settings);

// How long a rebooted box is waited for.
constexpr std::chrono::seconds kRebootWait{15};
// After a reboot: asks the box for its firmware version until it answers (each unanswered
// request takes about 2 s), for at most kRebootWait or until `stop` turns true; true when it
// answered.
bool waitForReboot(KorvelMivoSDK::MivoSDK& sdk, const std::atomic<bool>* stop = nullptr);

// A setting of one byte that a command changes by its name.
struct ByteSetting {
    const char* name;  // as JSON names it, "fb_flag"; the command line writes "--fb-flag"
    int max;           // values from 0
    bool (KorvelMivoSDK::MivoSDK::*send)(uint8_t);
    const char* what;  // "the FB flag"
};
// The NMEA flag, the FB flag, the UBX link's (UART5) baud-rate code and the accelerometer's
// full scale.
const std::vector<ByteSetting>& byteSettings();
// The entry named `name` ("nmea"); null for a name it does not hold.
const ByteSetting* byteSetting(const std::string& name);

}  // namespace mivo::cli
