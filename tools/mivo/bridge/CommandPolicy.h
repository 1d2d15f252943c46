// What commands from the broker may write to the vehicle's buses beyond "commands on": the
// ports, CAN identifiers and PGNs allowed, and a limit on bus writes a second. A refusal names
// the option whose rule the command breaks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CommandReader.h"

namespace mivo::cli::bridge {

struct CommandRules {
    std::vector<int> ports;  // empty: both
    std::string ids;         // "7DF,7E0-7E7,18DA00F1/1FFFFF00"; empty: any identifier
    std::string pgns;        // "59904,0xEA00,65280-65535"; empty: any PGN
    double rate = 0;         // bus writes a second at most, in bursts of as many; 0: no limit
};

class CommandPolicy {
  public:
    // Throws std::invalid_argument naming the option and the part it cannot read.
    explicit CommandPolicy(const CommandRules& rules);

    // Why `c` (read without an error) may not go to the bus now; empty when it may, and then
    // the write is counted against the rate.
    std::string check(const Command& c, std::chrono::steady_clock::time_point now);

  private:
    struct Span {
        uint32_t low, high, mask;  // value & mask in [low & mask, high & mask]
    };
    static std::vector<Span> readSpans(const std::string& text, const char* option, bool hex);
    static bool inside(const std::vector<Span>& spans, uint32_t value);

    CommandRules rules_;
    std::vector<Span> ids_, pgns_;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point filled_{};
};

}  // namespace mivo::cli::bridge
