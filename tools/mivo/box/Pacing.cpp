#include "box/Pacing.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output/Output.h"

namespace mivo::cli {

namespace {

int makeEventFd() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw Failure(std::string("no eventfd: ") + std::strerror(errno));
    return fd;
}

}  // namespace

PacedWait::PacedWait() : fd_(makeEventFd()), flag_(fd_) {}

PacedWait::~PacedWait() {
    ::close(fd_);
}

bool PacedWait::until(Clock::time_point due) {
    while (!flag_.raised()) {
        const auto left = due - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd fd{fd_, POLLIN, 0};
        ::ppoll(&fd, 1, &timeout, nullptr);  // the signal rings the eventfd
    }
    return false;
}

}  // namespace mivo::cli
