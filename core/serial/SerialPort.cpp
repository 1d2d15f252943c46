// Only the kernel's termios2 is used here: <asm/termbits.h> and <termios.h> define the same
// names differently and cannot meet in one translation unit.
#include "core/serial/SerialPort.h"

#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace mivo::serial {
namespace {

using Clock = std::chrono::steady_clock;

// When fewer than the threshold wait, this is how long the notification thread waits for more
// before it hands over what is there: the last byte or two of a frame are never held back.
constexpr auto kTailWait = std::chrono::milliseconds(3);
// How long the notification thread rests after the kernel ran short of memory for a wait.
constexpr int kNoMemoryRestMs = 5;
// Longest wait at close for bytes the kernel still holds to go out at the line's rate; what
// is left after it is discarded, so a peer that stopped reading cannot hold the close.
constexpr int kCloseDrainCapMs = 100;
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

// The outcome of one configuration step, with the errno that explains a failure.
struct Step {
    OpenFailure failure = OpenFailure::None;
    int err = 0;
    explicit operator bool() const { return failure == OpenFailure::None; }
};

Step failed(OpenFailure kind) {
    return Step{kind, errno};
}

// What a refused ioctl on the descriptor says about the device.
Step refusedIoctl(OpenFailure otherwise) {
    return failed(errno == ENOTTY ? OpenFailure::NotSerialPort : otherwise);
}

Step setRawLine(int fd, int baud) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return refusedIoctl(OpenFailure::Other);

    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IUCLC | IXON | IXOFF | IXANY | INPCK | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS |
                                          CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    // The descriptor never blocks; VMIN 1 makes the tty report readable from the first byte, so
    // the notification thread sees every arrival and applies the threshold itself.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return refusedIoctl(OpenFailure::RateRefused);

    // Drivers that cannot do BOTHER fall back silently; only reading back shows it.
    termios2 got{};
    if (::ioctl(fd, TCGETS2, &got) != 0) return refusedIoctl(OpenFailure::Other);
    const auto near = [baud](speed_t speed) {
        const double diff = static_cast<double>(speed) - static_cast<double>(baud);
        return (diff < 0 ? -diff : diff) <= kBaudTolerance * static_cast<double>(baud);
    };
    if (near(got.c_ospeed) && near(got.c_ispeed)) return {};
    return Step{OpenFailure::RateRefused, 0};
}

Step configureLocked(int fd, int baud) {
    if (const Step line = setRawLine(fd, baud); !line) return line;

    // No hardware flow control, so nothing else drives RTS and DTR: both off, as the box sees
    // them from its other hosts (Linux raises both at open).
    const int lines = TIOCM_RTS | TIOCM_DTR;
    if (::ioctl(fd, TIOCMBIC, &lines) != 0 && !ignorableIoctlError(errno)) {
        return failed(OpenFailure::Other);
    }

    // Low latency is a gain where the driver has it, not a condition for using the port.
    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)::ioctl(fd, TIOCSSERIAL, &ss);
    }

    // Bytes that arrived before this open belong to nobody; a fresh open starts clean. The
    // descriptor stays non-blocking: reads take what is there and writes wait on poll, with a
    // bound, for the kernel to take more.
    (void)::ioctl(fd, TCFLSH, TCIFLUSH);
    return {};
}

Step configure(int fd, int baud) {
    // The lock first: a refused open must not touch the holder's tty. Root passes TIOCEXCL,
    // and other programs check the lock rather than the tty flag.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return failed(errno == EWOULDBLOCK ? OpenFailure::Busy : OpenFailure::Other);
    }
    if (::ioctl(fd, TIOCEXCL) != 0) return refusedIoctl(OpenFailure::Other);
    const Step done = configureLocked(fd, baud);
    if (!done) (void)::ioctl(fd, TIOCNXCL);
    return done;
}

// What a refused open(2) says about the name.
OpenFailure openFailureOf(int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return OpenFailure::NoSuchPort;
        case EACCES:
        case EPERM:
            return OpenFailure::PermissionDenied;
        case EBUSY:
            return OpenFailure::Busy;
        case EISDIR:
        case ENOTTY:
            return OpenFailure::NotSerialPort;
        default:
            return OpenFailure::Other;
    }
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

int lineRate(int fd) {
    termios2 tio{};
    return ::ioctl(fd, TCGETS2, &tio) == 0 ? static_cast<int>(tio.c_ospeed) : 0;
}

// Gives bytes the kernel still holds the time they need at the line's rate (10 bits a byte
// and a little slack), at most kCloseDrainCapMs, then discards what is still held: a tty's
// close waits for its output to drain (closing_wait, 30 s by default), and a peer that stopped
// reading, or flow control that never releases, would hold it there. Nothing is flushed when
// nothing is held: on a pseudo-terminal the written bytes already sit in the far end's input,
// and a flush there would throw away frames the peer has not read yet.
void drainBrieflyThenFlush(int fd) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    const int rate = lineRate(fd);
    if (rate > 0) {
        const long long needMs = static_cast<long long>(queued) * 10 * 1000 / rate + 2;
        const int waitMs = needMs < kCloseDrainCapMs ? static_cast<int>(needMs) : kCloseDrainCapMs;
        (void)::poll(nullptr, 0, waitMs);
    }
    if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) (void)::ioctl(fd, TCFLSH, TCOFLUSH);
}

}  // namespace

SerialPort::~SerialPort() {
    close();
}

void SerialPort::setReceiveHandler(ReceiveHandler handler) {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_ = std::move(handler);
}

void SerialPort::setLostHandler(ReceiveHandler handler) {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    lostHandler_ = std::move(handler);
}

void SerialPort::Session::closeAll() const {
    closeFd(epollFd);
    closeFd(wakeFd);
    release(fd);
}

OpenError SerialPort::openError() const {
    std::lock_guard<std::mutex> life(lifeMutex_);
    return openError_;
}

bool SerialPort::fail(OpenFailure kind, const std::string& name, int baudRate, int err) {
    openError_ = describeOpenFailure(kind, name, baudRate, err);
    return false;
}

bool SerialPort::open(const std::string& name, int baudRate) {
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (open_.load()) return fail(OpenFailure::AlreadyOpen, name_, baudRate);
    if (baudRate <= 0) return fail(OpenFailure::RateRefused, name, baudRate);
    // The notification thread needs to take a strong reference while it calls the handler.
    std::weak_ptr<SerialPort> self = weak_from_this();
    if (self.expired()) return fail(OpenFailure::NoPortObject, name, baudRate);

    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        return fail(openFailureOf(err), name, baudRate, err);
    }
    if (const Step done = configure(fd, baudRate); !done) {
        closeFd(fd);  // configure undid what it had set
        return fail(done.failure, name, baudRate, done.err);
    }
    auto session = std::make_shared<Session>();
    session->fd = fd;
    session->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    session->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    // Edge-triggered: every arrival is an event, also while bytes already wait, so the thread
    // can wait for more than it has without spinning on a descriptor that stays readable.
    epoll_event portEvent{};
    portEvent.events = EPOLLIN | EPOLLET;
    portEvent.data.fd = fd;
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.fd = session->wakeFd;
    if (session->wakeFd < 0 || session->epollFd < 0 ||
        ::epoll_ctl(session->epollFd, EPOLL_CTL_ADD, fd, &portEvent) != 0 ||
        ::epoll_ctl(session->epollFd, EPOLL_CTL_ADD, session->wakeFd, &wakeEvent) != 0) {
        const int err = errno;
        session->closeAll();
        return fail(OpenFailure::Other, name, baudRate, err);
    }
    ReceiveHandler handler;
    ReceiveHandler onLost;
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        handler = handler_;
        onLost = lostHandler_;
    }
    {
        std::unique_lock<std::shared_mutex> io(ioMutex_);
        fd_ = fd;
        wakeFd_ = session->wakeFd;
        lost_.store(false);
    }
    name_ = name;
    baudRate_.store(baudRate);
    open_.store(true);  // before the thread starts, for a handler that asks
    try {
        thread_ = std::thread(&SerialPort::receiveLoop, this, std::move(self), session,
                              std::move(handler), std::move(onLost));
    } catch (...) {
        open_.store(false);
        {
            std::unique_lock<std::shared_mutex> io(ioMutex_);
            fd_ = -1;
            wakeFd_ = -1;
        }
        session->closeAll();
        return fail(OpenFailure::Other, name, baudRate, EAGAIN);
    }
    threadId_ = thread_.get_id();
    session_ = std::move(session);
    openError_ = OpenError{};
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
        // The signal wakes the notification thread and any write waiting for room, so the
        // descriptor's users let go at once instead of after their stall limit.
        session->stop.store(true);
        const uint64_t one = 1;
        if (::write(session->wakeFd, &one, sizeof one) < 0) {
            // Cannot fail on an eventfd below its maximum; `stop` is set in any case.
        }
        {
            // Waits for reads and writes in flight, which the signal ended; later ones see the
            // port closed.
            std::unique_lock<std::shared_mutex> io(ioMutex_);
            fd_ = -1;
            wakeFd_ = -1;
        }
        open_.store(false);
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
    drainBrieflyThenFlush(session->fd);
    session->closeAll();
}

int SerialPort::bytesToRead() const {
    std::shared_lock<std::shared_mutex> io(ioMutex_);
    if (fd_ < 0) return 0;
    const int n = bytesWaiting(fd_);
    return n > 0 ? n : 0;
}

int SerialPort::read(uint8_t* buffer, int max) {
    if (buffer == nullptr || max <= 0) return 0;
    std::shared_lock<std::shared_mutex> io(ioMutex_);
    if (fd_ < 0) return 0;
    ssize_t got;
    do {
        got = ::read(fd_, buffer, static_cast<std::size_t>(max));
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
    auto lastProgress = Clock::now();
    while (done < n) {
        const ssize_t put = ::write(fd_, data + done, n - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            lastProgress = Clock::now();
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                lastProgress + std::chrono::milliseconds(writeStallMs_.load()) - Clock::now());
            if (left.count() <= 0) return false;  // the far end stopped taking bytes
            pollfd p[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
            const int ready = ::poll(p, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) return false;
            if (ready > 0 && (p[1].revents & POLLIN) != 0) return false;  // closing
            continue;
        }
        if (put < 0 && errno == EIO) lost_.store(true);
        return false;
    }
    return true;
}

long SerialPort::tryWrite(const uint8_t* data, std::size_t n) {
    if (data == nullptr && n > 0) return -1;
    std::unique_lock<std::mutex> writer(writeMutex_, std::try_to_lock);
    if (!writer.owns_lock()) return 0;
    std::shared_lock<std::shared_mutex> io(ioMutex_);
    if (fd_ < 0 || lost_.load()) return -1;
    for (;;) {
        const ssize_t put = ::write(fd_, data, n);
        if (put >= 0) return static_cast<long>(put);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno == EIO) lost_.store(true);
        return -1;
    }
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

void SerialPort::announceLost(const std::weak_ptr<SerialPort>& weakSelf, Session& session,
                              const ReceiveHandler& handler, const ReceiveHandler& onLost) {
    markLost(session);
    if (session.stop.load()) return;
    std::shared_ptr<SerialPort> self = weakSelf.lock();
    if (!self) return;
    // The receiver's last call: it reads what is left and counts a frame the loss cut short.
    if (handler) deliver(self, session, handler);
    if (onLost && !session.stop.load()) deliver(self, session, onLost);
}

void SerialPort::receiveLoop(std::weak_ptr<SerialPort> weakSelf, std::shared_ptr<Session> session,
                             ReceiveHandler handler, ReceiveHandler onLost) {
    // Between handler calls the thread holds no strong reference, so dropping the last owner
    // closes the port (the destructor joins this thread). Whenever the object may be gone, only
    // `session` and locals are touched until `stop` has been checked.
    Session& s = *session;
    // Set after a handler call that took nothing: the bytes are left to it until more arrive,
    // instead of calling it again in a tight loop.
    bool awaitArrival = false;
    bool tailStarted = false;
    Clock::time_point tailEnd{};
    // Set when the last handler call asked to be called again once the line is quiet.
    bool quietPending = false;
    Clock::time_point quietEnd{};
    while (!s.stop.load()) {
        int timeoutMs = -1;
        bool call = false;
        if (!awaitArrival) {
            const int waiting = bytesWaiting(s.fd);
            if (waiting < 0) {  // the device went away
                announceLost(weakSelf, s, handler, onLost);
                return;
            }
            const auto now = Clock::now();
            if (waiting == 0 || !handler) {
                tailStarted = false;
                if (quietPending && handler) {
                    if (now >= quietEnd) {
                        call = true;
                    } else {
                        timeoutMs = static_cast<int>(
                            std::chrono::ceil<std::chrono::milliseconds>(quietEnd - now).count());
                    }
                }
            } else {
                if (waiting < kNotifyThreshold && !tailStarted) {
                    tailStarted = true;
                    tailEnd = now + kTailWait;
                }
                if (waiting >= kNotifyThreshold || now >= tailEnd) {
                    call = true;
                } else {
                    timeoutMs = static_cast<int>(
                        std::chrono::ceil<std::chrono::milliseconds>(tailEnd - now).count());
                }
            }
        }
        if (call) {
            tailStarted = false;
            quietPending = false;
            std::shared_ptr<SerialPort> self = weakSelf.lock();
            if (!self) return;  // being destroyed elsewhere; its close joins this thread
            quietMs_.store(0);
            const bool consumed = deliver(self, s, handler);
            const auto quiet = quietMs_.exchange(0);
            // May run the destructor here, which closes the session; `this` is then gone.
            self.reset();
            if (s.stop.load()) return;
            if (quiet > 0) {
                quietPending = true;
                quietEnd = Clock::now() + std::chrono::milliseconds(quiet);
            }
            awaitArrival = !consumed;
            continue;
        }

        epoll_event events[2];
        const int ready = ::epoll_wait(s.epollFd, events, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOMEM) {
                napUnlessWoken(s.wakeFd, kNoMemoryRestMs);
                continue;
            }
            announceLost(weakSelf, s, handler, onLost);
            return;
        }
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.fd == s.wakeFd) return;
            if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
                if (s.stop.load()) return;
                announceLost(weakSelf, s, handler, onLost);
                return;
            }
            awaitArrival = false;
        }
    }
}

}  // namespace mivo::serial
