// Dispatch of answer frames by code through the one table of answers (SharedRows::table). A
// row says what its code becomes: the decoder, the queue and its capacity in one function, and
// the event announced once the record is queued. An engine's profile says which codes it
// decodes; the others are consumed and nothing happens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/engine/Guard.h"
#include "core/protocol/Frame.h"

namespace mivo::engine {

// What a queued record is announced as (to the class library's callback lists).
enum class Event : uint8_t { None, RawCan, Obd2, J1939, J1708, Sensor, Adr, CanError };

template <typename Engine>
struct AnswerRow {
    uint8_t code;
    // Decodes the payload and appends its record to the row's queue at the row's capacity: the
    // count after the append, or 0 when nothing was queued (capacity 0, a part that waits for
    // its other half, a failed check).
    int (*queue)(Engine& engine, const Payload& payload);
    Event event;
};

// `Rows::announce(engine, event, code, count)` announces a queued record; `decodes(code)`
// says which rows this table runs.
template <typename Rows>
class AnswerTable {
  public:
    using Engine = typename Rows::Engine;
    using Row = AnswerRow<Engine>;

    // `rows` must live as long as the table (static storage).
    template <std::size_t N>
    AnswerTable(const Row (&rows)[N], bool (*decodes)(uint8_t code)) {
        for (const Row& row : rows)
            if (decodes(row.code)) byCode_[row.code] = &row;
    }

    const Row* row(uint8_t code) const { return byCode_[code]; }

    // Runs the row of the payload's code; a code without a row is consumed and nothing happens.
    bool dispatch(Engine& engine, const Payload& payload) const {
        const Row* r = row(payload.code());
        return r && run(*r, engine, payload);
    }

    // Runs the row of `code` whatever code the payload carries; true when a record was queued.
    bool decodeAs(uint8_t code, Engine& engine, const Payload& payload) const {
        const Row* r = row(code);
        return r && run(*r, engine, payload);
    }

  private:
    // A decoder that throws queues nothing; an event that throws keeps the record queued and the
    // receive path goes on.
    static bool run(const Row& r, Engine& engine, const Payload& payload) {
        const int count = guarded(0, [&] { return r.queue(engine, payload); });
        if (count <= 0) return false;
        if (r.event != Event::None)
            guarded([&] { Rows::announce(engine, r.event, payload.code(), count); });
        return true;
    }

    std::array<const Row*, 256> byCode_{};
};

}  // namespace mivo::engine
