// The handle's members: conversion between the fixed-layout records and the engine's records,
// and the answer waits.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "MivoSDK.h"
#include "MivoSDK_New/MivoSDK_New.h"
#include "core/engine/Guard.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/protocol/Trace.h"

namespace {

using mivo::engine::BoundedQueue;
namespace rec = MivoSDK_New::rec;

using mivo::engine::guarded;

// A request answered by an acknowledgement; the reason of a failure goes to the last error.
template <typename Write>
bool requestAccepted(MivoSDK_New::console& e, Write&& write) {
    return e.engine().requestAccepted(e.ackdataQueue, std::forward<Write>(write));
}

// A request answered on `q`: the first answer, or with `allPolls` the last within the wait.
template <typename T, typename Write>
bool requestAnswer(MivoSDK_New::console& e, BoundedQueue<T>& q, Write&& write, T& out,
                   bool allPolls = false) {
    return e.engine().requestAnswer(q, std::forward<Write>(write), out, allPolls);
}

// The C records and the engine's records hold the same fields; one copy per record serves
// both directions.
template <std::size_t N>
void copyBytes(std::array<uint8_t, N>& dst, const uint8_t (&src)[N]) {
    // N is deduced from both arrays, so records whose arrays differ in length fail to compile
    // instead of being cut short or read past the end.
    std::memcpy(dst.data(), src, N);
}
template <std::size_t N>
void copyBytes(uint8_t (&dst)[N], const std::array<uint8_t, N>& src) {
    std::memcpy(dst, src.data(), N);
}

// The whole data array is copied whatever dlc says: with dlc 3 the remaining bytes travel too. dlc
// is neither checked nor corrected here.
template <typename To, typename From>
void copyCan(To& t, const From& f) {
    t.port = f.port;
    t.id = f.id;
    t.mode = f.mode;
    t.rtr = f.rtr;
    t.dlc = f.dlc;
    copyBytes(t.data, f.data);
}

// A field added to the records must be named here too, or it is silently left behind in both
// directions.
template <typename To, typename From>
void copyJ1939(To& t, const From& f) {
    t.port = f.port;
    t.id = f.id;
    t.p = f.p;
    t.dp = f.dp;
    t.pf = f.pf;
    t.ps = f.ps;
    t.sa = f.sa;
    t.pgn = f.pgn;
    t.dlc = f.dlc;
    copyBytes(t.data, f.data);
}

template <typename To, typename From>
void copyObd2(To& t, const From& f) {
    t.port = f.port;
    t.id = f.id;
    t.service = f.service;
    t.pid = f.pid;
    t.mode = f.mode;
    t.dlc = f.dlc;
    copyBytes(t.data, f.data);
    t.realdata = f.realdata;
}

template <typename To, typename From>
void copyJ1708(To& t, const From& f) {
    t.mid = f.mid;
    t.p = f.p;
    t.dlc = f.dlc;
    copyBytes(t.data, f.data);
}

rec::can_message_t toEngine(const can_message_t& c) {
    rec::can_message_t m;
    copyCan(m, c);
    return m;
}
void fromEngine(const rec::can_message_t& m, can_message_t& c) {
    copyCan(c, m);
}

rec::can_filter_config_t toEngine(const can_filter_config_t& c) {
    rec::can_filter_config_t f;
    f.type = c.type;
    f.port = c.port;
    f.bank = c.bank;
    f.mode = c.mode;
    f.filterId = c.filterId;
    f.filterMask = c.filterMask;
    return f;
}

rec::J1939_message_t toEngine(const J1939_message_t& c) {
    rec::J1939_message_t m;
    copyJ1939(m, c);
    return m;
}
void fromEngine(const rec::J1939_message_t& m, J1939_message_t& c) {
    copyJ1939(c, m);
}

rec::OBD2_message_t toEngine(const OBD2_message_t& c) {
    rec::OBD2_message_t m;
    copyObd2(m, c);
    return m;
}
void fromEngine(const rec::OBD2_message_t& m, OBD2_message_t& c) {
    copyObd2(c, m);
}

rec::J1708_message_t toEngine(const J1708_message_t& c) {
    rec::J1708_message_t m;
    copyJ1708(m, c);
    return m;
}
void fromEngine(const rec::J1708_message_t& m, J1708_message_t& c) {
    copyJ1708(c, m);
}

void fromEngine(const rec::sensor_ctrl_format_t& m, sensor_ctrl_format_t& c) {
    c.cmd = m.cmd;
    c.dlc_cfg = m.dlc_cfg;
    c.ctrl1 = m.ctrl1;
    c.ctrl2 = m.ctrl2;
    c.ctrl3 = m.ctrl3;
    c.ctrl4 = m.ctrl4;
    c.ctrl5 = m.ctrl5;
    c.ctrl6 = m.ctrl6;
    c.ctrl7 = m.ctrl7;
    copyBytes(c.reserve, m.reserve);
}

void fromEngine(const rec::can_error_t& m, can_error_t& c) {
    c.port = m.port;
    c.err_status = m.err_status;
    c.mailbox_buffer = m.mailbox_buffer;
}

// Takes the oldest entry of a stream queue into the caller's record and, when asked, its
// arrival time; waits up to `timeoutMs` for one to be queued (none at 0 or less).
template <typename T, typename C>
bool readInto(BoundedQueue<T>& q, C* out, uint64_t* arrivalUs = nullptr, int timeoutMs = 0) {
    // Tested before anything is taken out, so a null record costs no queued entry.
    if (!out) return false;
    auto v = timeoutMs > 0 ? q.popEntryFor(std::chrono::milliseconds(timeoutMs)) : q.popEntry();
    if (!v) return false;
    fromEngine(v->value, *out);
    // Reached only on success, so after a false result the caller's record and arrival time are
    // both unchanged.
    if (arrivalUs) *arrivalUs = static_cast<uint64_t>(v->arrivalMicros);
    return true;
}

}  // namespace

// The handle starts without an engine. Until VC_mivoSDK_init succeeds, the members below answer
// with a failure value such as false, 0 or -1, except that VC_mivoSDK_ClosePort answers true.
MivoSDK_B::MivoSDK_B() = default;

MivoSDK_B::~MivoSDK_B() {
    mivo::trace("MivoSDK_B Distructure");
    try {
        // Gives up this handle's share only. An engine that a VC_CAN_Read_At call still holds
        // lives until that call returns.
        sdk_.reset();
    } catch (...) {
    }
}

// May be called again: the new engine is fully built before the assignment drops the handle's
// share of the old one, so a failed construction leaves the old engine in place. The result of
// comPort_hal_Init is not passed on; true tells that an engine exists, not that ports were found.
bool MivoSDK_B::VC_mivoSDK_init() {
    return guarded(false, [&] {
        sdk_ = std::make_shared<MivoSDK_New::MivoSDK>();
        sdk_->comPort_hal_Init();
        return true;
    });
}

int MivoSDK_B::VC_mivoSDK_getPortCount() {
    return sdk_ ? sdk_->GetPortCount() : 0;
}

// The caller's buffer must hold MIVOSDK_PORT_NAME_MAX bytes, as its size is not passed in. For
// "/dev/ttyUSB0", 12 characters are copied and the terminator goes to portName[12]; a name too
// long to fit is cut to leave room for it.
bool MivoSDK_B::VC_mivoSDK_GetIndexPortNames(int index, char* portName) {
    if (!sdk_ || !portName) return false;
    return guarded(false, [&] {
        const std::string name = sdk_->GetIndexPortNames(index);
        // Listed names are shorter than the buffer; the bound only guards against surprises.
        const std::size_t n = std::min<std::size_t>(name.size(), MIVOSDK_PORT_NAME_MAX - 1);
        std::memcpy(portName, name.data(), n);
        portName[n] = '\0';
        return true;
    });
}

bool MivoSDK_B::VC_mivoSDK_OpenPort(const char* portName, int baudRate) {
    if (!sdk_ || !portName) return false;
    return guarded(false, [&] {
        const bool open = sdk_->OpenPort(portName, baudRate);
        sdk_->syncPortLostFd();
        mivo::trace(std::to_string(baudRate));
        if (open) sdk_->console_initial();
        return open;
    });
}

bool MivoSDK_B::VC_ClearQueues() {
    if (!sdk_) return false;
    return guarded(false, [&] {
        sdk_->clearQueues();
        return true;
    });
}

// Returned by value, so the text outlives the engine. A missing engine has its own text, which
// sets it apart from an engine whose last open left no error.
std::string MivoSDK_B::VC_mivoSDK_GetLastError() {
    if (!sdk_) return "no engine: the handle was not initialised";
    return guarded(std::string(), [&] { return sdk_->LastOpenError(); });
}

bool MivoSDK_B::VC_mivoSDK_ClosePort() {
    if (!sdk_) return true;  // nothing is open: closed, as asked
    const bool closed = sdk_->ClosePort();
    guarded([&] { sdk_->syncPortLostFd(); });
    return closed;
}

bool MivoSDK_B::VC_mivoSDK_IsPortLost() {
    return sdk_ && sdk_->PortLost();
}

bool MivoSDK_B::VC_Get_Drop_Counters(drop_counters_t* counters) {
    if (!sdk_ || !counters) return false;
    return guarded(false, [&] {
        const rec::drop_counters_t d = sdk_->dropCounters();
        counters->rawCan = d.rawCan;
        counters->j1939 = d.j1939;
        counters->obd2 = d.obd2;
        counters->j1708 = d.j1708;
        counters->sensor = d.sensor;
        counters->other = d.other;
        counters->rejectedBytes = d.rejectedBytes;
        counters->rejectedFrames = d.rejectedFrames;
        return true;
    });
}

bool MivoSDK_B::VC_GetFWVer(can_fw_ver_t* verdata) {
    if (!sdk_ || !verdata) return false;
    return guarded(false, [&] {
        rec::fw_ver_t v;
        if (!requestAnswer(
                *sdk_, sdk_->versiondataQueue, [&] { return sdk_->writeGetVersionData(); }, v))
            return false;
        verdata->main = v.main;
        verdata->revision = v.revision;
        verdata->beta = v.beta;
        verdata->year = v.year;
        verdata->week = v.week;
        return true;
    });
}

bool MivoSDK_B::VC_ModeActive(unsigned char port, unsigned char mode) {
    if (!sdk_) return false;
    return guarded(false, [&] {
        return requestAccepted(*sdk_, [&] { return sdk_->writeModeActive(port, mode); });
    });
}

// Passes no timeout, so it does not wait for a message; false covers an empty queue, a null record
// and a missing engine alike. The other plain reads work the same way.
bool MivoSDK_B::VC_CAN_Read(can_message_t* candata) {
    if (!sdk_) return false;
    return guarded(false, [&] { return readInto(sdk_->rawCandataQueue, candata); });
}

bool MivoSDK_B::VC_CAN_Read_At(can_message_t* candata, uint64_t* arrival_us, int timeout_ms) {
    // The engine stays alive for the wait even when the handle's copy is initialised again.
    const std::shared_ptr<MivoSDK_New::MivoSDK> sdk = sdk_;
    if (!sdk) return false;
    return guarded(false,
                   [&] { return readInto(sdk->rawCandataQueue, candata, arrival_us, timeout_ms); });
}

// -1 stands for no descriptor, because 0 is a valid one.
int MivoSDK_B::VC_CAN_Get_Fd() {
    return sdk_ ? guarded(-1, [&] { return sdk_->rawCanReadyFd(); }) : -1;
}

int MivoSDK_B::VC_Port_Get_Fd() {
    return sdk_ ? guarded(-1, [&] { return sdk_->portLostFd(); }) : -1;
}

int MivoSDK_B::VC_CAN_Read_Count() {
    return sdk_ ? sdk_->rawCandataQueue.count() : 0;
}

bool MivoSDK_B::VC_CAN_Error_Read(can_error_t* canError) {
    if (!sdk_) return false;
    return guarded(false, [&] { return readInto(sdk_->GetCanErrQueue, canError); });
}

int MivoSDK_B::VC_CAN_Error_Read_Count() {
    return sdk_ ? sdk_->GetCanErrQueue.count() : 0;
}

// Waits for no acknowledgement: true reports the write, not that the frame reached the bus. The
// J1939, OBD-II and J1708 writes do likewise.
bool MivoSDK_B::VC_CAN_Write(can_message_t candata) {
    if (!sdk_) return false;
    return guarded(false, [&] { return sdk_->writeQRawCanData(toEngine(candata)); });
}

bool MivoSDK_B::VC_CAN_Config(can_config_t canCFG) {
    return VC_CAN_Config_Silent(canCFG, false);
}

bool MivoSDK_B::VC_CAN_Config_Silent(can_config_t canCFG, bool silent) {
    if (!sdk_) return false;
    return guarded(false, [&] {
        rec::can_config_t cfg;
        cfg.port = canCFG.port;
        cfg.speed = static_cast<rec::CAN_SPEED_E>(canCFG.speed);
        cfg.canSilent = silent ? rec::CAN_SILENT_ON : rec::CAN_SILENT_OFF;
        return requestAccepted(*sdk_, [&] { return sdk_->writeCanCfg(cfg); });
    });
}

bool MivoSDK_B::VC_CAN_Filter_Config(can_filter_config_t canfilter) {
    if (!sdk_) return false;
    return guarded(false, [&] {
        return requestAccepted(*sdk_, [&] { return sdk_->writeCanFilterCfg(toEngine(canfilter)); });
    });
}

bool MivoSDK_B::VC_CAN_Filter_Get(can_filter_config_t* canfilter) {
    if (!sdk_ || !canfilter) return false;
    return guarded(false, [&] {
        rec::can_filter_config_t f;
        if (!requestAnswer(
                *sdk_, sdk_->canFilterdataQueue,
                [&] { return sdk_->writeGetCanFilter(canfilter->port, canfilter->bank); }, f, true))
            return false;
        canfilter->port = f.port;
        canfilter->bank = f.bank;
        canfilter->mode = f.mode;
        canfilter->filterId = f.filterId;
        canfilter->filterMask = f.filterMask;
        return true;
    });
}

bool MivoSDK_B::VC_J1939_Read_At(J1939_message_t* candata, uint64_t* arrival_us) {
    if (!sdk_) return false;
    return guarded(false, [&] { return readInto(sdk_->j1939dataQueue, candata, arrival_us); });
}

bool MivoSDK_B::VC_J1939_Read(J1939_message_t* candata) {
    if (!sdk_) return false;
    return guarded(false, [&] { return readInto(sdk_->j1939dataQueue, candata); });
}

int MivoSDK_B::VC_J1939_Get_Fd() {
    return sdk_ ? guarded(-1, [&] { return sdk_->j1939ReadyFd(); }) : -1;
}

int MivoSDK_B::VC_J1939_Read_Count() {
    return sdk_ ? sdk_->j1939dataQueue.count() : 0;
}

bool MivoSDK_B::VC_J1939_Write(J1939_message_t j1939data) {
    if (!sdk_) return false;
    return guarded(false, [&] { return sdk_->writeQJ1939Data(toEngine(j1939data)); });
}

bool MivoSDK_B::VC_J1939Port_Config(unsigned char port) {
    if (!sdk_) return false;
    return guarded(false, [&] {
        return requestAccepted(*sdk_,
                               [&] { return sdk_->writeCanCfg(mivo::j1939::portConfig(port)); });
    });
}

bool MivoSDK_B::VC_J1939Filter_Config(unsigned char type, unsigned char port, unsigned int pgn) {
    if (!sdk_) return false;
    return guarded(false, [&] {
        return requestAccepted(*sdk_, [&] { return sdk_->writeJ1939FilterCfg(type, port, pgn); });
    });
}

int MivoSDK_B::VC_J1939_get_filter_count(unsigned char port) {
    int count = 0;
    return VC_J1939_Filter_Count(port, &count) ? count : 0;
}

bool MivoSDK_B::VC_J1939_Filter_Count(unsigned char port, int* count) {
    if (!sdk_ || !count) return false;
    return guarded(false, [&] {
        return requestAnswer(
            *sdk_, sdk_->j1939FilterCntQueue(port),
            [&] { return sdk_->writJ1939GetFilterCount(port); }, *count, true);
    });
}

unsigned int MivoSDK_B::VC_J1939Filter_Get(unsigned char port, int index) {
    uint32_t pgn = 0;
    return VC_J1939_Filter_Read(port, index, &pgn) ? pgn : 0u;
}

bool MivoSDK_B::VC_J1939_Filter_Read(unsigned char port, int index, uint32_t* pgn) {
    if (!sdk_ || !pgn) return false;
    return guarded(false, [&] {
        return requestAnswer(
            *sdk_, sdk_->j1939FilterQueue(port),
            [&] { return sdk_->writJ1939GetFilter(port, index); }, *pgn, true);
    });
}

bool MivoSDK_B::VC_OBD2_Write(unsigned int Id, OBD2_message_t OBD2data) {
    if (!sdk_) return false;
    return guarded(false, [&] { return sdk_->writeQObdData(Id, toEngine(OBD2data)); });
}

bool MivoSDK_B::VC_OBD2_Read_At(OBD2_message_t* OBD2data, uint64_t* arrival_us) {
    if (!sdk_) return false;
    return guarded(false, [&] { return readInto(sdk_->obd2dataQueue, OBD2data, arrival_us); });
}

bool MivoSDK_B::VC_OBD2_Read(OBD2_message_t* OBD2data) {
    if (!sdk_) return false;
    return guarded(false, [&] { return readInto(sdk_->obd2dataQueue, OBD2data); });
}

int MivoSDK_B::VC_OBD2_Read_Count() {
    return sdk_ ? sdk_->obd2dataQueue.count() : 0;
}

bool MivoSDK_B::VC_J1708_Write(J1708_message_t J1708data) {
    if (!sdk_) return false;
    return guarded(false, [&] { return sdk_->writeQJ1708Data(toEngine(J1708data)); });
}

bool MivoSDK_B::VC_J1708_Read_At(J1708_message_t* J1708data, uint64_t* arrival_us) {
    if (!sdk_) return false;
    return guarded(false, [&] { return readInto(sdk_->j1708dataQueue, J1708data, arrival_us); });
}

bool MivoSDK_B::VC_J1708_Read(J1708_message_t* J1708data) {
    if (!sdk_) return false;
    return guarded(false, [&] { return readInto(sdk_->j1708dataQueue, J1708data); });
}

int MivoSDK_B::VC_J1708_Read_Count() {
    return sdk_ ? sdk_->j1708dataQueue.count() : 0;
}

// Unlike the CAN and J1939 filter settings, this one does not wait for an acknowledgement, so true
// says only that the write succeeded.
bool MivoSDK_B::VC_J1708Filter_Config(unsigned char type, unsigned char mid) {
    if (!sdk_) return false;
    return guarded(false, [&] { return sdk_->writeQJ1708FilterCfg(type, mid); });
}

bool MivoSDK_B::VC_J1708_get_filter_count(unsigned char* count) {
    if (!count) return false;
    *count = 0;
    return VC_J1708_Filter_Count(count) && *count != 0;
}

bool MivoSDK_B::VC_J1708_Filter_Count(unsigned char* count) {
    if (!sdk_ || !count) return false;
    return guarded(false, [&] {
        int last = 0;
        if (!requestAnswer(
                *sdk_, sdk_->j1708filterCntQueue, [&] { return sdk_->writJ1708GetFilterCount(); },
                last, true))
            return false;
        *count = static_cast<unsigned char>(last);
        return true;
    });
}

unsigned char MivoSDK_B::VC_J1708Filter_Get(unsigned char index) {
    unsigned char mid = 0;
    return VC_J1708_Filter_Read(index, &mid) ? mid : static_cast<unsigned char>(0);
}

bool MivoSDK_B::VC_J1708_Filter_Read(unsigned char index, unsigned char* mid) {
    if (!sdk_ || !mid) return false;
    return guarded(false, [&] {
        return requestAnswer(
            *sdk_, sdk_->j1708FilterQueue, [&] { return sdk_->writJ1708GetFilter(index); }, *mid,
            true);
    });
}

// True means the request was written, not that a reading has arrived; none is handed back here.
bool MivoSDK_B::VC_GetACCData() {
    if (!sdk_) return false;
    return guarded(false, [&] { return sdk_->writeGetAccData(); });
}

bool MivoSDK_B::VC_GetGyroData() {
    if (!sdk_) return false;
    return guarded(false, [&] { return sdk_->writeGetGyroData(); });
}

bool MivoSDK_B::VC_Sensor_Read_At(sensor_ctrl_format_t* senData, uint64_t* arrival_us) {
    if (!sdk_) return false;
    return guarded(false, [&] { return readInto(sdk_->SensorDataQueue, senData, arrival_us); });
}

bool MivoSDK_B::VC_Sensor_Read(sensor_ctrl_format_t* senData) {
    if (!sdk_) return false;
    return guarded(false, [&] { return readInto(sdk_->SensorDataQueue, senData); });
}

int MivoSDK_B::VC_Sensor_Read_Count() {
    return sdk_ ? sdk_->SensorDataQueue.count() : 0;
}
