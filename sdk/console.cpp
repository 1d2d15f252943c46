// Engine life cycle, the receive path and the dispatch of answer frames by code.
#include "KorvelMivoSDK/console.h"
#include "EngineState.h"

#include "core/engine/DropCounters.h"
#include "core/engine/Guard.h"
#include "core/engine/ReceivePath.h"
#include "core/protocol/Frame.h"
#include "core/protocol/RxStateMachine.h"
#include "core/protocol/Trace.h"
#include "core/protocol/Version.h"
#include "core/serial/SerialPort.h"

#include <algorithm>
#include <mutex>

namespace KorvelMivoSDK {
namespace {

// Larger than the port's 64 KiB receive buffer, so one read always takes everything waiting.
constexpr std::size_t kScratchSize = 327680;

}  // namespace

Capacities& capacities() {
    static Capacities caps;
    return caps;
}

console::console()
    : pCanE(std::make_shared<mivoSDK_CanEventSource>()),
      pJ1708E(std::make_shared<mivoSDK_J1708EventSource>()),
      pSensorE(std::make_shared<mivoSDK_SensorEventSource>()),
      pAdrE(std::make_shared<mivoSDK_AdrEventSource>()),
      pPortE(std::make_shared<mivoSDK_PortEventSource>()),
      pCanErrE(std::make_shared<mivoSDK_CanErrEventSource>()),
      impl_(std::make_unique<Impl>(this)) {
    // The handlers go on every port object this engine opens.
    link().session.setAttach([link = impl_->receiveLink](mivo::serial::SerialPort& sp) {
        sp.setReceiveHandler(mivo::engine::ReceiveLink<console>::handler(
            link, [](console& e, mivo::serial::SerialPort& port) {
                if (!e.impl_->rx_) return;
                const Impl::ReadScope read(*e.impl_);
                e.impl_->rx_->receive(port, false, [&e](const uint8_t* payload, int length) {
                    e.console_Analysize(payload, length);
                });
            }));
        // The list is raised outside the link's lock, so that a callback may close, reopen or
        // destroy the engine from any thread.
        sp.setLostHandler([link](mivo::serial::SerialPort&) {
            std::shared_ptr<mivoSDK_PortEventSource> list;
            link->with([&](console& e) { list = e.pPortE; });
            if (list) mivo::engine::guarded([&] { list->raise_PortEvent(); });
        });
    });
}

console::~console() {
    mivo::trace("console Distructure");
    // Waits for a notification in progress; later ones find no engine.
    impl_->receiveLink->detach();
    clearCallbackLists();
    impl_->j1708data_21_keep.reset();
    impl_->rx_.reset();
}

void console::clearCallbackLists() {
    pCanE->clear();
    pJ1708E->clear();
    pSensorE->clear();
    pAdrE->clear();
    pPortE->clear();
    pCanErrE->clear();
}

int console::console_initial() {
    Capacities& caps = capacities();
    caps.rawCan = 1000;
    caps.obd2 = 1000;
    caps.j1939 = 1000;
    caps.j1708 = 1000;
    caps.sensor = 1000;
    caps.qA = 5;

    // Reset in place rather than reallocate: a callback may be running inside the byte loop.
    impl_->receiveLink->with([](console& e) {
        if (e.impl_->rx_) {
            e.impl_->rx_->receiver().reset();
        } else {
            e.impl_->rx_ =
                std::make_unique<mivo::engine::ReceivePath<mivo::RxStateMachine>>(kScratchSize);
        }
    });

    comPort_hal_Init();
    mivo::trace("Initial console");
    return 1;
}

bool console::console_OpenPort(const std::string& portName, int baudRate) {
    clear_queue();
    clearJ1939Mirrors();
    // Everything the receive thread touches is reset before the port opens, so that the first
    // frames after the open meet the new state and never a callback registered before it.
    // The receive thread may still be decoding when a port is opened over an open one.
    impl_->receiveLink->with([](console& e) {
        e.impl_->J1708_DataFirstComing = false;
        if (!e.impl_->j1708data_21_keep)
            e.impl_->j1708data_21_keep = std::make_unique<J1708_message_t>();
    });
    clearCallbackLists();
    mivo::engine::resetQueueDrops(*impl_);
    impl_->receiveLink->with([](console& e) {
        if (e.impl_->rx_) e.impl_->rx_->receiver().scanner().resetCounters();
    });
    return OpenPort(portName, baudRate);
}

bool console::console_ClosePort() {
    ClosePort();
    // From inside a callback: the rest of the read that raised it is not decoded.
    impl_->receiveLink->with([](console& e) {
        if (e.impl_->rx_) e.impl_->rx_->interrupt();
    });
    clear_queue();
    clearJ1939Mirrors();
    return true;
}

void console::clear_queue() {
    Impl::forEachQueue(*impl_, [](auto& q, mivo::engine::Slot) { q.clear(); });
}

drop_counters_t console::dropCounters() {
    drop_counters_t out = mivo::engine::queueDrops(*impl_);
    impl_->receiveLink->with([&out](console& e) {
        if (e.impl_->rx_) mivo::engine::addRejected(e.impl_->rx_->receiver().scanner(), out);
    });
    return out;
}

bool console::setQBuffer(const Queue_buffer_t& queueSize) {
    Capacities& caps = capacities();
    caps.rawCan = queueSize.rawCanBuf;
    caps.obd2 = queueSize.obd2Buf;
    caps.j1939 = queueSize.j1939Buf;
    caps.j1708 = queueSize.j1708Buf;
    caps.sensor = queueSize.sensorBuf;
    caps.qA = queueSize.qABuf;
    return true;
}

bool console::getQBuffer(Queue_buffer_t& queueSize) {
    const Capacities& caps = capacities();
    queueSize.rawCanBuf = caps.rawCan;
    queueSize.obd2Buf = caps.obd2;
    queueSize.j1939Buf = caps.j1939;
    queueSize.j1708Buf = caps.j1708;
    queueSize.sensorBuf = caps.sensor;
    queueSize.qABuf = caps.qA;
    return true;
}

bool console::sendFrame(const mivo::Frame& frame) {
    try {
        if (!frame.valid()) {
            setLastOpenError(mivo::engine::reason::valueRefused());
            return false;
        }
        return writePort(frame.data(), static_cast<std::size_t>(frame.length()));
    } catch (...) {
        return false;
    }
}

// ---- Receive path ---------------------------------------------------------------------------

void console::serialPort1_DataReceived() {
    auto sp = link().session.port();
    if (!sp || !impl_->rx_) return;
    const Impl::ReadScope read(*impl_);
    impl_->rx_->receive(*sp, false, [this](const uint8_t* payload, int length) {
        console_Analysize(payload, length);
    });
}

void console::processReceivedBytes(const uint8_t* bytes, int count) {
    if (!impl_->rx_) return;
    impl_->rx_->feed(bytes, count, [this](const uint8_t* payload, int length) {
        console_Analysize(payload, length);
    });
}

int console::CheckUartDataPorc(uint8_t data) {
    return impl_->rx_ ? impl_->rx_->receiver().feed(data) : 0;
}

// ---- Version and acknowledgement --------------------------------------------------------------

bool console::writeGetVersionData(int leng) {
    return sendFrame(mivo::encodeVersionRequest(leng));
}

bool console::writeModeActive(uint8_t port, uint8_t mode, int leng) {
    return sendFrame(mivo::encodeModeActive(port, mode, leng));
}

bool console::GotVersionData(fw_ver_t& verData) {
    auto v = impl_->versiondataQueue.pop();
    if (!v) return false;
    verData = *v;
    return true;
}

int console::GotVersionData_count() {
    return impl_->versiondataQueue.count();
}

uint8_t console::GotAckData() {
    return impl_->ackdataQueue.pop().value_or(0xFF);
}

int console::GotAckData_count() {
    return impl_->ackdataQueue.count();
}

}  // namespace KorvelMivoSDK
