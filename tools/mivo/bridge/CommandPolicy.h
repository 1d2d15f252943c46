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

// A list of numbers as the options write them: "7DF,7E0-7E7,18DA00F1/1FFFFF00" (a value,
// low-high, value/mask), hex for identifiers, decimal or 0x-hex for PGNs.
class NumberSpans {
  public:
    NumberSpans() = default;
    // Throws std::invalid_argument naming `option` and the part it cannot read.
    NumberSpans(const std::string& text, const char* option, bool hex);
    bool empty() const { return spans_.empty(); }
    bool contains(uint32_t value) const;

  private:
    struct Span {
        uint32_t low, high, mask;  // value & mask in [low & mask, high & mask]
    };
    std::vector<Span> spans_;
};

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
    CommandRules rules_;
    NumberSpans ids_, pgns_;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point filled_{};
};

}  // namespace mivo::cli::bridge
