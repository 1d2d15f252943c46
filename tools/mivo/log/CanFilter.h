// Host-side identifier filters in candump's notation, shared by the dumps and the sniffer:
// they choose what the tool shows and logs and leave the box's own acceptance filters alone.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <cstdint>
#include <string>
#include <vector>

#include "box/CliTypes.h"

namespace mivo::cli {

// One filter as SocketCAN holds it: identifiers carry 0x80000000 for a 29-bit frame and
// 0x40000000 for a remote request; a frame matches when (its id & mask) == (id & mask),
// or, inverted, when they differ.
struct CanIdFilter {
    uint32_t id = 0;
    uint32_t mask = 0;
    bool invert = false;
};

class CanFilters {
  public:
    static constexpr uint32_t kExtendedFlag = 0x80000000;
    static constexpr uint32_t kRemoteFlag = 0x40000000;

    // candump's filters, each "ID:MASK" or "ID~MASK" (hex; an identifier of 8 digits is a
    // 29-bit one), several per argument when comma-separated; a "j" among them makes a frame
    // pass only when every filter matches instead of any. BadCommandLine, naming the filter
    // and what is wrong, for anything else.
    static CanFilters parse(const std::vector<std::string>& arguments);

    // No filters: every frame passes.
    bool empty() const { return filters_.empty(); }
    bool passes(uint32_t id, bool extended, bool remote) const;
    bool passes(const KorvelMivoSDK::can_message_t& m) const {
        return passes(m.id, m.mode != 0, m.rtr != 0);
    }
    const std::vector<CanIdFilter>& filters() const { return filters_; }

  private:
    std::vector<CanIdFilter> filters_;
    bool all_ = false;
};

// -f,--filter, as often as wanted, into `arguments` (parse them with CanFilters::parse).
void addFilterOption(CLI::App* command, std::vector<std::string>& arguments);

}  // namespace mivo::cli
