// A serial port on Linux (termios), opened exclusively, with a receive notification thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mivo::serial {

// Names of the serial ports present, from /sys/class/tty, as device paths ("/dev/ttyUSB0"),
// sorted. Virtual terminals and UART placeholders without hardware are left out; no port is
// opened to find out.
std::vector<std::string> listPorts();

// Same, with the sysfs root as a parameter so that tests can point it at a fixture tree.
std::vector<std::string> listPorts(const std::string& sysClassTty, const std::string& devDir);

class SerialPort : public std::enable_shared_from_this<SerialPort> {
public:
    // Called on the notification thread when at least `kNotifyThreshold` bytes wait, one call
    // at a time, only while the port is open.
    using ReceiveHandler = std::function<void(SerialPort&)>;
    static constexpr int kNotifyThreshold = 3;

    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Kept across opens and closes; takes effect at the next open.
    void setReceiveHandler(ReceiveHandler handler);

    // Opens `name` at `baudRate`, 8N1, no flow control, RTS off, DTR untouched, exclusive
    // (TIOCEXCL and flock), low latency where the driver offers it. Any baud rate the kernel
    // takes is set exactly (termios2 BOTHER). False when already open or on any failure.
    bool open(const std::string& name, int baudRate);

    // Stops the notification thread and closes the device. Safe from inside the handler.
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
    // not open, was lost, or the write failed.
    bool write(const uint8_t* data, std::size_t n);

    const std::string& name() const { return name_; }

private:
    void receiveLoop(std::shared_ptr<SerialPort> self, ReceiveHandler handler);
    void stopThread();

    mutable std::mutex ioMutex_;  // guards fd_ against close while writing
    std::mutex handlerMutex_;
    ReceiveHandler handler_;
    int fd_ = -1;
    int wakeFd_ = -1;  // eventfd that wakes the notification thread for close
    std::atomic<bool> open_{false};
    std::atomic<bool> lost_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::thread::id threadId_;
    std::string name_;
};

}  // namespace mivo::serial
