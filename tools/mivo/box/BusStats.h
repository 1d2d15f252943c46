// What mivo can stats counts: frames per port and identifier, the bits they took on the bus,
// the box's CAN error reports and the last error state each told.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "box/ErrorStatus.h"

namespace mivo::cli {

// The bits a classic CAN frame holds on the bus, from its start bit to the end of the
// interframe space, stuff bits not counted (they add up to about a fifth more): 47 for an
// 11-bit identifier, 67 for a 29-bit one, and 8 for each data byte (none in a remote request).
unsigned frameBits(const KorvelMivoSDK::can_message_t& m);

class BusStats {
  public:
    // (extended, identifier) on one port.
    using Key = std::tuple<bool, uint32_t>;
    struct Port {
        uint64_t frames = 0;
        uint64_t bits = 0;
        uint64_t errorReports = 0;
        std::optional<ErrorStatus> state;  // none before the first error report
        std::map<Key, uint64_t> ids;       // frames per identifier
    };

    void frame(const KorvelMivoSDK::can_message_t& m);
    void error(const KorvelMivoSDK::can_error_t& e);
    const std::array<Port, 2>& ports() const { return ports_; }
    // Counts start again at zero; the error states stay, as the box has not changed them.
    void restart();

    // The share of `seconds` at `bitsPerSecond` that `bits` took, in percent; none without a
    // rate (a port off or not known) or time.
    static std::optional<double> loadPercent(uint64_t bits, int bitsPerSecond, double seconds);

  private:
    std::array<Port, 2> ports_{};
};

}  // namespace mivo::cli
