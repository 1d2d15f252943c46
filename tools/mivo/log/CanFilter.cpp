/*
 * Turns candump filter expressions into id, mask and invert triples and tests frames against them.
 * Parsing splits each argument at commas and throws BadCommandLine on the first item it cannot
 * take, so a CanFilters holds only checked filters. Testing rebuilds the flagged SocketCAN
 * identifier of a frame, so that one masked comparison covers number, frame format and remote
 * flag.
 */
#include "log/CanFilter.h"

#include <CLI/CLI.hpp>
#include "log/CanLog.h"
#include "output/Output.h"

namespace mivo::cli {

namespace {

constexpr uint32_t kErrorFlag = 0x20000000;

// "ID:MASK" or "ID~MASK" (without 0x, as candump takes them).
CanIdFilter parseOne(const std::string& text) {
    const std::size_t at = text.find_first_of(":~");
    const auto refuse = [&](const std::string& why) {
        return BadCommandLine("filter " + text + ": " + why +
                              " (give ID:MASK or ID~MASK in hex, e.g. 123:7FF)");
    };
    if (at == std::string::npos) {
        if (!text.empty() && text[0] == '#') {
            throw refuse("error-frame masks are not taken; error reports always show");
        }
        throw refuse("no ':' or '~'");
    }
    const std::string idText = text.substr(0, at);
    const std::string maskText = text.substr(at + 1);
    const auto hexOnly = [](const std::string& s) {
        return !s.empty() && s.size() <= 8 &&
               s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    };
    if (!hexOnly(idText)) throw refuse("the identifier is not up to 8 hex digits");
    if (!hexOnly(maskText)) throw refuse("the mask is not up to 8 hex digits");
    CanIdFilter f;
    f.id = *parseHexNumber(idText);
    f.mask = *parseHexNumber(maskText) & ~kErrorFlag;
    f.invert = text[at] == '~';
    // As candump: eight digits name a 29-bit identifier.
    if (idText.size() == 8) {
        if (f.id > 0x1FFFFFFF) throw refuse("the identifier is above 1FFFFFFF");
        // The flag only counts when the mask has the top bit too: 00000123:7FF also passes an
        // 11-bit 123, 00000123:9FFFFFFF does not.
        f.id |= CanFilters::kExtendedFlag;
    } else if (f.id > 0x7FF) {
        throw refuse("an 11-bit identifier above 7FF (write all 8 digits for a 29-bit one)");
    }
    return f;
}

}  // namespace

CanFilters CanFilters::parse(const std::vector<std::string>& arguments) {
    CanFilters out;
    for (const std::string& argument : arguments) {
        std::size_t start = 0;
        // The <= lets a trailing comma or an empty argument produce one last empty item, which is
        // refused below instead of ignored.
        while (start <= argument.size()) {
            const std::size_t comma = argument.find(',', start);
            const std::string item =
                argument.substr(start, comma == std::string::npos ? comma : comma - start);
            if (item == "j" || item == "J") {
                // A lone j adds no filter, so passes() still lets every frame through.
                out.all_ = true;
            } else if (!item.empty()) {
                out.filters_.push_back(parseOne(item));
            } else {
                throw BadCommandLine("an empty filter in '" + argument + "'");
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return out;
}

// Without j the first matching filter decides, with j the first failing one. A loop that runs out
// means that no filter matched or that all did, which is just what all_ says.
bool CanFilters::passes(uint32_t id, bool extended, bool remote) const {
    if (filters_.empty()) return true;
    const uint32_t full =
        (extended ? (id & 0x1FFFFFFF) | kExtendedFlag : id & 0x7FF) | (remote ? kRemoteFlag : 0);
    for (const CanIdFilter& f : filters_) {
        const bool match = ((full & f.mask) == (f.id & f.mask)) != f.invert;
        if (match && !all_) return true;
        if (!match && all_) return false;
    }
    return all_;
}

void addFilterOption(CLI::App* command, std::vector<std::string>& arguments) {
    // One value per -f, so that an argument after it is not taken as another filter.
    command
        ->add_option("-f,--filter", arguments,
                     "show only frames passing ID:MASK (or not matching ID~MASK), hex, as "
                     "candump takes them; repeat or comma-separate for more (any may match; "
                     "add j for all); the box's filters stay as they are")
        ->type_name("ID:MASK")
        ->allow_extra_args(false);
}

}  // namespace mivo::cli
