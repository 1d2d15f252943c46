// What the class library's façade holds beside the engine (core/engine/Engine.h, in
// comPort_hal's Link): the answer queues, the J1708 reassembly, the kept request frames, the
// callback lists a read takes and the searching open's state. It lives behind console's private
// pointer so that the installed headers and the object's size do not change with it. Included
// by the library's sources and by its tests' seam only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "KorvelMivoSDK/console.h"
#include "core/engine/AnswerTable.h"
#include "core/engine/BoundedQueue.h"
#include "core/engine/CallError.h"
#include "core/engine/Engine.h"
#include "core/engine/PortSession.h"
#include "core/engine/ReadBatch.h"
#include "core/engine/SharedRows.h"
#include "core/engine/WriteLock.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/messages/obd2/Obd2Frames.h"
#include "core/protocol/Frame.h"
#include "core/protocol/RxStateMachine.h"
#include "core/records/records.h"

namespace KorvelMivoSDK {

using mivo::engine::BoundedQueue;
using mivo::engine::WriteLock;

// The class library's profile of the engine: commands written on the caller's thread under the
// write lock (500 ms at most for it), answers waited for 2000 ms, the frame length of the bus
// mode, floating OBD-II conversion, queue capacities set process-wide (KV_VC_SetQueueBuffer),
// every answer decoded.
constexpr bool decodesEveryAnswer(uint8_t) {
    return true;
}
inline constexpr mivo::engine::Profile kClassLibraryProfile{
    mivo::engine::kClassLibraryWait,
    mivo::engine::WriteMode::CallerThread,
    std::chrono::milliseconds(500),
    327680,  // larger than the port's 64 KiB receive buffer: one read takes everything waiting
    false,   // one read a notification
    false,   // an open over this object's open port is refused
    0,       // 21 bytes, 27 in J1708 mode
    mivo::obd2::Conversion::Classic,
    0,  // KV_VC_SetQueueBuffer's capacities
    5,
    &decodesEveryAnswer,
};

// The engine of this SDK object, on the class library's port object.
struct comPort_hal::Link {
    Link();
    mivo::engine::Engine engine;
    std::atomic<bool> initialised{false};
};

// Capacities of the configurable queues, process-wide.
struct Capacities {
    std::atomic<uint16_t> rawCan{1000};
    std::atomic<uint16_t> obd2{1000};
    std::atomic<uint16_t> j1939{1000};
    std::atomic<uint16_t> j1708{1000};
    std::atomic<uint16_t> sensor{1000};
    std::atomic<uint16_t> qA{5};
};
Capacities& capacities();
constexpr std::size_t kAnswerQueueSize = kClassLibraryProfile.answerCapacity;

// Takes the oldest record of a stream with its arrival time, waiting up to `timeoutMs` for one
// to be queued (none at 0 or less). False when none came.
template <typename T>
bool takeArrived(BoundedQueue<T>& queue, T& out, int64_t& arrivalMicros, int timeoutMs = 0) {
    auto e =
        timeoutMs > 0 ? queue.popEntryFor(std::chrono::milliseconds(timeoutMs)) : queue.popEntry();
    if (!e) return false;
    out = e->value;
    arrivalMicros = e->arrivalMicros;
    return true;
}

struct console::Impl : mivo::engine::SharedQueues {
    explicit Impl(console* owner);

    // Every queue with the slot whose capacity holds it.
    template <typename F>
    static void forEachQueue(Impl& s, F&& f) {
        s.forEachShared(f);
    }

    // J1708 reassembly of messages split over two frames; touched by the receive thread and
    // by open only.
    std::unique_ptr<J1708_message_t> j1708data_21_keep;
    bool J1708_DataFirstComing = false;

    // Data request frames for the sensor stream, built once and reused.
    std::unique_ptr<mivo::Frame> accDataFrame_;
    std::unique_ptr<mivo::Frame> gyroDataFrame_;

    // What the receive thread keeps while it decodes one read; null otherwise.
    struct ReadScope;
    ReadScope* read = nullptr;

    // What the engine tells this object, on the receive thread (made once, with the object).
    struct Sink;
    std::unique_ptr<Sink> sink;

    // The searching open's port name and rate, its progress.
    std::string PortstrKeep;
    std::function<void(int)> baudSearchProgress_;
    int baudratekeep = -1;
};

// The answer table of the class library and what its rows reach: the engine's state, the
// capacities, the arrival time of the frame being decoded.
struct console::Rows {
    using Engine = console;
    static Impl& state(console& e) { return *e.impl_; }
    static int64_t arrival(console& e);
    static std::size_t capacity(mivo::engine::Slot slot);
    static const mivo::obd2::Conversion kObd2Conversion;

    static const mivo::engine::AnswerTable<Rows>& table();
    static bool decodes(uint8_t code) { return kClassLibraryProfile.decodes(code); }
    static void announce(console& e, mivo::engine::Event event, uint8_t code, int count);
    template <typename List, typename Raise>
    static void announceTo(Impl* impl, const std::shared_ptr<List>& member, Raise&& raise);
    // Runs the row of `code` on the payload; true when a record was queued.
    static bool decode(console& e, uint8_t code, const uint8_t* data, int len);
    // The host-side mirror of the box's J1939 filters (process-wide).
    static void mirrorJ1939Count(uint8_t port, int count);
    static void mirrorJ1939Filter(const mivo::j1939::FilterEntry& entry);
    static int j1708Part(console& e, const mivo::Payload& p, bool second);
};

// A callback list as a read's events take it: loaded once, at the read's first event of its
// kind.
template <typename List>
struct TakenList {
    std::shared_ptr<List> list;
    bool taken = false;
};

// Kept while the receive thread decodes one read: the stream queues' batch, and the callback
// lists the read's events go to. The lists are loaded once a read rather than once a frame: an
// open replaces them only after a close, and a close ends the read.
struct console::Impl::ReadScope {
    explicit ReadScope(Impl& s) : engine(s), batch(s) { engine.read = this; }
    ~ReadScope() { engine.read = nullptr; }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

    Impl& engine;
    mivo::engine::ReadBatch<Impl> batch;
    std::tuple<TakenList<mivoSDK_CanEventSource>, TakenList<mivoSDK_J1708EventSource>,
               TakenList<mivoSDK_SensorEventSource>, TakenList<mivoSDK_AdrEventSource>,
               TakenList<mivoSDK_CanErrEventSource>>
        lists;
};

struct console::Impl::Sink : mivo::engine::Engine::Sink {
    explicit Sink(console* owner) : e(owner) {}
    void readBegin() override;
    void frame(const uint8_t* payload, int length) override;
    void readEnd() override;
    std::function<void()> lostAction() override;
    console* e;
    std::optional<ReadScope> scope;
};

inline console::Impl::Impl(console* owner) : sink(std::make_unique<Sink>(owner)) {}

}  // namespace KorvelMivoSDK
