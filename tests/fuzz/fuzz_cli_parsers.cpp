// The tool's parsers of command-line identifiers, data bytes and "123#DEADBEEF" frames: any
// text. What they accept, written out again, must parse to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/CanLog.h"

namespace {

std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        out += b;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace mivo::cli;
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (const auto n = parseHexNumber(text)) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%X", static_cast<unsigned>(*n));
        if (parseHexNumber(b) != n) std::abort();
    }

    if (const auto bytes = parseHexBytes(text)) {
        if (parseHexBytes(hexOf(*bytes)) != bytes) std::abort();
    }

    if (const auto m = parseFrameSpec(text)) {
        if (m->dlc > 8 || (m->mode == 0 ? m->id > 0x7FF : m->id > 0x1FFFFFFF)) std::abort();
        // The log line's frame part is the same notation.
        const std::string line = candumpLogLine(0, *m);
        const auto again = parseFrameSpec(line.substr(line.rfind(' ') + 1));
        if (!again || again->id != m->id || again->mode != m->mode || again->rtr != m->rtr ||
            again->dlc != m->dlc || (!m->rtr && again->data != m->data))
            std::abort();
        (void)candumpLine(*m);
    }
    return 0;
}
