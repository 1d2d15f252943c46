/*
 * Simulates a box on a serial line behind a pseudo-terminal. A reader thread feeds the host's
 * bytes to RxStateMachine, and handle() records each complete command and runs the handler
 * registered for its code; a second thread runs the periodic ticks. Both can answer through
 * send(), which ends in writeAll() under writeMutex_. Ticks wait until hostTalking_ shows that a
 * command came at a matching speed, and a silence holds back handlers, ticks and send().
 */
#include "SimBox.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "PseudoTerminal.h"
#include "core/protocol/RxStateMachine.h"
#include "core/protocol/Version.h"

namespace mivo::sim {
namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SimBox::SimBox(Options options) : options_(options), ackStatus_(options.ackStatus) {
    // Registered before installFamilies runs, so a family that registers the same code replaces
    // this handler.
    onCommand(0x06, [](SimBox& box, const Command&) {
        const Options& o = box.options();
        KorvelMivoSDK::fw_ver_t v;
        v.main = o.fwMain;
        v.revision = o.fwRevision;
        v.beta = o.fwBeta;
        v.year = o.fwYear;
        v.week = o.fwWeek;
        box.send(encodeVersionAnswer(v, kShortFrame));
    });
    onCommand(0x11, [](SimBox& box, const Command& cmd) {
        const uint8_t status = box.ackStatus();
        // The mode is taken over only when the answer is status 0; any other status is sent back
        // and nothing changes. `& 1` keeps the index at 0 or 1, so port 3 lands on 1.
        if (status == 0) {
            const ModeCommand m = decodeModeActive(cmd.payload());
            box.modes_[m.port & 1] = m.mode;
            box.modeChosen_[m.port & 1] = true;
        }
        box.sendAck(status);
    });
    if (options_.installFamilies) installFamilies(*this);
}

SimBox::~SimBox() {
    stop();
}

bool SimBox::start() {
    if (running_) return true;
    PseudoTerminal pty;
    if (!openPseudoTerminal(pty, options_.ptyGroup)) return false;
    master_ = pty.master;
    slaveKeep_ = pty.slave;
    path_ = pty.path;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        stop();
        return false;
    }
    // Set before the threads start, as both leave their loops when it is false.
    running_ = true;
    reader_ = std::thread([this] { readLoop(); });
    ticker_ = std::thread([this] { tickLoop(); });
    return true;
}

void SimBox::stop() {
    // The threads are joined before the descriptors close, so neither polls a closed one. A
    // handler or tick must not call this, as it would join its own thread.
    if (running_.exchange(false)) {
        uint64_t one = 1;
        if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
        tickCv_.notify_all();
    }
    if (reader_.joinable()) reader_.join();
    if (ticker_.joinable()) ticker_.join();
    // The lock lets a write under way finish first; a later one finds master_ at -1 and returns.
    std::lock_guard<std::mutex> lock(writeMutex_);
    for (int* fd : {&master_, &slaveKeep_, &wakeFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void SimBox::onCommand(uint8_t code, Handler handler) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    handlers_[code] = std::move(handler);
}

void SimBox::every(std::chrono::milliseconds period, Tick tick) {
    std::lock_guard<std::mutex> lock(tickMutex_);
    tickers_.push_back({period, std::move(tick), std::chrono::steady_clock::now() + period});
    tickCv_.notify_all();
}

int SimBox::hostBaud() const {
    // The settings belong to the terminal, not to a descriptor, so slaveKeep_ shows the speed
    // another program has set. termios2 gives it as a plain number.
    termios2 t{};
    if (slaveKeep_ < 0 || ::ioctl(slaveKeep_, TCGETS2, &t) != 0) return 0;
    return static_cast<int>(t.c_ospeed);
}

bool SimBox::silent() const {
    return nowMs() < silentUntilMs_.load();
}

void SimBox::silenceFor(std::chrono::milliseconds duration) {
    // Replaces the earlier end, so a shorter silence can cut a longer one.
    silentUntilMs_ = nowMs() + duration.count();
}

void SimBox::send(const Frame& frame) {
    if (!frame.valid() || silent()) return;
    writeAll(frame.data(), static_cast<std::size_t>(frame.length()));
}

void SimBox::sendRaw(const std::vector<uint8_t>& bytes) {
    // Goes out without send()'s checks, even during a silence.
    writeAll(bytes.data(), bytes.size());
}

void SimBox::writeAll(const uint8_t* p, std::size_t left) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (master_ < 0) return;
    // A host that stopped reading must not stall the box: a frame that does not fit is dropped.
    for (int tries = 0; left > 0 && tries < 50; ++tries) {
        // A try that finds the terminal full waits up to 2 ms, so 50 tries hold the lock for about
        // 100 ms at most.
        const ssize_t n = ::write(master_, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd pfd{master_, POLLOUT, 0};
            ::poll(&pfd, 1, 2);
        }
    }
}

void SimBox::sendAck(uint8_t status) {
    send(encodeAck(status, kShortFrame));
}

std::vector<Command> SimBox::received() const {
    std::lock_guard<std::mutex> lock(receivedMutex_);
    return received_;
}

uint64_t SimBox::receivedCount() const {
    std::lock_guard<std::mutex> lock(receivedMutex_);
    return receivedTotal_;
}

uint64_t SimBox::receivedCount(uint8_t code) const {
    std::lock_guard<std::mutex> lock(receivedMutex_);
    return receivedByCode_[code];
}

bool SimBox::waitForCount(uint8_t code, uint64_t count, std::chrono::milliseconds timeout) const {
    // Counts are not reset by waiting: after 4 such commands, a wait for one more passes 5.
    std::unique_lock<std::mutex> lock(receivedMutex_);
    return receivedCv_.wait_for(lock, timeout, [&] { return receivedByCode_[code] >= count; });
}

bool SimBox::waitForCommand(uint8_t code, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(receivedMutex_);
    return receivedCv_.wait_for(lock, timeout, [&] {
        for (const Command& c : received_) {
            if (c.code() == code) return true;
        }
        return false;
    });
}

void SimBox::handle(const Command& cmd) {
    if (!speedMatches()) {
        hostTalking_ = false;  // at a wrong speed the box sees only noise
        return;
    }
    hostTalking_ = true;
    {
        std::lock_guard<std::mutex> lock(receivedMutex_);
        ++receivedTotal_;
        ++receivedByCode_[cmd.code()];
        if (received_.size() < kRecordLimit) received_.push_back(cmd);
    }
    // A silent box still records what it gets. Waiters wake before the handler runs, so they may
    // go on before the answer is sent.
    receivedCv_.notify_all();
    if (silent()) return;
    // Copied out and run without the lock, so a handler may itself call onCommand.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        auto it = handlers_.find(cmd.code());
        if (it != handlers_.end()) handler = it->second;
    }
    if (handler) handler(*this, cmd);
}

void SimBox::readLoop() {
    RxStateMachine rx;
    uint8_t buf[4096];
    while (running_) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, 200);
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLERR | POLLNVAL)) break;
            continue;
        }
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // EIO: no one holds the terminal's other side for now; wait and look again.
            ::poll(nullptr, 0, 20);
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            // The length counts the two start bytes, which the store leaves out: for 6, store 0 to
            // 3 goes to bytes 2 to 5.
            const int len = rx.feed(buf[i]);
            if (len == 0) continue;
            Command cmd;
            cmd.length = len;
            cmd.bytes[0] = kDle;
            cmd.bytes[1] = kStx;
            for (int k = 0; k < len - 2; ++k)
                cmd.bytes[k + 2] = rx.store()[k];
            handle(cmd);
        }
    }
}

void SimBox::tickLoop() {
    std::unique_lock<std::mutex> lock(tickMutex_);
    while (running_) {
        // The wait is capped at 200 ms, so a ticker added meanwhile is noticed within that time.
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        for (const Ticker& t : tickers_)
            next = std::min(next, t.next);
        tickCv_.wait_until(lock, next, [this] { return !running_.load(); });
        if (!running_) break;
        const auto now = std::chrono::steady_clock::now();
        for (Ticker& t : tickers_) {
            if (t.next > now) continue;
            // Counted from now, so late runs are not made up: due at 1000 ms with a period of 100
            // but reached at 1030, the next is 1130. Ticks skipped below move on likewise.
            t.next = now + t.period;
            if (!hostTalking_ || silent() || !speedMatches()) continue;
            Tick tick = t.tick;
            lock.unlock();
            tick(*this);
            lock.lock();
        }
    }
}

}  // namespace mivo::sim
