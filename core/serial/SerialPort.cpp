// Only the kernel's termios2 is used here: <asm/termbits.h> and <termios.h> define the same
// names differently and cannot meet in one translation unit.
#include "core/serial/SerialPort.h"

#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace mivo::serial {
namespace {

// How long the notification thread waits before looking again when bytes are readable but it
// should not call the handler yet (fewer than the threshold, or the handler left them there).
constexpr int kBackoffMs = 5;
// A write the kernel refuses to take for this long is given up: the far end stopped reading.
constexpr int kWriteStallMs = 5000;
// Some drivers report the rate their divisor really makes rather than the one asked for; a
// UART link is fine within this, and anything further off means the rate was not set.
constexpr double kBaudTolerance = 0.01;

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Closes a port this process had configured; others holding the tty open may reopen it.
void release(int fd) {
    (void)::ioctl(fd, TIOCNXCL);
    closeFd(fd);
}

bool ignorableIoctlError(int err) {
    // Pseudo-terminals and some USB drivers have no modem lines or serial_struct.
    return err == ENOTTY || err == EINVAL;
}

bool setRawLine(int fd, int baud) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return false;

    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IUCLC | IXON | IXOFF | IXANY | INPCK | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS |
                                          CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    tio.c_cc[VMIN] = SerialPort::kNotifyThreshold;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return false;

    // Drivers that cannot do BOTHER fall back silently; only reading back shows it.
    termios2 got{};
    if (::ioctl(fd, TCGETS2, &got) != 0) return false;
    const auto near = [baud](speed_t speed) {
        const double diff = static_cast<double>(speed) - static_cast<double>(baud);
        return (diff < 0 ? -diff : diff) <= kBaudTolerance * static_cast<double>(baud);
    };
    return near(got.c_ospeed) && near(got.c_ispeed);
}

bool configureLocked(int fd, int baud) {
    if (!setRawLine(fd, baud)) return false;

    // No hardware flow control, so nothing else drives RTS and DTR: both off, as the box sees
    // them from its other hosts (Linux raises both at open).
    const int lines = TIOCM_RTS | TIOCM_DTR;
    if (::ioctl(fd, TIOCMBIC, &lines) != 0 && !ignorableIoctlError(errno)) return false;

    // Low latency is a gain where the driver has it, not a condition for using the port.
    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)::ioctl(fd, TIOCSSERIAL, &ss);
    }

    // Bytes that arrived before this open belong to nobody; a fresh open starts clean.
    (void)::ioctl(fd, TCFLSH, TCIFLUSH);

    // Opened non-blocking only so that a port waiting for carrier cannot hang open; writes
    // are to block until the kernel took every byte.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool configure(int fd, int baud) {
    // The lock first: a refused open must not touch the holder's tty. Root passes TIOCEXCL,
    // and other programs check the lock rather than the tty flag.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    if (::ioctl(fd, TIOCEXCL) != 0) return false;
    if (configureLocked(fd, baud)) return true;
    (void)::ioctl(fd, TIOCNXCL);
    return false;
}

int bytesWaiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Sleeps up to `ms` unless close signals the eventfd first.
void napUnlessWoken(int wakeFd, int ms) {
    pollfd p{wakeFd, POLLIN, 0};
    (void)::poll(&p, 1, ms);
}

}  // namespace

SerialPort::~SerialPort() {
    close();
}

void SerialPort::setReceiveHandler(ReceiveHandler handler) {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_ = std::move(handler);
}

bool SerialPort::open(const std::string& name, int baudRate) {
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (open_.load() || baudRate <= 0) return false;
    // The notification thread needs to take a strong reference while it calls the handler.
    std::weak_ptr<SerialPort> self = weak_from_this();
    if (self.expired()) return false;

    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    if (!configure(fd, baudRate)) {
        closeFd(fd);  // configure undid what it had set
        return false;
    }
    auto session = std::make_shared<Session>();
    session->fd = fd;
    session->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (session->wakeFd < 0) {
        release(fd);
        return false;
    }
    ReceiveHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        handler = handler_;
    }
    {
        std::unique_lock<std::shared_mutex> io(ioMutex_);
        fd_ = fd;
        lost_.store(false);
    }
    name_ = name;
    open_.store(true);  // before the thread starts, for a handler that asks
    try {
        thread_ = std::thread(&SerialPort::receiveLoop, this, std::move(self), session,
                              std::move(handler));
    } catch (...) {
        open_.store(false);
        {
            std::unique_lock<std::shared_mutex> io(ioMutex_);
            fd_ = -1;
        }
        closeFd(session->wakeFd);
        release(fd);
        return false;
    }
    threadId_ = thread_.get_id();
    session_ = std::move(session);
    return true;
}

void SerialPort::close() {
    std::shared_ptr<Session> session;
    std::thread thread;
    bool onOwnThread = false;
    {
        std::lock_guard<std::mutex> life(lifeMutex_);
        if (!open_.load()) return;
        session = std::move(session_);
        thread = std::move(thread_);
        onOwnThread = threadId_ == std::this_thread::get_id();
        threadId_ = {};
        {
            // Waits for reads and writes in flight; later ones see the port closed.
            std::unique_lock<std::shared_mutex> io(ioMutex_);
            fd_ = -1;
            session->stop.store(true);
        }
        open_.store(false);
    }
    const uint64_t one = 1;
    if (::write(session->wakeFd, &one, sizeof one) < 0) {
        // Cannot fail on an eventfd below its maximum; `stop` is set in any case.
    }
    { std::lock_guard<std::mutex> lock(callMutex_); }
    callCv_.notify_all();

    if (thread.joinable()) {
        if (onOwnThread) {
            // Inside the handler: the thread checks `stop` before it touches the descriptors
            // again, so they can go now and the device is free for a reopen from the handler.
            thread.detach();
        } else {
            thread.join();
        }
    }
    release(session->fd);
    closeFd(session->wakeFd);
}

int SerialPort::bytesToRead() const {
    std::shared_lock<std::shared_mutex> io(ioMutex_);
    if (fd_ < 0) return 0;
    const int n = bytesWaiting(fd_);
    return n > 0 ? n : 0;
}

int SerialPort::read(uint8_t* buffer, int max) {
    if (buffer == nullptr || max <= 0) return 0;
    std::lock_guard<std::mutex> reader(readMutex_);
    std::shared_lock<std::shared_mutex> io(ioMutex_);
    if (fd_ < 0) return 0;
    // The descriptor blocks, and with VMIN it would wait for more than is there; asking for
    // no more than is waiting keeps the read from blocking.
    const int waiting = bytesWaiting(fd_);
    if (waiting <= 0) return 0;
    const int want = waiting < max ? waiting : max;
    ssize_t got;
    do {
        got = ::read(fd_, buffer, static_cast<std::size_t>(want));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got == 0 || errno == EIO) lost_.store(true);
        return 0;
    }
    readCount_.fetch_add(static_cast<uint64_t>(got));
    return static_cast<int>(got);
}

bool SerialPort::write(const uint8_t* data, std::size_t n) {
    if (data == nullptr && n > 0) return false;
    std::lock_guard<std::mutex> writer(writeMutex_);
    std::shared_lock<std::shared_mutex> io(ioMutex_);
    if (fd_ < 0 || lost_.load()) return false;
    std::size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(fd_, data + done, n - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, kWriteStallMs);
            if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
            return false;
        }
        if (put < 0 && errno == EIO) lost_.store(true);
        return false;
    }
    return true;
}

void SerialPort::markLost(const Session& session) {
    // Under the fd lock, so that a close and reopen in between cannot get a stale flag.
    std::shared_lock<std::shared_mutex> io(ioMutex_);
    if (!session.stop.load()) lost_.store(true);
}

bool SerialPort::deliver(const std::shared_ptr<SerialPort>& self, Session& session,
                         const ReceiveHandler& handler) {
    {
        std::unique_lock<std::mutex> lock(callMutex_);
        callCv_.wait(lock, [&] { return !callBusy_ || session.stop.load(); });
        if (session.stop.load()) return false;
        callBusy_ = true;
    }
    const uint64_t before = readCount_.load();
    try {
        if (handler) handler(*self);
    } catch (...) {
        // The handler's failure is its own; the port keeps delivering.
    }
    const bool consumed = readCount_.load() != before;
    {
        std::lock_guard<std::mutex> lock(callMutex_);
        callBusy_ = false;
    }
    callCv_.notify_all();
    return consumed;
}

void SerialPort::receiveLoop(std::weak_ptr<SerialPort> weakSelf, std::shared_ptr<Session> session,
                             ReceiveHandler handler) {
    // Between handler calls the thread holds no strong reference, so dropping the last owner
    // closes the port (the destructor joins this thread). Whenever the object may be gone, only
    // `session` and locals are touched until `stop` has been checked.
    const short wanted = handler ? POLLIN : 0;  // with no handler, only watch for hang-up
    Session& s = *session;
    bool backoff = false;
    while (!s.stop.load()) {
        if (backoff) {
            backoff = false;
            napUnlessWoken(s.wakeFd, kBackoffMs);
            continue;
        }
        pollfd fds[2] = {{s.fd, wanted, 0}, {s.wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR || errno == ENOMEM) {
                backoff = errno == ENOMEM;
                continue;
            }
            markLost(s);
            return;
        }
        if (s.stop.load() || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            markLost(s);
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;

        const int waiting = bytesWaiting(s.fd);
        if (waiting <= 0) {  // readable yet empty: the device went away
            markLost(s);
            return;
        }
        if (waiting < kNotifyThreshold) {
            backoff = true;
            continue;
        }
        std::shared_ptr<SerialPort> self = weakSelf.lock();
        if (!self) return;  // being destroyed elsewhere; its close joins this thread
        const bool consumed = deliver(self, s, handler);
        // May run the destructor here, which closes the session; `this` is then gone.
        self.reset();
        if (s.stop.load()) return;
        // A handler that leaves the bytes waiting would otherwise be called in a tight loop.
        backoff = !consumed;
    }
}

}  // namespace mivo::serial
