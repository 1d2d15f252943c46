// The way received bytes take in both libraries: the port's notification reaches the engine
// through a link that outlives neither, the waiting bytes are read into a scratch buffer and run
// through the variant's per-byte receiver, and each completed frame goes to the engine before
// the next byte is looked at. Nothing here allocates per byte.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/protocol/Frame.h"
#include "core/protocol/RxStateMachine.h"
#include "core/serial/SerialPort.h"

namespace mivo::engine {

// The wall clock in microseconds since the epoch, as arrival times are given.
inline int64_t wallClockMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How long the line must stay quiet before a frame cut short is given up (see
// FrameScanner::settle()).
constexpr std::chrono::milliseconds kQuietSettle{3};

template <typename Receiver>
class ReceivePath {
  public:
    explicit ReceivePath(std::size_t scratchSize) : scratch_(scratchSize) {}

    // Runs `count` bytes through the receiver; for every frame completed, calls
    // `onFrame(payload, payloadLength)` (17 or 23) before the next byte. `arrivalMicros()` gives
    // the frame's handler the time the frame's last byte came in (see stampFrame). Stops early
    // when a frame's handling called interrupt(). The number of frames. Bytes fed here come from
    // no line: their frames share the time of the call.
    template <typename OnFrame>
    int feed(const uint8_t* bytes, int count, OnFrame&& onFrame) {
        interrupted_.store(false);
        return feedUntilInterrupted(bytes, count, 0, onFrame);
    }

    // One receive notification: reads what waits on `port` into the scratch buffer in one read
    // and feeds it; with `drain`, reads again for as long as a read fills the buffer.
    template <typename OnFrame>
    int receive(serial::SerialPort& port, bool drain, OnFrame&& onFrame) {
        interrupted_.store(false);
        const int size = static_cast<int>(scratch_.size());
        const int baud = port.baudRate();
        int frames = 0;
        bool first = true;
        for (;;) {
            const int got = port.read(scratch_.data(), size);
            // Nothing to read at the first read: called again because the line went quiet.
            if (got <= 0) {
                if (first && !port.lost()) return settle(onFrame);
                break;
            }
            first = false;
            frames += feedUntilInterrupted(scratch_.data(), got, baud, onFrame);
            if (!drain || got < size || interrupted_.load()) break;
        }
        // The port went away (this is its last call): what the bytes left complete is handed
        // on, and what remains of a frame is counted as given up.
        if (port.lost()) {
            frames += settle(onFrame);
            rx_.abandon();
            return frames;
        }
        if (rx_.wantsSettle()) port.callAgainWhenQuiet(kQuietSettle);
        return frames;
    }

    // The line went quiet: frames held up by one cut short are handed on.
    template <typename OnFrame>
    int settle(OnFrame&& onFrame) {
        int frames = 0;
        while (const int done = rx_.settle()) {
            ++frames;
            // Held up since the last read: they ended before the bytes still waiting.
            stampFrame(readMicros_, rx_.pending(), done, lastBaud_);
            onFrame(rx_.store(), done - (kShortFrame - kShortPayload));
            if (interrupted_.load()) break;
        }
        return frames;
    }

    // Ends the feed in progress after the frame being handled: the bytes after it belong to a
    // session that was closed meanwhile and are not decoded.
    void interrupt() { interrupted_.store(true); }

    Receiver& receiver() { return rx_; }

    // When the frame being handed on came in: microseconds since the epoch, by its place in the
    // read and the line rate.
    int64_t arrivalMicros() const { return arrivalMicros_; }

  private:
    // The read was taken at `readMicros`; `baud` is the line's rate (0: no line). A frame whose
    // last byte lies `after` bytes before the read's end came in the transfer time of those
    // bytes before the read (10 bits a byte: 8N1 with its start and stop bit). Stamps always
    // rise: a pty, quicker than any line, may bring a read's frames sooner after the last read's
    // than their transfer time, and such a frame is stamped its transfer time after the frame
    // before it, or as late as the read allows, and at least 1 us after the frame before. Only
    // when the clock stepped back by more than kClockStep is that rule dropped.
    void stampFrame(int64_t readMicros, int after, int frameBytes, int baud) {
        const auto transfer = [baud](int64_t bytes) {
            return baud > 0 && bytes > 0 ? (bytes * 10'000'000 + baud / 2) / baud : 0;
        };
        const int64_t last = arrivalMicros_;
        int64_t at = readMicros - transfer(after);
        if (at <= last && last - at < kClockStep) {
            at = std::min(last + transfer(frameBytes), readMicros);
            if (at <= last) at = last + 1;
        }
        arrivalMicros_ = at;
    }
    static constexpr int64_t kClockStep = 1'000'000;

    template <typename OnFrame>
    int feedUntilInterrupted(const uint8_t* bytes, int count, int baud, OnFrame& onFrame) {
        if (!bytes || count <= 0) return 0;
        readMicros_ = wallClockMicros();
        lastBaud_ = baud;
        int frames = 0;
        for (int i = 0, used = 0; i < count; i += used) {
            const int done = rx_.feed(bytes + i, count - i, used);
            if (done == 0) continue;
            ++frames;
            stampFrame(readMicros_, count - (i + used) + rx_.pending(), done, baud);
            onFrame(rx_.store(), done - (kShortFrame - kShortPayload));
            if (interrupted_.load()) break;
        }
        return frames;
    }

    Receiver rx_;
    int64_t arrivalMicros_ = 0;  // of the frame last handed on
    int64_t readMicros_ = 0;     // when the last read was taken
    int lastBaud_ = 0;
    std::vector<uint8_t> scratch_;
    std::atomic<bool> interrupted_{false};
};

// Lets a port's notification thread reach an engine only while the engine exists: the engine
// detaches on its way out, after which notifications find nobody. Recursive, so that a callback
// may initialise or open the engine again on the receive thread.
template <typename Owner>
class ReceiveLink {
  public:
    explicit ReceiveLink(Owner* owner) : owner_(owner) {}

    // Runs `f(owner)` under the link's lock unless the owner is gone; waits for a notification
    // in progress.
    template <typename F>
    void with(F&& f) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (owner_) f(*owner_);
    }
    void detach() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        owner_ = nullptr;
    }

    // A receive handler for a port object that calls `deliver(owner, port)` through `link`.
    template <typename Deliver>
    static serial::SerialPort::ReceiveHandler handler(std::shared_ptr<ReceiveLink> link,
                                                      Deliver deliver) {
        return [link = std::move(link), deliver](serial::SerialPort& port) {
            link->with([&](Owner& owner) { deliver(owner, port); });
        };
    }

  private:
    std::recursive_mutex mutex_;
    Owner* owner_;
};

}  // namespace mivo::engine
