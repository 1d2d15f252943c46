// J1939 messages, J1939 port set-up, and the box's J1939 filters with their host-side mirror.
#include <array>
#include <atomic>
#include <thread>

#include "KorvelMivoSDK/MivoSDK.h"
#include "RequestCycle.h"
#include "core/messages/j1939/J1939Frames.h"

namespace KorvelMivoSDK {

using mivo::Payload;
namespace j1939 = mivo::j1939;

static_assert(kJ1939TableRows == j1939::kRows, "mirror and table differ in size");
static_assert(kJ1939FilterEmpty == j1939::kEmpty, "two empty marks");

namespace {

// What the box reported about one port's filters: the mirror (pPort0J1939Filter or
// pPort1J1939Filter) and the count (m_Port0J1939totalCnt or m_Port1J1939totalCnt). One per
// process; the receive thread writes entries while a removal on a caller's thread reads them,
// so every entry and the count are atomics read and written whole.
struct PortFilters {
    std::array<std::atomic<uint32_t>, kJ1939TableRows> mirror;
    std::atomic<uint16_t> totalCnt{0};

    PortFilters() { clear(); }
    void clear() {
        for (auto& e : mirror)
            e.store(kJ1939FilterEmpty, std::memory_order_relaxed);
    }
    j1939::FilterTable snapshot() const {
        j1939::FilterTable t;
        for (std::size_t r = 0; r < t.size(); ++r)
            t[r] = mirror[r].load(std::memory_order_relaxed);
        return t;
    }
};

PortFilters& portFilters(uint8_t port) {
    static PortFilters port0;
    static PortFilters port1;
    return port == 0 ? port0 : port1;
}

}  // namespace

// ---- Engine: mirror ---------------------------------------------------------------------------

void console::clearJ1939Mirrors() {
    portFilters(0).clear();
    portFilters(1).clear();
}

uint32_t console::J1939FilterMirror(uint8_t port, int row) {
    if (row < 0 || row >= kJ1939TableRows) return kJ1939FilterEmpty;
    return portFilters(port).mirror[static_cast<std::size_t>(row)].load();
}

uint16_t console::J1939FilterTotal(uint8_t port) {
    return portFilters(port).totalCnt.load();
}

// ---- Engine: writers --------------------------------------------------------------------------

bool console::writeQJ1939Data(const J1939_message_t& j1939data, int leng) {
    return sendFrame(j1939::encodeData(j1939data, leng));
}

bool console::writeJ1939FilterCfg(uint8_t type, uint8_t port, uint32_t pgn, int leng) {
    try {
        const uint8_t group = j1939::priorityGroupOfPgn(pgn);
        if (type == 3) return VC_J1939Filter_ResetAll(port, group, leng);
        if (type == 2) return VC_J1939Filter_Remove(port, group, pgn, leng);
        return VC_J1939Filter_Add(port, 0, pgn, leng);
    } catch (...) {
        return false;
    }
}

// The bank comes from the PGN's row, whatever the caller names. A PGN the box's table lacks
// would go out as row 0, a filter for another PGN: it is refused and nothing is sent.
bool console::VC_J1939Filter_Add(uint8_t port, uint8_t bank, uint32_t pgn, int leng) {
    (void)bank;
    if (!j1939::inPgnTable(pgn)) return false;
    return sendFrame(j1939::encodeFilterAdd(port, pgn, leng));
}

// Runs under the caller's hold of the write lock, so the reset and all re-adds reach the box
// back to back.
bool console::VC_J1939Filter_Remove(uint8_t port, uint8_t bank, uint32_t pgn, int leng) {
    try {
        PortFilters& filters = portFilters(port);
        const j1939::RemovalPlan plan =
            j1939::planRemoval(filters.snapshot(), filters.totalCnt.load(), pgn);
        filters.totalCnt.store(plan.count);
        VC_J1939Filter_ResetAll(port, bank, leng);  // a lost reset shows in the acknowledgement
        for (uint32_t readd : plan.readds) {
            if (!VC_J1939Filter_Add(port, bank, readd, leng)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool console::VC_J1939Filter_ResetAll(uint8_t port, uint8_t bank, int leng) {
    return sendFrame(j1939::encodeFilterReset(port, bank, leng));
}

bool console::writJ1939GetFilterCount(uint8_t port, int leng) {
    return sendFrame(j1939::encodeFilterCountRequest(port, leng));
}

bool console::writJ1939GetFilter(uint8_t port, int index, int leng) {
    return sendFrame(j1939::encodeFilterRead(port, index, leng));
}

// ---- Engine: decoders -------------------------------------------------------------------------

// The mirror is in force before the answer is queued: a waiting request wakes on the push and
// its caller may read the mirror at once.
void console::Rows::mirrorJ1939Count(uint8_t port, int count) {
    portFilters(port).totalCnt.store(static_cast<uint16_t>(count));
}
void console::Rows::mirrorJ1939Filter(const j1939::FilterEntry& entry) {
    portFilters(entry.port).mirror[static_cast<std::size_t>(entry.row)].store(entry.pgn);
}
// ---- Engine: queue readers --------------------------------------------------------------------

std::optional<J1939_message_t> console::GotQJ1939Data() {
    return impl_->j1939dataQueue.pop();
}
int console::GotQJ1939Data_count() {
    return impl_->j1939dataQueue.count();
}
int console::GotQJ1939filterTotal(uint8_t port) {
    return impl_->j1939FilterCntQueue(port).pop().value_or(0);
}
int console::GotQJ1939filter_QCnt(uint8_t port) {
    return impl_->j1939FilterCntQueue(port).count();
}
uint32_t console::GotQJ1939filterData(uint8_t port) {
    return impl_->j1939FilterQueue(port).pop().value_or(kJ1939FilterEmpty);
}
int console::GotQJ1939filterData_count(uint8_t port) {
    return impl_->j1939FilterQueue(port).count();
}

// ---- SDK operations ---------------------------------------------------------------------------

bool MivoSDK::KV_VC_J1939_Read(J1939_message_t& j1939Data) {
    auto m = GotQJ1939Data();
    if (!m) return false;
    j1939Data = *m;
    return true;
}

int MivoSDK::KV_VC_J1939_Read_Count() {
    return GotQJ1939Data_count();
}

bool MivoSDK::KV_VC_J1939_Read(J1939_message_t& j1939Data, int64_t& arrivalMicros) {
    return takeArrived(impl_->j1939dataQueue, j1939Data, arrivalMicros);
}

bool MivoSDK::KV_VC_J1939_Read_Wait(J1939_message_t& j1939Data, int64_t& arrivalMicros,
                                    int timeoutMs) {
    return takeArrived(impl_->j1939dataQueue, j1939Data, arrivalMicros, timeoutMs);
}

bool MivoSDK::KV_VC_J1939_Write(const J1939_message_t& j1939data) {
    return writeOnly([&](int leng) { return writeQJ1939Data(j1939data, leng); });
}

bool MivoSDK::KV_VC_J1939Port_Config(uint8_t port) {
    return requestAck([&](int leng) { return writeCanCfg(j1939::portConfig(port), leng); });
}

bool MivoSDK::KV_VC_J1939Filter_Config(uint8_t type, uint8_t port, uint32_t pgn) {
    return requestAck([&](int leng) { return writeJ1939FilterCfg(type, port, pgn, leng); });
}

// Counts are not matched to requests, so the whole wait is always spent and the last count to
// arrive wins.
int MivoSDK::KV_VC_J1939_get_filter_count(uint8_t port) {
    int count = 0;
    return KV_VC_J1939_get_filter_count(port, count) ? count : 0;
}

bool MivoSDK::KV_VC_J1939_get_filter_count(uint8_t port, int& count) {
    int last = 0;
    if (!requestAnswer([&](int leng) { return writJ1939GetFilterCount(port, leng); },
                       impl_->j1939FilterCntQueue(port), last, true))
        return false;
    count = last;
    return true;
}

bool MivoSDK::KV_VC_J1939Filter_Get(uint8_t port, int index, uint32_t& j1939FilterData) {
    return requestAnswer([&](int leng) { return writJ1939GetFilter(port, index, leng); },
                         impl_->j1939FilterQueue(port), j1939FilterData);
}

}  // namespace KorvelMivoSDK
