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
    link().engine.setSink(impl_->sink.get());
}

console::~console() {
    mivo::trace("console Distructure");
    // Waits for a notification in progress; later ones find no sink.
    link().engine.setSink(nullptr);
    clearCallbackLists();
    impl_->j1708data_21_keep.reset();
}

// The engine's sink: a read's frames are decoded in one scope (the stream queues' batch, the
// callback lists it takes); the lost port's event is raised outside the engine's lock, so that
// a callback may close, reopen or destroy the engine from any thread.
void console::Impl::Sink::readBegin() {
    scope.emplace(*e->impl_);
}
void console::Impl::Sink::frame(const uint8_t* payload, int length) {
    e->console_Analysize(payload, length);
}
void console::Impl::Sink::readEnd() {
    scope.reset();
}
std::function<void()> console::Impl::Sink::lostAction() {
    return [list = e->pPortE] {
        if (list) list->raise_PortEvent();
    };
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

    // Reset in place: a callback may be running inside the byte loop.
    link().engine.resetReceiver();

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
    link().engine.underReceiveLock([this] {
        impl_->J1708_DataFirstComing = false;
        if (!impl_->j1708data_21_keep)
            impl_->j1708data_21_keep = std::make_unique<J1708_message_t>();
    });
    clearCallbackLists();
    mivo::engine::resetQueueDrops(*impl_);
    link().engine.resetRejected();
    return OpenPort(portName, baudRate);
}

bool console::console_ClosePort() {
    ClosePort();
    // From inside a callback: the rest of the read that raised it is not decoded.
    link().engine.interrupt();
    clear_queue();
    clearJ1939Mirrors();
    return true;
}

void console::clear_queue() {
    Impl::forEachQueue(*impl_, [](auto& q, mivo::engine::Slot) { q.clear(); });
}

drop_counters_t console::dropCounters() {
    drop_counters_t out = mivo::engine::queueDrops(*impl_);
    out.rejectedBytes += link().engine.rejectedBytes();
    out.rejectedFrames += link().engine.rejectedFrames();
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
    return link().engine.write(frame);
}

// ---- Receive path ---------------------------------------------------------------------------

void console::serialPort1_DataReceived() {
    link().engine.receiveNow();
}

void console::processReceivedBytes(const uint8_t* bytes, int count) {
    link().engine.feed(bytes, count);
}

int console::CheckUartDataPorc(uint8_t data) {
    return link().engine.feedByte(data);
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
