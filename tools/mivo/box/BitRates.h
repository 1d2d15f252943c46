// The CAN bit rates of the box's ports: the speed code the box takes and reports, the rate in
// bit/s, and their words ("500 kbit/s"). Every command that reads or shows a port's rate uses
// this one table.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivo::cli {

struct CanBitRate {
    KorvelMivoSDK::CAN_SPEED_E code;
    int bitsPerSecond;  // 0: the port is off
};

// Fastest first, then off.
const std::vector<CanBitRate>& canBitRates();
// The entry of a speed code as the box reports it; none for a code the box does not define.
std::optional<CanBitRate> bitRateOfCode(unsigned code);
// The entry of a rate in bit/s (0: off); none for a rate the box does not run.
std::optional<CanBitRate> bitRateOf(int bitsPerSecond);
// A rate as a user writes it: "500000", "500k", "1M", "off" (or "0"); none for any other.
std::optional<CanBitRate> parseBitRate(const std::string& text);
// "500 kbit/s", "1 Mbit/s", "off".
std::string bitRateWords(const CanBitRate& rate);
// "2 (500 kbit/s)"; "9 (unknown)" for a code the table does not hold.
std::string speedCodeText(unsigned code);
// "1000000, 800000, 500000, 250000, 200000, 125000 or off": the rates a user may give.
std::string bitRateChoices();

}  // namespace mivo::cli
