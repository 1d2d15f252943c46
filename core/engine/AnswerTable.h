// Dispatch of answer frames by code through a table, one per engine variant. A row says what
// its code becomes: the decoder, the queue and its capacity in one function, and the event
// raised once the record is queued. Adding an answer code is one row and one decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/engine/Guard.h"
#include "core/protocol/Frame.h"

namespace mivo::engine {

template <typename Engine>
struct AnswerRow {
    uint8_t code;
    // Decodes the payload and appends its record to the row's queue at the row's capacity: the
    // count after the append, or 0 when nothing was queued (capacity 0, a part that waits for
    // its other half, a failed check).
    int (*queue)(Engine& engine, const Payload& payload);
    // Announces the new count with the frame's code; null for rows without an event.
    void (*raise)(Engine& engine, uint8_t code, int count);
};

template <typename Engine>
class AnswerTable {
  public:
    // `rows` must live as long as the table (static storage).
    template <std::size_t N>
    explicit AnswerTable(const AnswerRow<Engine> (&rows)[N]) {
        for (const AnswerRow<Engine>& row : rows)
            byCode_[row.code] = &row;
    }

    const AnswerRow<Engine>* row(uint8_t code) const { return byCode_[code]; }

    // Runs the row of the payload's code; a code without a row is consumed and nothing happens.
    bool dispatch(Engine& engine, const Payload& payload) const {
        const AnswerRow<Engine>* r = row(payload.code());
        return r && run(*r, engine, payload);
    }

    // Runs the row of `code` whatever code the payload carries; true when a record was queued.
    bool decodeAs(uint8_t code, Engine& engine, const Payload& payload) const {
        const AnswerRow<Engine>* r = row(code);
        return r && run(*r, engine, payload);
    }

  private:
    // A decoder that throws queues nothing; an event that throws keeps the record queued and the
    // receive path goes on.
    static bool run(const AnswerRow<Engine>& r, Engine& engine, const Payload& payload) {
        const int count = guarded(0, [&] { return r.queue(engine, payload); });
        if (count <= 0) return false;
        if (r.raise) guarded([&] { r.raise(engine, payload.code(), count); });
        return true;
    }

    std::array<const AnswerRow<Engine>*, 256> byCode_{};
};

}  // namespace mivo::engine
