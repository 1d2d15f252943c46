// A serial port on Linux (termios), opened exclusively, with a receive notification thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace mivo::serial {

// Names of the serial ports present, from /sys/class/tty, as device paths ("/dev/ttyUSB0"),
// sorted. Virtual terminals and UART placeholders without hardware are left out; no port is
// opened to find out. Throws std::system_error when sysfs cannot be read.
std::vector<std::string> listPorts();

// Same, with the sysfs root as a parameter so that tests can point it at a fixture tree.
std::vector<std::string> listPorts(const std::string& sysClassTty, const std::string& devDir);

// Why an open failed.
enum class OpenFailure {
    None,
    NoSuchPort,
    Busy,
    PermissionDenied,
    NotSerialPort,
    RateRefused,
    AlreadyOpen,
    NoPortObject,
    Other,
};

struct OpenError {
    OpenFailure kind = OpenFailure::None;
    // One line that names the port: "no such port: /dev/ttyUSB0", "port busy: /dev/ttyUSB0 is
    // in use by pid 1234 (mivo)". Empty when the open succeeded.
    std::string text;
    // True for a reason that no other baud rate can change.
    bool final() const {
        return kind == OpenFailure::NoSuchPort || kind == OpenFailure::Busy ||
               kind == OpenFailure::PermissionDenied || kind == OpenFailure::NotSerialPort;
    }
};

// The reason text for `kind` on `name`; `err` is the errno behind an OpenFailure::Other.
OpenError describeOpenFailure(OpenFailure kind, const std::string& name, int baudRate, int err);

// Who holds an exclusive flock on `path`, from /proc/locks, without touching the port:
// "pid 1234 (mivo)", "another program" when the pid is not visible here, "" when nobody does.
std::string lockHolder(const std::string& path);

class SerialPort : public std::enable_shared_from_this<SerialPort> {
  public:
    // Called on the notification thread when at least `kNotifyThreshold` bytes wait, or when
    // fewer have waited a few milliseconds with nothing more coming; one call at a time, only
    // while the port is open.
    using ReceiveHandler = std::function<void(SerialPort&)>;
    static constexpr int kNotifyThreshold = 3;
    // A write gives up when the kernel has taken none of its bytes for this long.
    static constexpr std::chrono::milliseconds kDefaultWriteStall{500};

    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Kept across opens and closes; takes effect at the next open. When the device goes away,
    // the handler gets one last call with lost() already true, so that it can read what is
    // left and give up a frame the loss cut short.
    void setReceiveHandler(ReceiveHandler handler);
    // Called once per open on the notification thread when the device goes away under the
    // open port (never for a close), after the receive handler's last call, with no lock of the
    // port held. Kept like the receive handler.
    void setLostHandler(ReceiveHandler handler);

    // Opens `name` at `baudRate`, 8N1, no flow control, RTS and DTR off, exclusive
    // (TIOCEXCL and flock), low latency where the driver offers it. Any baud rate the kernel
    // takes is set exactly (termios2 BOTHER). False when already open or on any failure;
    // openError() then tells why.
    bool open(const std::string& name, int baudRate);
    // Why the last open failed; kind None after a successful one.
    OpenError openError() const;

    // Stops the notification thread and closes the device; a write in progress fails at once.
    // Output the kernel still holds gets the time it needs at the line's rate, at most 100 ms,
    // and is then discarded. Safe from inside the handler.
    void close();

    // True from a successful open until close, also after the device disappeared.
    bool isOpen() const { return open_.load(); }
    // True once the device went away under the open handle (unplugged, far end closed).
    bool lost() const { return lost_.load(); }

    // Bytes waiting in the kernel's receive buffer; 0 when closed or on error.
    int bytesToRead() const;
    // Reads up to `max` bytes without blocking; returns how many were read (0 on error).
    int read(uint8_t* buffer, int max);
    // Writes all `n` bytes, returning once the kernel has taken them; false when the port is
    // not open, was lost, the write failed, the far end took nothing for the stall limit (the
    // bytes taken so far stay sent), or the port was closed meanwhile.
    bool write(const uint8_t* data, std::size_t n);
    // One write attempt that never waits: the number of bytes the kernel took at once (0 when
    // another write is in progress or the kernel's buffer is full), -1 when the port is not
    // open, was lost or the write failed.
    long tryWrite(const uint8_t* data, std::size_t n);
    // The stall limit of later writes; kDefaultWriteStall until changed.
    void setWriteStall(std::chrono::milliseconds limit) { writeStallMs_.store(limit.count()); }

    // From inside the receive handler: call it once more, with nothing to read, when no byte
    // arrives within `quiet` after this call returns. A call for arriving bytes replaces it.
    void callAgainWhenQuiet(std::chrono::milliseconds quiet) { quietMs_.store(quiet.count()); }

    const std::string& name() const { return name_; }
    // The line rate of the last successful open (0 before any): the time a byte takes on the
    // line, which places each received frame in time within a read.
    int baudRate() const { return baudRate_.load(); }

  private:
    // What one open hands to its notification thread. The thread touches only this (and the
    // object while it holds a strong reference), so a session ended from inside the handler
    // can close its descriptors at once.
    struct Session {
        int fd = -1;
        int wakeFd = -1;   // eventfd that close signals: wakes the thread and waiting writes
        int epollFd = -1;  // the thread's wait on fd and wakeFd
        std::atomic<bool> stop{false};
        void closeAll() const;
    };

    void receiveLoop(std::weak_ptr<SerialPort> self, std::shared_ptr<Session> session,
                     ReceiveHandler handler, ReceiveHandler onLost);
    void announceLost(const std::weak_ptr<SerialPort>& self, Session& session,
                      const ReceiveHandler& handler, const ReceiveHandler& onLost);
    bool deliver(const std::shared_ptr<SerialPort>& self, Session& session,
                 const ReceiveHandler& handler);
    void markLost(const Session& session);

    bool fail(OpenFailure kind, const std::string& name, int baudRate, int err = 0);

    mutable std::mutex lifeMutex_;  // open/close against each other
    OpenError openError_;
    mutable std::shared_mutex ioMutex_;  // fd_, wakeFd_: shared while in use, exclusive to swap
    std::mutex writeMutex_;              // whole writes don't interleave between threads
    std::mutex handlerMutex_;
    ReceiveHandler handler_;
    ReceiveHandler lostHandler_;
    std::mutex callMutex_;  // one handler call at a time, even across a reopen in the handler
    std::condition_variable callCv_;
    bool callBusy_ = false;
    std::atomic<std::uint64_t> readCount_{0};  // tells whether a handler call consumed anything
    int fd_ = -1;
    int wakeFd_ = -1;
    std::atomic<std::chrono::milliseconds::rep> writeStallMs_{kDefaultWriteStall.count()};
    std::atomic<std::chrono::milliseconds::rep> quietMs_{0};  // asked for by the last handler call
    std::shared_ptr<Session> session_;
    std::atomic<bool> open_{false};
    std::atomic<int> baudRate_{0};
    std::atomic<bool> lost_{false};
    std::thread thread_;
    std::thread::id threadId_;
    std::string name_;
};

}  // namespace mivo::serial
