#include "console.h"

#include <cstdio>

#include <sys/eventfd.h>
#include <unistd.h>

#include "core/engine/AnswerTable.h"
#include "core/engine/DropCounters.h"
#include "core/engine/ReadBatch.h"
#include "core/engine/SharedRows.h"
#include "core/messages/can/CanFrames.h"
#include "core/messages/j1708/J1708Frames.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/messages/obd2/Obd2Frames.h"
#include "core/messages/sensors/SensorFrames.h"
#include "core/protocol/Trace.h"
#include "core/protocol/Version.h"

namespace MivoSDK_New {
namespace {

// This engine keeps no frame-length state: every command is 21 bytes long except the J1708
// ones, which always take 27.
constexpr int kCommandLength = kNativeProfile.frameLength;
constexpr int kJ1708Length = mivo::kLongFrame;
constexpr uint8_t kJ1939FilterRemove = 2;
constexpr uint8_t kFilterReset = 3;

}  // namespace

console::console() {
    engine().setSink(&sink_);
}

console::~console() {
    mivo::trace("console Distructure");
    engine().setSink(nullptr);
    releaseReadyFd(rawCanReady_, [&] { rawCandataQueue.setReadyHook(nullptr); });
    releaseReadyFd(j1939Ready_, [&] { j1939dataQueue.setReadyHook(nullptr); });
    // With the sink gone, no loss sets it any more.
    releaseReadyFd(portLost_, [] {});
}

template <typename Bind>
int console::readyFd(ReadyFd& ready, Bind&& bind) {
    std::lock_guard<std::mutex> lock(ready.mutex);
    if (ready.fd >= 0) return ready.fd;
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    ready.fd = fd;
    bind(fd);
    return fd;
}

template <typename Unbind>
void console::releaseReadyFd(ReadyFd& ready, Unbind&& unbind) {
    std::lock_guard<std::mutex> lock(ready.mutex);
    if (ready.fd < 0) return;
    unbind();
    ::close(ready.fd);
    ready.fd = -1;
}

// Setting adds to the counter, clearing reads it back to 0: either may repeat.
void console::setReady(int fd, bool isReady) {
    uint64_t n = 1;
    if (isReady) {
        (void)!::write(fd, &n, sizeof n);
    } else {
        (void)!::read(fd, &n, sizeof n);
    }
}

// The queue's hook runs under its lock at each change between empty and not empty: it sets the
// counter on the first record and clears it when the last one is taken.
template <typename T>
int console::readyFdOf(ReadyFd& ready, mivo::engine::BoundedQueue<T>& q) {
    return readyFd(ready,
                   [&q](int fd) { q.setReadyHook([fd](bool isReady) { setReady(fd, isReady); }); });
}

int console::rawCanReadyFd() {
    return readyFdOf(rawCanReady_, rawCandataQueue);
}

int console::j1939ReadyFd() {
    return readyFdOf(j1939Ready_, j1939dataQueue);
}

// Set by the engine's announcement of a loss (the sink's lost action), cleared by the open or
// close after it. Each looks at PortLost() under the descriptor's lock, and the port marks
// itself lost before it announces it: a loss right after an open is not cleared away.
int console::portLostFd() {
    return readyFd(portLost_, [this](int fd) { setReady(fd, PortLost()); });
}

void console::syncPortLostFd() {
    std::lock_guard<std::mutex> lock(portLost_.mutex);
    if (portLost_.fd >= 0) setReady(portLost_.fd, PortLost());
}

int console::console_initial() {
    engine().resetRejected();
    mivo::engine::resetQueueDrops(*this);
    mivo::trace("Initial console");
    return 1;
}

bool console::writeGetVersionData() {
    return Push_TxFrame(mivo::encodeVersionRequest(kCommandLength));
}

bool console::writeModeActive(uint8_t port, uint8_t mode) {
    return Push_TxFrame(mivo::encodeModeActive(port, mode, kCommandLength));
}

bool console::writeQRawCanData(const rec::can_message_t& m) {
    return Push_TxFrame(mivo::can::encodeRawCan(m, kCommandLength));
}

bool console::writeCanCfg(const rec::can_config_t& cfg) {
    return Push_TxFrame(mivo::can::encodeConfig(cfg, kCommandLength));
}

bool console::writeCanFilterCfg(const rec::can_filter_config_t& f) {
    return Push_TxFrame(mivo::can::encodeFilterConfig(f, kCommandLength));
}

bool console::writeGetCanFilter(uint8_t port, uint8_t bank) {
    return Push_TxFrame(mivo::can::encodeFilterRead(port, bank, kCommandLength));
}

bool console::writeQJ1939Data(const rec::J1939_message_t& m) {
    return Push_TxFrame(mivo::j1939::encodeData(m, kCommandLength));
}

// Removal would need the mirror of the box's filters, which this engine does not keep; it is
// refused and sends nothing rather than report a success that did not happen.
bool console::writeJ1939FilterCfg(uint8_t type, uint8_t port, uint32_t pgn) {
    try {
        if (type == kJ1939FilterRemove) {
            setLastError(mivo::engine::reason::valueRefused(
                "filter type 2 (removal) needs the filter mirror this library does not keep"));
            return false;
        }
        if (type == kFilterReset) {
            return Push_TxFrame(mivo::j1939::encodeFilterReset(
                port, mivo::j1939::priorityGroupOfPgn(pgn), kCommandLength));
        }
        // The command names the PGN by its row in the box's table: a PGN the table lacks would
        // go out as row 0, a filter for another PGN.
        if (!mivo::j1939::inPgnTable(pgn)) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "PGN 0x%X is not in the parameter group table the box filters by", pgn);
            setLastError(mivo::engine::reason::valueRefused(text));
            return false;
        }
        return Push_TxFrame(mivo::j1939::encodeFilterAdd(port, pgn, kCommandLength));
    } catch (...) {
        return false;
    }
}

bool console::writJ1939GetFilterCount(uint8_t port) {
    return Push_TxFrame(mivo::j1939::encodeFilterCountRequest(port, kCommandLength));
}

bool console::writJ1939GetFilter(uint8_t port, int index) {
    return Push_TxFrame(mivo::j1939::encodeFilterRead(port, index, kCommandLength));
}

bool console::writeQObdData(uint32_t Id, const rec::OBD2_message_t& m) {
    return Push_TxFrame(mivo::obd2::encodeRequest(Id, m, kCommandLength));
}

bool console::writeQJ1708Data(const rec::J1708_message_t& m) {
    return Push_TxFrame(mivo::j1708::encodeWhole(m));
}

// Unlike the J1939 filter command, type 2 is not refused here and adds mid like any type but 3. A
// reset ignores mid.
bool console::writeQJ1708FilterCfg(uint8_t type, uint8_t mid) {
    return Push_TxFrame(type == kFilterReset ? mivo::j1708::encodeFilterReset(kJ1708Length)
                                             : mivo::j1708::encodeFilterAdd(mid, kJ1708Length));
}

bool console::writJ1708GetFilterCount() {
    return Push_TxFrame(mivo::j1708::encodeFilterCountRead(kJ1708Length));
}

bool console::writJ1708GetFilter(uint8_t index) {
    return Push_TxFrame(mivo::j1708::encodeFilterRead(index, kJ1708Length));
}

bool console::writeGetAccData() {
    return Push_TxFrame(mivo::sensors::encodeAccDataRequest(kCommandLength));
}

bool console::writeGetGyroData() {
    return Push_TxFrame(mivo::sensors::encodeGyroDataRequest(kCommandLength));
}

rec::drop_counters_t console::dropCounters() {
    rec::drop_counters_t d = mivo::engine::queueDrops(*this);
    d.rejectedBytes = engine().rejectedBytes();
    d.rejectedFrames = engine().rejectedFrames();
    return d;
}

void console::clearQueues() {
    forEachQueue(*this, [](auto& q, mivo::engine::Slot) { q.clear(); });
}

void console::Sink::readBegin() {
    batch.emplace(e);
}

void console::Sink::frame(const uint8_t* payload, int length) {
    answers().dispatch(e, mivo::Payload(payload, length));
}

void console::Sink::readEnd() {
    batch.reset();
}

std::function<void()> console::Sink::lostAction() {
    e.syncPortLostFd();
    return {};
}

std::size_t console::capacity(mivo::engine::Slot slot) {
    return mivo::engine::isStreamSlot(slot) ? kNativeProfile.streamCapacity
                                            : kNativeProfile.answerCapacity;
}

const mivo::engine::AnswerTable<console>& console::answers() {
    return mivo::engine::SharedRows<console>::table();
}

}  // namespace MivoSDK_New
