// The stream records of one read from the port reach their queues in batches: a reader busy
// with a stream then meets the queue's lock, and is woken, once a batch rather than once a
// record. Nothing waits longer than the decoding of the read (a batch is published every
// BoundedQueue::kBatchPublish records, and before any callback runs). Answer queues are not
// batched, so a request's answer still wakes it at once. `Engine::forEachQueue(e, f)` names
// the queues with their slots.
#pragma once

#include "core/engine/SharedRows.h"

namespace mivo::engine {

template <typename Engine>
class ReadBatch {
  public:
    explicit ReadBatch(Engine& e) : e_(e) {
        Engine::forEachQueue(e_, [](auto& q, Slot s) {
            if (isStreamSlot(s)) q.beginBatch();
        });
    }
    ~ReadBatch() {
        Engine::forEachQueue(e_, [](auto& q, Slot s) {
            if (isStreamSlot(s)) q.endBatch();
        });
    }
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;

    // Publishes what is staged so far and goes on batching: called before a callback runs on
    // the receive thread, so that a callback sees every record announced to it and no reader
    // waits for a callback to finish.
    void publish() {
        Engine::forEachQueue(e_, [](auto& q, Slot s) {
            if (isStreamSlot(s)) q.publish();
        });
    }

  private:
    Engine& e_;
};

}  // namespace mivo::engine
