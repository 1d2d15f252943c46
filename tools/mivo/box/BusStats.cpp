#include "box/BusStats.h"

namespace mivo::cli {

unsigned frameBits(const KorvelMivoSDK::can_message_t& m) {
    const unsigned bytes = m.rtr ? 0 : (m.dlc > 8 ? 8 : m.dlc);
    return (m.mode ? 67u : 47u) + 8 * bytes;
}

void BusStats::frame(const KorvelMivoSDK::can_message_t& m) {
    Port& p = ports_[m.port ? 1 : 0];
    ++p.frames;
    p.bits += frameBits(m);
    ++p.ids[Key{m.mode != 0, m.mode ? m.id & 0x1FFFFFFF : m.id & 0x7FF}];
}

void BusStats::error(const KorvelMivoSDK::can_error_t& e) {
    Port& p = ports_[e.port ? 1 : 0];
    ++p.errorReports;
    p.state = decodeErrorStatus(e.err_status);
}

void BusStats::restart() {
    for (Port& p : ports_) {
        p.frames = 0;
        p.bits = 0;
        p.errorReports = 0;
        p.ids.clear();
    }
}

std::optional<double> BusStats::loadPercent(uint64_t bits, int bitsPerSecond, double seconds) {
    if (bitsPerSecond <= 0 || seconds <= 0) return std::nullopt;
    return 100.0 * static_cast<double>(bits) / (static_cast<double>(bitsPerSecond) * seconds);
}

}  // namespace mivo::cli
