#include "box/BitRates.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

const std::vector<CanBitRate>& canBitRates() {
    static const std::vector<CanBitRate> rates = {
        {CAN_SPEED_1M, 1000000},
        {CAN_SPEED_800K, 800000},
        {CAN_SPEED_500K, 500000},
        {CAN_SPEED_250K, 250000},
        {CAN_SPEED_200K, 200000},
        {CAN_SPEED_125K, 125000},
        {CAN_OFF, 0},
    };
    return rates;
}

std::optional<CanBitRate> bitRateOfCode(unsigned code) {
    for (const CanBitRate& r : canBitRates()) {
        if (static_cast<unsigned>(r.code) == code) return r;
    }
    return std::nullopt;
}

std::optional<CanBitRate> bitRateOf(int bitsPerSecond) {
    for (const CanBitRate& r : canBitRates()) {
        if (r.bitsPerSecond == bitsPerSecond) return r;
    }
    return std::nullopt;
}

std::optional<CanBitRate> parseBitRate(const std::string& text) {
    if (text == "off") return bitRateOfCode(CAN_OFF);
    for (const CanBitRate& r : canBitRates()) {
        const int bps = r.bitsPerSecond;
        if (text == std::to_string(bps) ||
            (bps % 1000 == 0 && bps > 0 && text == std::to_string(bps / 1000) + "k") ||
            (bps % 1000000 == 0 && bps > 0 && text == std::to_string(bps / 1000000) + "M")) {
            return r;
        }
    }
    return std::nullopt;
}

std::string bitRateWords(const CanBitRate& rate) {
    const int bps = rate.bitsPerSecond;
    if (bps == 0) return "off";
    if (bps % 1000000 == 0) return std::to_string(bps / 1000000) + " Mbit/s";
    return std::to_string(bps / 1000) + " kbit/s";
}

std::string speedCodeText(unsigned code) {
    const auto rate = bitRateOfCode(code);
    return std::to_string(code) + " (" + (rate ? bitRateWords(*rate) : "unknown") + ")";
}

std::string bitRateChoices() {
    std::string list;
    const auto& rates = canBitRates();
    for (std::size_t i = 0; i < rates.size(); ++i) {
        if (i > 0) list += i + 1 == rates.size() ? " or " : ", ";
        list += rates[i].bitsPerSecond ? std::to_string(rates[i].bitsPerSecond) : "off";
    }
    return list;
}

}  // namespace mivo::cli
