// Which box is at the other end: its SKU and firmware version, as the box reports them. A box
// that came back under the same port name is the same box only when both match.
#pragma once

#include <KorvelMivoSDK/MivoSDK.h>

#include <optional>
#include <string>

namespace mivo::cli {

struct BoxIdentity {
    std::string sku;       // empty when the box did not answer
    std::string firmware;  // "1.4.2 (year 26, week 51)", empty when the box did not answer
    std::optional<KorvelMivoSDK::fw_ver_t> version;  // the firmware's version record, as answered

    // "SKU MIVO-SIM, firmware 1.4.2 (year 26, week 51)"; "(no answer)" for what is missing.
    std::string text() const;
    bool operator==(const BoxIdentity& other) const {
        return sku == other.sku && firmware == other.firmware;
    }
    bool operator!=(const BoxIdentity& other) const { return !(*this == other); }
};

// Asks the open box for its SKU and firmware version (two requests, each waits for its answer).
BoxIdentity readBoxIdentity(KorvelMivoSDK::MivoSDK& sdk);

// "1.4.2 (year 26, week 51)".
std::string firmwareText(const KorvelMivoSDK::fw_ver_t& ver);
// "1.4.2": main version, revision and beta number.
std::string versionNumber(const KorvelMivoSDK::fw_ver_t& ver);

}  // namespace mivo::cli
