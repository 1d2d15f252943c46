// Protocol side of the native library: command builders at fixed frame lengths, and the answer
// queues its profile fills through the one answer table (core/engine/SharedRows.h). No callbacks,
// no J1939 filter mirror, no J1708 reassembly; the queues survive open and close, their drop
// counters start again at open.
#pragma once

#include <mutex>
#include <optional>

#include <cstdint>

#include "comPort_hal.h"
#include "core/engine/BoundedQueue.h"
#include "core/engine/ReadBatch.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/messages/obd2/Obd2Frames.h"
#include "core/protocol/Frame.h"
#include "core/records/records.h"

namespace mivo::engine {
template <typename Rows>
class AnswerTable;
template <typename Rows>
struct SharedRows;
enum class Slot : int;
enum class Event : uint8_t;
}  // namespace mivo::engine

namespace MivoSDK_New {

namespace rec = KorvelMivoSDK;

class console : public comPort_hal, public mivo::engine::SharedQueues {
  public:
    // Capacities are fixed here: the profile's for streams and for answers.
    static std::size_t capacity(mivo::engine::Slot slot);
    static constexpr mivo::obd2::Conversion kObd2Conversion = kNativeProfile.obd2;

    console();
    // "console Distructure"; no decoding after this line.
    ~console() override;

    // Descriptors readable while raw CAN frames, or J1939 messages, wait, and from the loss of
    // the open port until it is opened again or closed (each made on first use; -1 when none
    // could be made). Owned here; callers only poll them.
    int rawCanReadyFd();
    int j1939ReadyFd();
    int portLostFd();
    // Brings the lost port's descriptor in line with PortLost(): after each open and close.
    void syncPortLostFd();

    // Resets the drop counters; "Initial console".
    int console_initial();

    // Command builders: each queues its whole frame and returns whether it was queued.
    bool writeGetVersionData();
    bool writeModeActive(uint8_t port, uint8_t mode);
    bool writeQRawCanData(const rec::can_message_t& m);
    bool writeCanCfg(const rec::can_config_t& cfg);
    bool writeCanFilterCfg(const rec::can_filter_config_t& f);
    bool writeGetCanFilter(uint8_t port, uint8_t bank);
    bool writeQJ1939Data(const rec::J1939_message_t& m);
    bool writeJ1939FilterCfg(uint8_t type, uint8_t port, uint32_t pgn);
    bool writJ1939GetFilterCount(uint8_t port);
    bool writJ1939GetFilter(uint8_t port, int index);
    bool writeQObdData(uint32_t Id, const rec::OBD2_message_t& m);
    bool writeQJ1708Data(const rec::J1708_message_t& m);
    bool writeQJ1708FilterCfg(uint8_t type, uint8_t mid);
    bool writJ1708GetFilterCount();
    bool writJ1708GetFilter(uint8_t index);
    bool writeGetAccData();
    bool writeGetGyroData();

    // Empties every queue.
    void clearQueues();

    // Every queue with the slot whose capacity holds it: this engine keeps only the queues
    // both libraries share.
    template <typename F>
    static void forEachQueue(console& e, F&& f) {
        e.forEachShared(f);
    }
    // What the queues dropped and the receiver gave up since the last open.
    rec::drop_counters_t dropCounters();

  private:
    template <typename Rows>
    friend struct mivo::engine::SharedRows;
    template <typename Rows>
    friend class mivo::engine::AnswerTable;
    using Engine = console;
    static console& state(console& e) { return e; }
    // This engine keeps no mirror of the box's J1939 filters.
    static void mirrorJ1939Count(uint8_t, int) {}
    static void mirrorJ1939Filter(const mivo::j1939::FilterEntry&) {}
    static int64_t arrival(console& e) { return e.engine().arrivalMicros(); }
    static bool decodes(uint8_t code) { return kNativeProfile.decodes(code); }
    // No callbacks, so nothing is announced.
    static void announce(console&, mivo::engine::Event, uint8_t, int) {}
    static int j1708Part(console&, const mivo::Payload&, bool) { return 0; }

    // The engine's sink: each read's frames are decoded on the receive thread, its stream
    // records published together. An object of its own, so that the receive thread never calls
    // into this object while its destruction has begun.
    struct Sink : mivo::engine::Engine::Sink {
        explicit Sink(console& owner) : e(owner) {}
        void readBegin() override;
        void frame(const uint8_t* payload, int length) override;
        void readEnd() override;
        std::function<void()> lostAction() override;
        console& e;
        std::optional<mivo::engine::ReadBatch<console>> batch;  // during a read
    };
    Sink sink_{*this};

    // An eventfd whose counter is non-zero exactly while what it stands for holds: records in
    // a stream queue, a lost port.
    struct ReadyFd {
        std::mutex mutex;
        int fd = -1;
    };
    // The descriptor of `ready`; on first use it is made and handed to `bind`, which keeps it
    // set from then on.
    template <typename Bind>
    static int readyFd(ReadyFd& ready, Bind&& bind);
    // Closes the descriptor once `unbind` has stopped what sets it.
    template <typename Unbind>
    static void releaseReadyFd(ReadyFd& ready, Unbind&& unbind);
    static void setReady(int fd, bool isReady);
    template <typename T>
    static int readyFdOf(ReadyFd& ready, mivo::engine::BoundedQueue<T>& q);
    ReadyFd rawCanReady_;
    ReadyFd j1939Ready_;
    ReadyFd portLost_;
    static const mivo::engine::AnswerTable<console>& answers();
};

}  // namespace MivoSDK_New
