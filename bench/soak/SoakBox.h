// Pieces the soak programs share: their duration argument, a box on a pseudo-terminal that
// answers version requests and can flood raw CAN answers as fast as the terminal takes them,
// and the figures they print.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/protocol/RxStateMachine.h"
#include "support/ProcessCounters.h"
#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace mivo::soak {

using mivo::test::Bytes;

// argv[1] as a positive number, else `fallback`.
inline long argument(int argc, char** argv, long fallback) {
    if (argc < 2) return fallback;
    const long v = std::strtol(argv[1], nullptr, 10);
    return v > 0 ? v : fallback;
}

// The box: one thread that answers every version request (0x06) with firmware 1.2.3 and, when
// flooding, writes bursts of raw CAN answers in between.
class SoakBox {
  public:
    explicit SoakBox(bool flood) : flood_(flood), burst_(mivo::test::numberedCanAnswers(100)) {
        thread_ = std::thread([this] { run(); });
    }
    ~SoakBox() {
        stop_ = true;
        thread_.join();
    }
    SoakBox(const SoakBox&) = delete;
    SoakBox& operator=(const SoakBox&) = delete;

    const std::string& path() const { return peer_.path(); }
    long framesSent() const { return frames_.load(); }
    long versionRequests() const { return requests_.load(); }

  private:
    // Never blocks on the terminal, so that the box stops on time even with no one reading;
    // what is written goes out whole frame after whole frame, answers between bursts.
    void run() {
        const Bytes answer = mivo::test::frame(0xA1, {1, 2, 3, 26, 52});
        const int fd = peer_.masterFd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        mivo::RxStateMachine rx;
        uint8_t buf[4096];
        long owed = 0;
        const Bytes* out = nullptr;
        std::size_t at = 0;
        while (!stop_) {
            if (!out && owed > 0) {
                --owed;
                out = &answer;
            } else if (!out && flood_) {
                out = &burst_;
            }
            pollfd p{fd, static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (p.revents & POLLIN) {
                const ssize_t got = ::read(fd, buf, sizeof buf);
                for (ssize_t i = 0; i < got; ++i) {
                    if (rx.feed(buf[i]) == mivo::kShortFrame && rx.store()[0] == 0x06) {
                        ++requests_;
                        ++owed;
                    }
                }
            }
            if (out && (p.revents & POLLOUT)) {
                const ssize_t put = ::write(fd, out->data() + at, out->size() - at);
                if (put > 0) at += static_cast<std::size_t>(put);
                if (at == out->size()) {
                    if (out == &burst_) frames_ += 100;
                    out = nullptr;
                    at = 0;
                }
            }
        }
    }

    mivo::test::PtyPeer peer_;
    const bool flood_;
    const Bytes burst_;
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
    std::atomic<long> requests_{0};
    std::thread thread_;
};

// Resident memory sampled once a second: first, lowest, highest and last.
class RssSamples {
  public:
    void sample() {
        const long kib = mivo::test::residentKiB();
        if (count_++ == 0) first_ = min_ = max_ = kib;
        min_ = std::min(min_, kib);
        max_ = std::max(max_, kib);
        last_ = kib;
    }
    void print(const char* what) const {
        std::printf("%s RSS KiB: first %ld, min %ld, max %ld, last %ld (%ld samples)\n", what,
                    first_, min_, max_, last_, count_);
    }

  private:
    long count_ = 0, first_ = 0, min_ = 0, max_ = 0, last_ = 0;
};

}  // namespace mivo::soak
