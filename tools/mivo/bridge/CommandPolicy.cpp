#include "CommandPolicy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "log/CanLog.h"

namespace mivo::cli::bridge {

namespace {

// A number of a rule: hex for identifiers ("7DF", "0x7DF"), decimal or 0x-hex for PGNs.
std::optional<uint32_t> ruleNumber(const std::string& text, bool hex) {
    if (hex || text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) return parseHexNumber(text);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
    const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (n > 0xFFFFFFFFul) return {};
    return static_cast<uint32_t>(n);
}

std::string hexText(uint32_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[n & 0xF]);
        n >>= 4;
    } while (n);
    return "0x" + out;
}

}  // namespace

NumberSpans::NumberSpans(const std::string& text, const char* option, bool hex) {
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string part = text.substr(start, comma - start);
        const std::size_t dash = part.find('-'), slash = part.find('/');
        std::optional<uint32_t> a, b;
        uint32_t mask = 0xFFFFFFFF;
        if (slash != std::string::npos) {  // value/mask
            a = b = ruleNumber(part.substr(0, slash), hex);
            const auto m = ruleNumber(part.substr(slash + 1), hex);
            if (m) mask = *m;
            if (!m) a.reset();
        } else if (dash != std::string::npos) {  // low-high
            a = ruleNumber(part.substr(0, dash), hex);
            b = ruleNumber(part.substr(dash + 1), hex);
        } else {
            a = b = ruleNumber(part, hex);
        }
        if (!a || !b || *a > *b) {
            throw std::invalid_argument(std::string(option) + ": cannot read \"" + part +
                                        "\" (a value, low-high or value/mask)");
        }
        spans_.push_back({*a, *b, mask});
        start = comma + 1;
    }
}

bool NumberSpans::contains(uint32_t value) const {
    return std::any_of(spans_.begin(), spans_.end(), [value](const Span& s) {
        return s.mask == 0xFFFFFFFF ? value >= s.low && value <= s.high
                                    : (value & s.mask) == (s.low & s.mask);
    });
}

CommandPolicy::CommandPolicy(const CommandRules& rules)
    : rules_(rules),
      ids_(rules.ids, "--command-ids", true),
      pgns_(rules.pgns, "--command-pgns", false),
      tokens_(rules.rate) {}

std::string CommandPolicy::check(const Command& c, std::chrono::steady_clock::time_point now) {
    int port = 0;
    std::optional<uint32_t> id, pgn;
    if (const auto* can = std::get_if<CanCommand>(&c.what)) {
        port = can->frame.port;
        id = can->frame.id;
    } else if (const auto* j = std::get_if<J1939Command>(&c.what)) {
        port = j->message.port;
        pgn = j->message.pgn;
    } else if (const auto* q = std::get_if<Obd2Command>(&c.what)) {
        port = q->request.port;
        id = q->request.mode ? 0x18DB33F1u : 0x7DFu;  // the functional request's id on the bus
    }
    if (!rules_.ports.empty() &&
        std::find(rules_.ports.begin(), rules_.ports.end(), port) == rules_.ports.end()) {
        return "refused by --command-ports: port " + std::to_string(port) + " is not allowed";
    }
    if (id && !ids_.empty() && !ids_.contains(*id)) {
        return "refused by --command-ids: " + hexText(*id) + " is not in " + rules_.ids;
    }
    if (pgn && !pgns_.empty() && !pgns_.contains(*pgn)) {
        return "refused by --command-pgns: PGN " + std::to_string(*pgn) + " is not in " +
               rules_.pgns;
    }
    if (rules_.rate > 0) {
        // A bucket of `rate` writes, filled at `rate` a second.
        if (filled_ != std::chrono::steady_clock::time_point{}) {
            const double seconds = std::chrono::duration<double>(now - filled_).count();
            tokens_ = std::min(rules_.rate, tokens_ + seconds * rules_.rate);
        }
        filled_ = now;
        if (tokens_ < 1) {
            char rate[32];
            std::snprintf(rate, sizeof rate, "%g", rules_.rate);
            return std::string("refused by --command-rate: more than ") + rate +
                   " bus writes a second";
        }
        tokens_ -= 1;
    }
    return {};
}

}  // namespace mivo::cli::bridge
