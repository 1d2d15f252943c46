// The box streaming at full speed: a thread writes frames to the far end of a pseudo-terminal
// until stopped, so that a test can pull the plug while the engine is busy receiving.
#pragma once

#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace mivo::test {

class Streamer {
  public:
    // Writes `burst` (whole frames) again and again to `peer`.
    Streamer(const PtyPeer& peer, Bytes burst)
        : peer_(peer), burst_(std::move(burst)), thread_([this] { run(); }) {}
    ~Streamer() { stop(); }
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // Stops after the burst being written; then writes half a frame, so that the engine is
    // left in the middle of one.
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        ::write(peer_.masterFd(), burst_.data(), 7);
    }

    long bursts() const { return bursts_.load(); }

  private:
    void run() {
        while (!stop_) {
            if (!peer_.send(burst_)) break;
            ++bursts_;
        }
    }

    const PtyPeer& peer_;
    const Bytes burst_;
    std::atomic<bool> stop_{false};
    std::atomic<long> bursts_{0};
    std::thread thread_;
};

}  // namespace mivo::test
