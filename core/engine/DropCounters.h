// The drop counters of an engine: what its queues dropped for lack of room, by stream, and
// what its receiver gave up. `Engine::forEachQueue(e, f)` calls `f(queue, slot)` for every
// queue it has, with the slot whose capacity holds it.
#pragma once

#include <cstdint>

#include "core/engine/SharedRows.h"
#include "core/records/records.h"

namespace mivo::engine {

inline std::uint64_t& dropField(KorvelMivoSDK::drop_counters_t& c, Slot slot) {
    switch (slot) {
        case Slot::RawCan:
            return c.rawCan;
        case Slot::J1939:
            return c.j1939;
        case Slot::Obd2:
            return c.obd2;
        case Slot::J1708:
            return c.j1708;
        case Slot::Sensor:
            return c.sensor;
        default:
            return c.other;
    }
}

// The queues' part of the counters; the receiver's part is the caller's to add.
template <typename Engine>
KorvelMivoSDK::drop_counters_t queueDrops(Engine& e) {
    KorvelMivoSDK::drop_counters_t out;
    Engine::forEachQueue(e, [&out](auto& q, Slot slot) { dropField(out, slot) += q.dropped(); });
    return out;
}

template <typename Engine>
void resetQueueDrops(Engine& e) {
    Engine::forEachQueue(e, [](auto& q, Slot) { q.resetDropped(); });
}

// The receiver's part: bytes and frames its scanner gave up.
template <typename Scanner>
void addRejected(const Scanner& scanner, KorvelMivoSDK::drop_counters_t& out) {
    out.rejectedBytes += scanner.rejectedBytes();
    out.rejectedFrames += scanner.rejectedFrames();
}

}  // namespace mivo::engine
