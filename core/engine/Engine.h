// The one engine behind both libraries: it owns this object's hold on the port, the receive
// thread's path from the port's bytes to whole frames, the write path and the request cycle.
// What differs between the libraries is its Profile, plain data. What a frame means is the
// owner's: every completed frame goes to the owner's Sink on the receive thread.
//
// The engine keeps no process-wide state: the port object the engines of one library share
// lives in a PortSession::Slot the owner hands in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/AnswerWait.h"
#include "core/engine/CallError.h"
#include "core/engine/PortSession.h"
#include "core/engine/ReceivePath.h"
#include "core/engine/WriteLock.h"
#include "core/messages/obd2/Obd2Frames.h"
#include "core/protocol/Frame.h"
#include "core/protocol/RxStateMachine.h"

namespace mivo::engine {

// How a command frame reaches the port.
enum class WriteMode {
    // Written on the caller's thread under the engine's write lock, whole, before the call
    // returns; a lock not obtained within Profile::lockWait fails the call unsent.
    CallerThread,
    // Queued whole for the engine's transmit thread, which writes it soon after; the call
    // returns once it is queued.
    TransmitThread,
};

// What makes a library's engine its own. The engine reads the first six; the library's answer
// rows (SharedRows) and command builders read the rest.
struct Profile {
    WaitPolicy wait;                     // how long a request waits for its answer
    WriteMode writeMode;                 //
    std::chrono::milliseconds lockWait;  // CallerThread: the longest wait for the write lock
    std::size_t scratchSize;             // the most one read from the port takes
    bool drainReads;                     // read again while a read fills the scratch buffer
    bool reopenClosesOwn;                // an open over this engine's open port closes it first
    int frameLength;                     // commands' length: 21, or 0 to follow the bus mode
    obd2::Conversion obd2;               // how OBD-II values are converted
    std::size_t streamCapacity;          // of each stream queue; 0: the process-wide settings
    std::size_t answerCapacity;          // of each answer queue
    bool (*decodes)(uint8_t code);       // which rows of the answer table run
};

class Engine {
  public:
    // What the engine tells its owner. frame() and the read brackets run on the receive thread
    // under the engine's receive lock (see underReceiveLock); lostAction() too, and what it
    // returns runs after, with no lock held, so that it may close or destroy the engine.
    struct Sink {
        virtual ~Sink() = default;
        virtual void readBegin() {}
        // A completed frame's payload (code first), 17 or 23 bytes; arrivalMicros() is its time.
        virtual void frame(const uint8_t* payload, int length) = 0;
        virtual void readEnd() {}
        virtual std::function<void()> lostAction() { return {}; }
    };

    Engine(const Profile& profile, PortSession::Slot& processPort);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const Profile& profile() const { return profile_; }

    // The sink frames go to; null: none. Taken under the receive lock.
    void setSink(Sink* sink);
    // No notification reaches this engine after this returns; one in progress is waited for.
    void detach();

    // ---- The port --------------------------------------------------------------------------
    // Puts a new, closed port object in place for this library (closing the one it replaces).
    void replacePort() { session_.replace(); }
    // Opens `name` at `baudRate`; the receiver starts afresh and, in TransmitThread mode, the
    // transmit thread starts. False with the reason in the last error (final() when no other
    // rate can help).
    bool open(const std::string& name, int baudRate);
    // Stops the transmit thread (what it holds gets the stall limit to go out) and closes the
    // port this engine opened if it still holds it; true when one was open.
    bool close();
    // Takes the library's port object out and closes it; with `onlyMine`, only when it is still
    // the one this engine put in place or opened.
    void release(bool onlyMine) { session_.release(onlyMine); }
    PortSession& session() { return session_; }
    const PortSession& session() const { return session_; }
    LastError& lastError() { return error_; }
    const LastError& lastError() const { return error_; }

    // ---- Receiving -------------------------------------------------------------------------
    // Runs `f()` under the receive lock unless the engine is detached: nothing is received
    // meanwhile. Recursive, so that a sink may call it.
    template <typename F>
    void underReceiveLock(F&& f) {
        link_->with([&](Engine&) { f(); });
    }
    // Bytes from no line run through the receiver as if read (tests, replays).
    void feed(const uint8_t* bytes, int count);
    // One byte through the receiver: 21 or 27 when it completes a frame, otherwise 0.
    int feedByte(uint8_t byte);
    // Reads what waits on the open port now, as a notification would.
    void receiveNow();
    // From a sink: the rest of the read being decoded is not (a close from a callback).
    void interrupt();
    // When the frame being handed on came in: microseconds since the epoch.
    int64_t arrivalMicros() const { return rx_.arrivalMicros(); }
    // The receiver forgets a frame in progress.
    void resetReceiver();
    // Bytes and frames the receiver gave up since the last resetRejected().
    std::uint64_t rejectedBytes();
    std::uint64_t rejectedFrames();
    void resetRejected();

    // ---- Writing ---------------------------------------------------------------------------
    // Sends a whole frame as the profile says; false, with the reason in the last error, for an
    // invalid frame, no port of this engine's own, a failed or stalled write, a busy write lock
    // or a full transmit queue.
    bool write(const Frame& frame);
    // The same for bytes already framed.
    bool write(const uint8_t* data, std::size_t n);
    // TransmitThread mode: one byte onto the transmit queue.
    bool pushByte(uint8_t byte);
    // Runs `f()`, which writes; in CallerThread mode under the write lock, so that the frames
    // it writes (their writes do not take the lock again) leave together. False, unrun, when
    // the lock is not obtained within the profile's lockWait; otherwise what `f` returns.
    template <typename F>
    bool writeLocked(F&& f) {
        if (profile_.writeMode != WriteMode::CallerThread || holdsWriteLock()) return f();
        std::unique_lock<WriteLock> lock(writeLock_, profile_.lockWait);
        if (!lock.owns_lock()) {
            error_.set(reason::writeLockBusy(profile_.lockWait));
            return false;
        }
        const HeldBy held(*this);
        return f();
    }
    // As writeLocked, but waiting for the lock however long another writer holds it (each of
    // its writes is bounded by the port's stall limit): for a command that must not be lost.
    template <typename F>
    bool writeLockedWaiting(F&& f) {
        if (profile_.writeMode != WriteMode::CallerThread || holdsWriteLock()) return f();
        const std::lock_guard<WriteLock> lock(writeLock_);
        const HeldBy held(*this);
        return f();
    }
    // The write lock itself (CallerThread mode), for one who must hold it across steps.
    WriteLock& writeLock() { return writeLock_; }
    // The port this engine opened while it is open and its own; otherwise null, with the reason
    // in the last error.
    std::shared_ptr<serial::SerialPort> port();

    // ---- Requests --------------------------------------------------------------------------
    // The request cycle: room for the answer is claimed in `queue`, `send()` writes the
    // request (the write lock is released before the wait), then the wait for the answer
    // within the profile's deadline. True with `out` filled; otherwise the reason is in the
    // last error.
    template <typename Queue, typename Send, typename T>
    bool requestAnswer(Queue& queue, Send&& send, T& out, bool allPolls = false) {
        std::string why;
        if (engine::requestAnswer(profile_.wait, queue, std::forward<Send>(send), out, why,
                                  allPolls))
            return true;
        if (!why.empty()) error_.set(why);
        return false;
    }
    // A request answered by an acknowledgement: true when the box accepted it.
    template <typename Queue, typename Send>
    bool requestAccepted(Queue& ackQueue, Send&& send) {
        std::string why;
        if (engine::requestAccepted(profile_.wait, ackQueue, std::forward<Send>(send), why))
            return true;
        if (!why.empty()) error_.set(why);
        return false;
    }

  private:
    bool holdsWriteLock() const { return lockHolder_.load() == std::this_thread::get_id(); }
    struct HeldBy {
        explicit HeldBy(Engine& e) : e_(e) { e_.lockHolder_.store(std::this_thread::get_id()); }
        ~HeldBy() { e_.lockHolder_.store(std::thread::id()); }
        Engine& e_;
    };
    void onReceive(serial::SerialPort& port);
    std::unique_lock<std::mutex> lifeLock();
    bool writeNow(const uint8_t* data, std::size_t n);
    bool enqueue(const uint8_t* data, std::size_t n);
    void startTx(std::shared_ptr<serial::SerialPort> port);
    void stopTx();
    void txLoop(std::shared_ptr<serial::SerialPort> port);
    bool txAccepting() const;       // with txMutex_ held
    std::string txRefusal() const;  // with txMutex_ held

    const Profile profile_;
    LastError error_;
    PortSession session_;
    std::mutex lifeMutex_;  // open and close against each other (see lifeLock)

    // Receive side, under the link's lock.
    std::shared_ptr<ReceiveLink<Engine>> link_;
    ReceivePath<RxStateMachine> rx_;
    Sink* sink_ = nullptr;

    // CallerThread mode: the write lock and the thread holding it.
    WriteLock writeLock_;
    std::atomic<std::thread::id> lockHolder_{};

    // TransmitThread mode: callers append whole frames while a port is open, only the
    // transmit thread takes bytes out; emptied when the thread stops.
    std::mutex txMutex_;
    std::condition_variable txWake_;
    std::vector<uint8_t> txData_;
    bool txStop_ = true;
    bool txBusy_ = false;  // the thread writes a chunk it took
    std::shared_ptr<serial::SerialPort> txPort_;
    std::thread txThread_;
};

}  // namespace mivo::engine
