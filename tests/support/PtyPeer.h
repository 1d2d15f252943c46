// The far end of a pseudo-terminal, standing in for the box in tests: what the engine writes
// can be read here byte for byte, and bytes written here reach the engine's receive path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mivo::test {

class PtyPeer {
  public:
    PtyPeer() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
        // Holding the slave open keeps the master alive across the engine's close and reopen.
        keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyPeer() {
        if (keep_ >= 0) ::close(keep_);
        if (master_ >= 0) ::close(master_);
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& path() const { return path_; }
    int masterFd() const { return master_; }
    // The descriptor on the engine's side that this peer holds open.
    int slaveFd() const { return keep_; }

    // Sends bytes to the engine, all of them: through short writes and signals (a fuzzer's
    // SIGALRM), waiting for room up to `timeout` all told. False when they did not all go.
    bool send(const std::vector<uint8_t>& bytes,
              std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Not blocking for the while, so that a full terminal cannot hold the write forever.
        const int flags = ::fcntl(master_, F_GETFL);
        if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));  // EINTR: look again
        }
        ::fcntl(master_, F_SETFL, flags);
        return done == bytes.size();
    }

    // Waits up to `timeout` until the engine has read every byte sent to it; true if it has.
    // Bytes written here reach the engine's side a moment later, so its side must look empty
    // for a while (10 ms) before that counts.
    bool waitUntilTaken(std::chrono::milliseconds timeout = std::chrono::seconds(3)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int quiet = 0;
        while (quiet < 10) {
            int waiting = 0;
            if (::ioctl(keep_, FIONREAD, &waiting) != 0) return false;
            quiet = waiting == 0 ? quiet + 1 : 0;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ::usleep(1000);
        }
        return true;
    }

    // Reads exactly `n` bytes the engine wrote, or fewer if none come within `timeout`.
    std::vector<uint8_t> receive(
        std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3)) const {
        std::vector<uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            uint8_t buf[256];
            const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // Pulls the plug: both ends this side held are closed, and the engine's side of the
    // terminal hangs up.
    void unplug() {
        if (keep_ >= 0) ::close(keep_);
        if (master_ >= 0) ::close(master_);
        keep_ = master_ = -1;
    }

    // Discards whatever the engine wrote so far.
    void drain() const {
        pollfd p{master_, POLLIN, 0};
        uint8_t buf[256];
        while (::poll(&p, 1, 20) > 0 && ::read(master_, buf, sizeof buf) > 0) {
        }
    }

  private:
    int master_ = -1;
    int keep_ = -1;
    std::string path_;
};

}  // namespace mivo::test
