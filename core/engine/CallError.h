// Why a call failed, in words for the person who has to mend it, and the last such reason of
// an engine. Every call that can fail leaves its reason here; a call that succeeds leaves the
// reason of an earlier failure alone, except an open, which clears it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace mivo::engine {

namespace reason {
inline std::string noAnswer(std::chrono::milliseconds waited) {
    return "no answer from the box within " + std::to_string(waited.count()) + " ms";
}
inline std::string boxRefused(uint8_t status) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("the box refused the command (status 0x") + digits[status >> 4] +
           digits[status & 0x0F] + ")";
}
inline std::string valueRefused(const std::string& what = {}) {
    return "value refused before sending: " +
           (what.empty() ? std::string("it does not fit the command's frame") : what);
}
inline std::string notOpen() {
    return "no port is open";
}
inline std::string takenOver(const std::string& port) {
    return "the port was taken over: another SDK object of this process opened " +
           (port.empty() ? std::string("the port") : port);
}
inline std::string lost(const std::string& port) {
    return "the port went away: " + port;
}
inline std::string writeFailed(const std::string& port) {
    return "the write to " + port + " failed or stalled";
}
inline std::string writeLockBusy(std::chrono::milliseconds waited) {
    return "another request held the write lock for " + std::to_string(waited.count()) + " ms";
}
inline std::string transmitQueueFull() {
    return "the transmit queue is full";
}
}  // namespace reason

// The last reason of one engine, shared by its calling threads.
class LastError {
  public:
    void set(std::string text, bool final = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = std::move(text);
        final_ = final;
    }
    void clear() { set({}); }
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // True when the last failure was an open's for a reason no other baud rate can change.
    bool final() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return final_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
    bool final_ = false;
};

}  // namespace mivo::engine
