#include "core/engine/Engine.h"

#include <algorithm>

#include "core/engine/Guard.h"
#include "core/protocol/Trace.h"
#include "core/serial/SerialPort.h"

namespace mivo::engine {
namespace {

// Piece size while the transmit queue drains at close, so that the drain's deadline is checked
// often even at low line rates (about 0.3 s a piece at 115200 baud).
constexpr std::size_t kDrainPiece = 4096;
// The most one transmit pass takes, and the ceiling of the transmit queue.
constexpr std::size_t kTxPass = 81920;
constexpr std::size_t kTxCapacity = 1u << 20;

}  // namespace

Engine::Engine(const Profile& profile, PortSession::Slot& processPort)
    : profile_(profile),
      session_(processPort, nullptr),
      link_(std::make_shared<ReceiveLink<Engine>>(this)),
      rx_(profile.scratchSize) {
    // The handlers go on every port object this engine opens.
    session_.setAttach([link = link_](serial::SerialPort& sp) {
        sp.setReceiveHandler(ReceiveLink<Engine>::handler(
            link, [](Engine& e, serial::SerialPort& port) { e.onReceive(port); }));
        // What the sink does about it runs outside the link's lock, so that it may close,
        // reopen or destroy the engine from any thread.
        sp.setLostHandler([link](serial::SerialPort&) {
            std::function<void()> action;
            link->with([&](Engine& e) {
                if (e.sink_)
                    action =
                        guarded(std::function<void()>(), [&] { return e.sink_->lostAction(); });
            });
            if (action) guarded([&] { action(); });
        });
    });
}

Engine::~Engine() {
    detach();
    stopTx();
}

void Engine::setSink(Sink* sink) {
    link_->with([sink](Engine& e) { e.sink_ = sink; });
}

void Engine::detach() {
    link_->detach();
}

void Engine::onReceive(serial::SerialPort& port) {
    Sink* sink = sink_;
    if (sink) guarded([&] { sink->readBegin(); });
    rx_.receive(port, profile_.drainReads, [sink](const uint8_t* payload, int length) {
        if (sink) guarded([&] { sink->frame(payload, length); });
    });
    if (sink) guarded([&] { sink->readEnd(); });
}

void Engine::feed(const uint8_t* bytes, int count) {
    link_->with([&](Engine& e) {
        Sink* sink = e.sink_;
        if (sink) guarded([&] { sink->readBegin(); });
        e.rx_.feed(bytes, count, [sink](const uint8_t* payload, int length) {
            if (sink) guarded([&] { sink->frame(payload, length); });
        });
        if (sink) guarded([&] { sink->readEnd(); });
    });
}

int Engine::feedByte(uint8_t byte) {
    int done = 0;
    link_->with([&](Engine& e) { done = e.rx_.receiver().feed(byte); });
    return done;
}

void Engine::receiveNow() {
    auto sp = session_.port();
    if (!sp) return;
    link_->with([&](Engine& e) { e.onReceive(*sp); });
}

void Engine::interrupt() {
    rx_.interrupt();
}

void Engine::resetReceiver() {
    link_->with([](Engine& e) { e.rx_.receiver().reset(); });
}

std::uint64_t Engine::rejectedBytes() {
    std::uint64_t n = 0;
    link_->with([&](Engine& e) { n = e.rx_.receiver().scanner().rejectedBytes(); });
    return n;
}

std::uint64_t Engine::rejectedFrames() {
    std::uint64_t n = 0;
    link_->with([&](Engine& e) { n = e.rx_.receiver().scanner().rejectedFrames(); });
    return n;
}

void Engine::resetRejected() {
    link_->with([](Engine& e) { e.rx_.receiver().scanner().resetCounters(); });
}

// Open and close hold the life lock only where a transmit thread is started and stopped: in the
// caller's-thread mode a callback may close the port on the receive thread while another thread
// opens it, and the open must not hold a lock the callback waits for while it waits for the
// receive thread (the receiver's reset takes the receive lock, a port's close waits for its
// handler).
std::unique_lock<std::mutex> Engine::lifeLock() {
    std::unique_lock<std::mutex> life(lifeMutex_, std::defer_lock);
    if (profile_.writeMode == WriteMode::TransmitThread) life.lock();
    return life;
}

bool Engine::open(const std::string& name, int baudRate) {
    resetReceiver();
    const std::unique_lock<std::mutex> life = lifeLock();
    // A port of this engine's that went away, or was taken over, is let go of first.
    if (profile_.reopenClosesOwn && session_.state() != PortSession::State::NotOpen) {
        stopTx();
        session_.close();
    }
    serial::OpenError error;
    if (!session_.open(name, baudRate, error)) {
        error_.set(error.text, error.final());
        return false;
    }
    error_.clear();
    if (profile_.writeMode == WriteMode::TransmitThread) {
        auto sp = session_.port();
        if (!sp) return false;
        startTx(std::move(sp));
    }
    return true;
}

bool Engine::close() {
    const std::unique_lock<std::mutex> life = lifeLock();
    // The transmit thread writes what was accepted before the close, for at most the stall
    // limit, and drops the rest: no frame waits for a later open.
    stopTx();
    // Only a port still this engine's own is closed: another engine's stays open.
    return session_.close();
}

std::shared_ptr<serial::SerialPort> Engine::port() {
    std::string why;
    auto sp = session_.port(&why);
    if (!sp) error_.set(why);
    return sp;
}

bool Engine::write(const Frame& frame) {
    if (!frame.valid()) {
        error_.set(reason::valueRefused());
        return false;
    }
    return write(frame.data(), static_cast<std::size_t>(frame.length()));
}

bool Engine::write(const uint8_t* data, std::size_t n) {
    return guarded(false, [&] {
        if (profile_.writeMode == WriteMode::TransmitThread) return enqueue(data, n);
        return writeLocked([&] { return writeNow(data, n); });
    });
}

bool Engine::writeNow(const uint8_t* data, std::size_t n) {
    auto sp = port();
    if (!sp) return false;
    if (sp->write(data, n)) return true;
    error_.set(sp->lost() ? reason::lost(sp->name()) : reason::writeFailed(sp->name()));
    return false;
}

// ---- The transmit thread ----------------------------------------------------------------------

bool Engine::txAccepting() const {
    return txPort_ && !txStop_ && session_.state() == PortSession::State::Open;
}

std::string Engine::txRefusal() const {
    std::string why;
    if (txPort_ && !txStop_ && session_.port(&why)) return reason::transmitQueueFull();
    return why.empty() ? reason::notOpen() : why;
}

bool Engine::pushByte(uint8_t byte) {
    return guarded(false, [&] {
        {
            std::lock_guard<std::mutex> lock(txMutex_);
            if (!txAccepting() || txData_.size() >= kTxCapacity) {
                error_.set(txRefusal());
                return false;
            }
            txData_.push_back(byte);
        }
        txWake_.notify_one();
        return true;
    });
}

bool Engine::enqueue(const uint8_t* data, std::size_t n) {
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        if (!txAccepting() || txData_.size() + n > kTxCapacity) {
            error_.set(txRefusal());
            return false;
        }
        // With nothing queued and the transmit thread idle, the frame goes straight to the
        // kernel when it takes it at once; what it does not take is queued in order.
        std::size_t sent = 0;
        if (txData_.empty() && !txBusy_) {
            const long put = txPort_->tryWrite(data, n);
            if (put > 0) sent = static_cast<std::size_t>(put);
        }
        if (sent == n) return true;
        txData_.insert(txData_.end(), data + sent, data + n);
    }
    txWake_.notify_one();
    return true;
}

void Engine::startTx(std::shared_ptr<serial::SerialPort> port) {
    stopTx();
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        txData_.clear();
        txStop_ = false;
        txPort_ = port;
    }
    txThread_ = std::thread(&Engine::txLoop, this, std::move(port));
}

void Engine::stopTx() {
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        txStop_ = true;
        txPort_.reset();
    }
    txWake_.notify_all();
    if (txThread_.joinable()) txThread_.join();
    std::lock_guard<std::mutex> lock(txMutex_);
    txData_.clear();
}

// Sleeps until a frame is queued or the thread is told to stop. Once stopped, it writes what is
// left in short pieces until the queue is empty, a write fails or the stall limit has passed
// since the stop; the caller drops whatever remains.
void Engine::txLoop(std::shared_ptr<serial::SerialPort> port) {
    std::vector<uint8_t> chunk;
    bool stopping = false;
    std::chrono::steady_clock::time_point drainEnd{};
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(txMutex_);
            txBusy_ = false;
            txWake_.wait(lock, [this] { return txStop_ || !txData_.empty(); });
            if (txStop_ && !stopping) {
                stopping = true;
                drainEnd =
                    std::chrono::steady_clock::now() + serial::SerialPort::kDefaultWriteStall;
            }
            if (txData_.empty() || (stopping && std::chrono::steady_clock::now() >= drainEnd)) {
                return;
            }
            const std::size_t take = std::min(txData_.size(), stopping ? kDrainPiece : kTxPass);
            const auto end = txData_.begin() + static_cast<std::ptrdiff_t>(take);
            chunk.assign(txData_.begin(), end);
            txData_.erase(txData_.begin(), end);
            txBusy_ = true;
        }
        const bool written = port->isOpen() && port->write(chunk.data(), chunk.size());
        chunk.clear();
        if (!written && stopping) return;
    }
}

}  // namespace mivo::engine
