#include "box/Interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "output/Output.h"

namespace mivo::cli {

namespace {

// The descriptors the handler counts up: those of every flag alive (flags may nest, e.g. a
// paced send inside a command that has its own).
constexpr int kSlots = 8;
// Lock-free atomics: the handler may use them, and threads see its writes.
std::atomic<int> g_fds[kSlots] = {{-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}};
std::atomic<int> g_raised{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free ints");
std::mutex g_mutex;  // the slots' owners, the depth and the saved actions
int g_depth = 0;
struct sigaction g_previousInt {};
struct sigaction g_previousTerm {};

void onSignal(int) {
    const int saved = errno;  // the interrupted code may be about to look at it
    g_raised = 1;
    for (int i = 0; i < kSlots; ++i) {
        const int fd = g_fds[i];
        if (fd >= 0) {
            const uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        }
    }
    errno = saved;
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void ring(int fd) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

}  // namespace

InterruptFlag::InterruptFlag(int wakeFd) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw Failure(std::string("no eventfd: ") + std::strerror(errno));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const int needed = wakeFd >= 0 ? 2 : 1;
        int taken = 0;
        for (int i = 0; i < kSlots && taken < needed; ++i) {
            if (g_fds[i] < 0) slots_[taken++] = i;
        }
        if (taken < needed) {
            ::close(fd_);
            throw Failure("too many Ctrl-C handlers at once");
        }
        g_fds[slots_[0]] = fd_;
        if (wakeFd >= 0) g_fds[slots_[1]] = wakeFd;
        if (g_depth++ == 0) {
            g_raised = 0;
            struct sigaction sa {};
            sa.sa_handler = onSignal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sigaction(SIGINT, &sa, &g_previousInt);
            sigaction(SIGTERM, &sa, &g_previousTerm);
        }
    }
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
    thread_ = std::thread([this] { run(); });
}

InterruptFlag::~InterruptFlag() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    ring(fd_);
    thread_.join();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const int slot : slots_) {
            if (slot >= 0) g_fds[slot] = -1;
        }
        if (--g_depth == 0) {
            sigaction(SIGINT, &g_previousInt, nullptr);
            sigaction(SIGTERM, &g_previousTerm, nullptr);
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::close(fd_);
}

// The flag's thread: the one that takes the signals while the others block them. It sleeps
// until the handler or the end counts up its eventfd.
void InterruptFlag::run() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        uint64_t count;
        (void)!::read(fd_, &count, sizeof count);
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
            if (!g_raised) continue;
            wakes = wakes_;
        }
        raisedCv_.notify_all();
        for (const auto& wake : wakes)
            wake();
    }
}

bool InterruptFlag::raised() const {
    return g_raised != 0;
}

void InterruptFlag::onRaise(std::function<void()> wake) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakes_.push_back(wake);
    }
    if (raised()) wake();
}

bool InterruptFlag::waitUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    raisedCv_.wait_until(lock, until, [this] { return raised(); });
    return raised();
}

void InterruptFlag::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    raisedCv_.wait(lock, [this] { return raised(); });
}

}  // namespace mivo::cli
