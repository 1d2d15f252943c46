#include "comPort_hal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "core/engine/Guard.h"
#include "core/engine/ReceivePath.h"
#include "core/protocol/Trace.h"
#include "core/serial/SerialPort.h"

namespace MivoSDK_New {
namespace {

using mivo::serial::SerialPort;

// Piece size while the queue drains at close, so that the drain's deadline is checked often
// even at low line rates (about 0.3 s a piece at 115200 baud).
constexpr std::size_t kDrainPiece = 4096;
// Payloads one notification can complete, with room for a partial pass before it.
constexpr std::size_t kRxPayloadCapacity = comPort_hal::kRecSize / mivo::kShortFrame + 2;

}  // namespace

comPort_hal::comPort_hal()
    : session_([this](SerialPort& sp) {
          sp.setReceiveHandler(mivo::engine::ReceiveLink<comPort_hal>::handler(
              link_, [](comPort_hal& e, SerialPort& port) { e.serialPort1_DataReceived(port); }));
      }),
      link_(std::make_shared<mivo::engine::ReceiveLink<comPort_hal>>(this)) {
    mivo::trace("Com port Instructure");
}

comPort_hal::~comPort_hal() {
    mivo::trace("comPort_hal Distructure");
    ClosePort();
    link_->detach();
    // Release the process's port object, unless a later engine has put its own in place.
    session_.release(true);
}

bool comPort_hal::comPort_hal_Init() {
    return mivo::engine::guardedTraced(false, [&] {
        // Another engine may still have the old object open; this closes it for that engine.
        session_.replace();
        mivo::trace("Create serial port");

        portList.clear();
        portListCnt = 0;
        for (std::string& name : mivo::serial::listPorts()) {
            if (name.size() > kMaxPortName) continue;
            mivo::trace(name);
            portList.push_back(std::move(name));
        }
        portListCnt = static_cast<int>(portList.size());
        mivo::trace(std::to_string(portListCnt));
        return true;
    });
}

int comPort_hal::GetPortCount() const {
    return portListCnt;
}

std::string comPort_hal::GetIndexPortNames(int index) const {
    if (index < 0 || index >= portListCnt) return "Error";
    return portList[static_cast<std::size_t>(index)];
}

bool comPort_hal::OpenPort(const std::string& portName, int baudRate) {
    return mivo::engine::guardedTraced(false, [&] {
        std::lock_guard<std::mutex> life(lifeMutex_);
        // A port of this engine's that went away, or was taken over, is let go of first.
        if (opened_) closeLocked();
        link_->with([](comPort_hal& e) {
            if (e.rx_) {
                e.rx_->receiver().reset();
            } else {
                e.rx_ = std::make_unique<mivo::engine::ReceivePath<mivo::RxStateMachine>>(kRecSize);
            }
        });
        mivo::serial::OpenError error;
        if (!session_.open(portName, baudRate, error)) {
            lastError_.set(error.text);
            mivo::trace("OpenPort " + portName + ": " + error.text);
            return false;
        }
        lastError_.clear();
        opened_ = session_.port();
        if (!opened_) return false;
        startTx(opened_);
        return true;
    });
}

void comPort_hal::closeLocked() {
    std::shared_ptr<SerialPort> sp = std::move(opened_);
    opened_.reset();
    // The transmit thread writes what was accepted before the close, for at most the stall
    // limit, and drops the rest: no frame waits for a later open.
    stopTx();
    // Only a port still this engine's own is closed: another engine's stays open.
    if (sp) session_.close();
}

bool comPort_hal::ClosePort() {
    try {
        std::lock_guard<std::mutex> life(lifeMutex_);
        closeLocked();
    } catch (const std::exception& e) {
        mivo::trace(e.what());
    } catch (...) {
    }
    return true;
}

std::string comPort_hal::LastOpenError() const {
    return lastError_.text();
}

bool comPort_hal::PortLost() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    return opened_ && session_.state() == mivo::engine::PortSession::State::Lost;
}

bool comPort_hal::txAccepting() const {
    return txPort_ && !txStop_ && session_.state() == mivo::engine::PortSession::State::Open;
}

std::string comPort_hal::txRefusal() const {
    std::string why;
    if (txPort_ && !txStop_ && session_.port(&why))
        return mivo::engine::reason::transmitQueueFull();
    return why.empty() ? mivo::engine::reason::notOpen() : why;
}

bool comPort_hal::Push_TxData(uint8_t byte) {
    try {
        {
            std::lock_guard<std::mutex> lock(txMutex_);
            if (!txAccepting() || comPort_txData.size() >= kTxCapacity) {
                lastError_.set(txRefusal());
                return false;
            }
            comPort_txData.push_back(byte);
        }
        txWake_.notify_one();
        return true;
    } catch (...) {
        return false;
    }
}

bool comPort_hal::Push_TxFrame(const mivo::Frame& frame) {
    if (!frame.valid()) {
        lastError_.set(mivo::engine::reason::valueRefused());
        return false;
    }
    try {
        const auto n = static_cast<std::size_t>(frame.length());
        {
            std::lock_guard<std::mutex> lock(txMutex_);
            if (!txAccepting() || comPort_txData.size() + n > kTxCapacity) {
                lastError_.set(txRefusal());
                return false;
            }
            // With nothing queued and the transmit thread idle, the frame goes straight to the
            // kernel when it takes it at once; what it does not take is queued in order.
            std::size_t sent = 0;
            if (comPort_txData.empty() && !txBusy_) {
                const long put = txPort_->tryWrite(frame.data(), n);
                if (put > 0) sent = static_cast<std::size_t>(put);
            }
            if (sent == n) return true;
            comPort_txData.insert(comPort_txData.end(), frame.data() + sent, frame.data() + n);
        }
        txWake_.notify_one();
        return true;
    } catch (...) {
        return false;
    }
}

int comPort_hal::Get_RxDataCount() const {
    return comPort_rxData.count() * mivo::kShortPayload;
}

void comPort_hal::Get_RxPayloads(RxEntries& out) {
    comPort_rxData.takeAll(out);
}

comPort_hal::RxDrops comPort_hal::rxDrops() {
    RxDrops d;
    link_->with([&d](comPort_hal& e) {
        if (e.rx_) {
            d.bytes = e.rx_->receiver().scanner().rejectedBytes();
            d.frames = e.rx_->receiver().scanner().rejectedFrames();
        }
    });
    d.payloads = comPort_rxData.dropped();
    return d;
}

void comPort_hal::resetRxDrops() {
    link_->with([](comPort_hal& e) {
        if (e.rx_) e.rx_->receiver().scanner().resetCounters();
    });
    comPort_rxData.resetDropped();
}

void comPort_hal::setConsumerRegistered(bool on) {
    link_->with([on](comPort_hal& e) { e.consumer_ = on; });
}

// Runs on the port's notification thread with the link's lock held. Completed frames wait as
// payloads until the bytes of this notification are through.
void comPort_hal::serialPort1_DataReceived(SerialPort& port) {
    if (!rx_) return;
    int frames = 0;
    rx_->receive(port, true, [&](const uint8_t* payload, int length) {
        RxPayload p;
        p.length = static_cast<uint8_t>(length);
        std::memcpy(p.bytes.data(), payload, static_cast<std::size_t>(length));
        comPort_rxData.push(p, kRxPayloadCapacity, rx_->arrivalMicros());
        ++frames;
    });
    if (frames > 0 && consumer_) {
        mivo::engine::guarded([&] { dataRecHandler(mivo::kShortPayload, frames); });
    }
}

void comPort_hal::startTx(std::shared_ptr<SerialPort> port) {
    stopTx();
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        comPort_txData.clear();
        txStop_ = false;
        txPort_ = port;
    }
    SendTxThread = std::thread(&comPort_hal::txLoop, this, std::move(port));
}

void comPort_hal::stopTx() {
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        txStop_ = true;
        txPort_.reset();
    }
    txWake_.notify_all();
    if (SendTxThread.joinable()) SendTxThread.join();
    std::lock_guard<std::mutex> lock(txMutex_);
    comPort_txData.clear();
}

// Sleeps until a frame is queued or the thread is told to stop. Once stopped, it writes what is
// left in short pieces until the queue is empty, a write fails or the stall limit has passed
// since the stop; the caller drops whatever remains.
void comPort_hal::txLoop(std::shared_ptr<SerialPort> port) {
    std::vector<uint8_t> chunk;
    bool stopping = false;
    std::chrono::steady_clock::time_point drainEnd{};
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(txMutex_);
            txBusy_ = false;
            txWake_.wait(lock, [this] { return txStop_ || !comPort_txData.empty(); });
            if (txStop_ && !stopping) {
                stopping = true;
                drainEnd = std::chrono::steady_clock::now() + SerialPort::kDefaultWriteStall;
            }
            if (comPort_txData.empty() ||
                (stopping && std::chrono::steady_clock::now() >= drainEnd)) {
                return;
            }
            const std::size_t take =
                std::min(comPort_txData.size(), stopping ? kDrainPiece : std::size_t{kRecSize});
            const auto end = comPort_txData.begin() + static_cast<std::ptrdiff_t>(take);
            chunk.assign(comPort_txData.begin(), end);
            comPort_txData.erase(comPort_txData.begin(), end);
            txBusy_ = true;
        }
        const bool written = port->isOpen() && port->write(chunk.data(), chunk.size());
        chunk.clear();
        if (!written && stopping) return;
    }
}

}  // namespace MivoSDK_New
