// The baselines the link benchmarks are measured against: the same pseudo-terminal the
// libraries use, driven with plain reads and writes on a raw slave descriptor.
#pragma once

#include <benchmark/benchmark.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/PtyPeer.h"

namespace mivo::bench {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Reads exactly `n` bytes from `fd`, waiting on poll; false when they do not come within 3 s.
inline bool readExactly(int fd, uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) return false;
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

inline bool writeAll(int fd, const uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// A pseudo-terminal with the slave side raw, as a plain program would set up the port.
class RawPty : public mivo::test::PtyPeer {
  public:
    RawPty() {
        termios t{};
        if (slaveFd() < 0 || ::tcgetattr(slaveFd(), &t) != 0) return;
        ::cfmakeraw(&t);
        raw_ = ::tcsetattr(slaveFd(), TCSANOW, &t) == 0;
    }
    bool ok() const { return raw_; }
    int master() const { return masterFd(); }
    int slave() const { return slaveFd(); }

  private:
    bool raw_ = false;
};

// A box stand-in on a master descriptor: reads 21-byte requests and writes `answer(request)`
// back, until destroyed.
class Answerer {
  public:
    Answerer(int master, std::function<Bytes(const Bytes&)> answer)
        : thread_([this, master, answer = std::move(answer)] {
              Bytes request(21);
              while (!stop_.load()) {
                  pollfd p{master, POLLIN, 0};
                  if (::poll(&p, 1, 50) <= 0) continue;
                  if (!readExactly(master, request.data(), request.size())) continue;
                  const Bytes reply = answer(request);
                  writeAll(master, reply.data(), reply.size());
              }
          }) {}
    ~Answerer() {
        stop_.store(true);
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Puts the library's figure, the plain one and their ratio on the benchmark's line.
inline void reportBeside(benchmark::State& state, double figure, double baseline,
                         const char* unit) {
    state.counters[std::string("lib_") + unit] = figure;
    state.counters[std::string("plain_") + unit] = baseline;
    state.counters["x_plain"] = baseline > 0 ? figure / baseline : 0;
}

// Mean microseconds of `rounds` runs of `once`, which returns false on failure (then -1).
inline double meanMicros(int rounds, const std::function<bool()>& once) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (!once()) return -1;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

// Plain echo: 21 bytes written on the slave, echoed by the master's side, read back.
inline double plainEchoMicros(int rounds) {
    RawPty pty;
    if (!pty.ok()) return -1;
    Answerer echo(pty.master(), [](const Bytes& request) { return request; });
    Bytes frame(21, 0x55), back(21);
    return meanMicros(rounds, [&] {
        return writeAll(pty.slave(), frame.data(), frame.size()) &&
               readExactly(pty.slave(), back.data(), back.size());
    });
}

// Plain write: 21 bytes written on the slave until the master's side has read them.
inline double plainWriteMicros(int rounds) {
    RawPty pty;
    if (!pty.ok()) return -1;
    Bytes frame(21, 0x55), got(21);
    return meanMicros(rounds, [&] {
        return writeAll(pty.slave(), frame.data(), frame.size()) &&
               readExactly(pty.master(), got.data(), got.size());
    });
}

// Plain reader: `stream` written on the master's side by a thread of its own and read whole on
// the slave; the seconds it took, or -1.
inline double plainReadSeconds(RawPty& pty, const Bytes& stream) {
    Bytes in(stream.size());
    const auto start = Clock::now();
    std::thread writer([&] { writeAll(pty.master(), stream.data(), stream.size()); });
    const bool ok = readExactly(pty.slave(), in.data(), in.size());
    writer.join();
    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// Median microseconds from a notify to the wake of a thread that sleeps on a condition
// variable, the notifier having been idle for a millisecond each time.
inline double threadWakeMicros(int rounds) {
    std::mutex m;
    std::condition_variable cv;
    bool sent = false;
    Clock::time_point at;
    std::vector<double> took;
    std::thread sleeper([&] {
        for (int i = 0; i < rounds; ++i) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return sent; });
            took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - at).count());
            sent = false;
            cv.notify_all();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::unique_lock<std::mutex> lock(m);
        at = Clock::now();
        sent = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !sent; });
    }
    sleeper.join();
    std::sort(took.begin(), took.end());
    return took.empty() ? -1 : took[took.size() / 2];
}

}  // namespace mivo::bench
