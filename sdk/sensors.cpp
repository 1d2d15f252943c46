// Accelerometer and gyroscope: data requests and the sample stream, thresholds, durations,
// interrupt settings, calibration and full scale.
#include <memory>

#include "KorvelMivoSDK/MivoSDK.h"
#include "RequestCycle.h"
#include "core/messages/sensors/SensorFrames.h"

namespace KorvelMivoSDK {

using mivo::Payload;
namespace sensors = mivo::sensors;

namespace {

// The data requests are sent over and over, so each keeps its frame, made on first use and
// rebuilt in place only when the frame length changed. Callers serialise through the write lock.
const mivo::Frame& keptFrame(std::unique_ptr<mivo::Frame>& kept, void (*build)(mivo::Frame&, int),
                             int leng) {
    // The pointer is held by reference to the caller's member, so the frame made here lives on and
    // serves later calls.
    if (!kept) kept = std::make_unique<mivo::Frame>();
    // A new frame is not yet valid, which forces the first build; the length is compared only once
    // the frame is valid. A frame kept at length 10 is reused for leng 10 and rebuilt for leng 20.
    // Only validity and length are tested, so a slot must stay with one build function.
    if (!kept->valid() || kept->length() != leng) build(*kept, leng);
    return *kept;
}

// Pops once and tests the result, so no other reader can get in between check and take. On an
// empty queue out is left as it was.
template <typename T>
bool take(BoundedQueue<T>& queue, T& out) {
    auto entry = queue.pop();
    if (!entry) return false;
    out = *entry;
    return true;
}

}  // namespace

// ---- Engine: writers --------------------------------------------------------------------------

bool console::writeGetGyroData(int leng) {
    // The try also covers the allocation and the build inside keptFrame, so a failure there
    // returns false like a failed send.
    try {
        return sendFrame(keptFrame(impl_->gyroDataFrame_, sensors::buildGyroDataRequest, leng));
    } catch (...) {
        return false;
    }
}

bool console::writeGetAccData(int leng) {
    // Needs its own slot: if it shared the gyro one, keptFrame would find a valid frame of the
    // right length and send the gyro request again.
    try {
        return sendFrame(keptFrame(impl_->accDataFrame_, sensors::buildAccDataRequest, leng));
    } catch (...) {
        return false;
    }
}

// Builds a new frame on each call, unlike the two data requests. There is no catch here, so an
// exception goes on to the caller.
bool console::writeGetGyroThs(int leng) {
    return sendFrame(sensors::encodeGyroThsRead(leng));
}

bool console::writeSetGyroThs(const sensor_Gyro_format_t& GyroData, int leng) {
    return sendFrame(sensors::encodeGyroThsSet(GyroData, leng));
}

bool console::writeGetGyroDur(int leng) {
    return sendFrame(sensors::encodeGyroDurRead(leng));
}

bool console::writeSetGyroDur(const sensor_GyroDUR_format_t& GyroData, int leng) {
    return sendFrame(sensors::encodeGyroDurSet(GyroData, leng));
}

bool console::writeSetGyroCalibration(int leng) {
    return sendFrame(sensors::encodeGyroCalibration(leng));
}

bool console::writeConfigGyroInt(const sensor_ctrl_format_t& GyroCtrl, int leng) {
    return sendFrame(sensors::encodeGyroIntConfig(GyroCtrl, leng));
}

bool console::writeGetAccDurData(int leng) {
    return sendFrame(sensors::encodeAccDurRead(leng));
}

bool console::writeQSetAccIntData(const sensor_ctrl_format_t& ACCINTData, int leng) {
    return sendFrame(sensors::encodeAccIntData(ACCINTData, leng));
}

bool console::writeConfigAccInt(const sensor_ctrl_format_t& ACCINTCtrl, int leng) {
    return sendFrame(sensors::encodeAccIntConfig(ACCINTCtrl, leng));
}

bool console::writeSetAccCalibrationData(int leng) {
    return sendFrame(sensors::encodeAccCalibration(leng));
}

bool console::writeAccFullScale(uint8_t scale, int leng) {
    return sendFrame(sensors::encodeAccFullScaleSet(scale, leng));
}

bool console::writeGetAccFullScale(int leng) {
    return sendFrame(sensors::encodeAccFullScaleRead(leng));
}

// ---- Engine: decoders -------------------------------------------------------------------------

// ---- Engine: readers --------------------------------------------------------------------------

std::optional<sensor_ctrl_format_t> console::GotQSensorData() {
    // KV_VC_Sensor_Read takes from this queue too, so a sample popped here is gone for the SDK
    // call.
    return impl_->SensorDataQueue.pop();
}
int console::GotQSensorData_count() {
    return impl_->SensorDataQueue.count();
}
std::optional<sensor_ctrl_format_t> console::GotQAccDurData() {
    return impl_->AccDurDataQueue.pop();
}
int console::GotQAccDurData_count() {
    return impl_->AccDurDataQueue.count();
}
std::optional<sensor_ctrl_format_t> console::GotQGyroThsData() {
    return impl_->GetGyroThsQueue.pop();
}
int console::GotQGyroThsData_count() {
    return impl_->GetGyroThsQueue.count();
}
std::optional<sensor_ctrl_format_t> console::GotQGyroDuData() {
    return impl_->GetGyroDurQueue.pop();
}
int console::GotQGyroDuData_count() {
    return impl_->GetGyroDurQueue.count();
}
// Zero is the accepted status, as KV_VC_Set_Acc_FullScale tests, so the fallback has to be
// nonzero: a queued 0 gives 0, an empty queue gives 1.
uint8_t console::GotQSetAccFullScaleResult() {
    // An absent result reads as a refusal.
    return impl_->SetAccFullScaleResultQueue.pop().value_or(1);
}
int console::GotQSetAccFullScaleResult_count() {
    return impl_->SetAccFullScaleResultQueue.count();
}
// 0xFF stands for an empty queue. A queued 0xFF would look the same, so ask the count first where
// that matters.
uint8_t console::GotQAccFullScaleData() {
    return impl_->AccFullScaleQueue.pop().value_or(0xFF);
}
int console::GotQAccFullScaleData_count() {
    return impl_->AccFullScaleQueue.count();
}

// ---- SDK operations ---------------------------------------------------------------------------

bool MivoSDK::KV_VC_GetACCData() {
    return writeOnly([this](int leng) { return writeGetAccData(leng); });
}

bool MivoSDK::KV_VC_GetGyroData() {
    return writeOnly([this](int leng) { return writeGetGyroData(leng); });
}

bool MivoSDK::KV_VC_Sensor_Read(sensor_ctrl_format_t& sensorData) {
    return take(impl_->SensorDataQueue, sensorData);
}

int MivoSDK::KV_VC_Sensor_Read_Count() {
    return GotQSensorData_count();
}

// Same queue as the overload above, with the arrival time handed out as well. Each sample goes to
// whichever overload asks first.
bool MivoSDK::KV_VC_Sensor_Read(sensor_ctrl_format_t& sensorData, int64_t& arrivalMicros) {
    return takeArrived(impl_->SensorDataQueue, sensorData, arrivalMicros);
}

// The queue must be the one that belongs to the request. The acceleration duration, gyro threshold
// and gyro duration queues hold the same element type, so a wrong pairing would compile and hand
// back the wrong kind of data.
bool MivoSDK::KV_VC_GetACCDurData(sensor_ctrl_format_t& accADurdata) {
    return requestAnswer([this](int leng) { return writeGetAccDurData(leng); },
                         impl_->AccDurDataQueue, accADurdata);
}

bool MivoSDK::KV_VC_SetACCINTData(const sensor_ctrl_format_t& ACCINTData) {
    return requestAck([&](int leng) { return writeQSetAccIntData(ACCINTData, leng); });
}

bool MivoSDK::KV_VC_ACCCalibration() {
    return requestAck([this](int leng) { return writeSetAccCalibrationData(leng); });
}

// Takes the same struct as KV_VC_SetACCINTData but sends a different frame, so the compiler will
// not notice if the two are swapped.
bool MivoSDK::KV_VC_ConfigACCINT(const sensor_ctrl_format_t& ACCINTCtrl) {
    return requestAck([&](int leng) { return writeConfigAccInt(ACCINTCtrl, leng); });
}

bool MivoSDK::KV_VC_GetGyroTHS(sensor_ctrl_format_t& gyroThsData) {
    return requestAnswer([this](int leng) { return writeGetGyroThs(leng); }, impl_->GetGyroThsQueue,
                         gyroThsData);
}

bool MivoSDK::KV_VC_GetGyroDUR(sensor_ctrl_format_t& gryoDurData) {
    return requestAnswer([this](int leng) { return writeGetGyroDur(leng); }, impl_->GetGyroDurQueue,
                         gryoDurData);
}

bool MivoSDK::KV_VC_GyroCalibration() {
    return requestAck([this](int leng) { return writeSetGyroCalibration(leng); });
}

// The setter takes sensor_Gyro_format_t while KV_VC_GetGyroTHS fills sensor_ctrl_format_t, so a
// value read back cannot be passed in again without conversion.
bool MivoSDK::KV_VC_SetGyroTHS(const sensor_Gyro_format_t& GyroData) {
    return requestAck([&](int leng) { return writeSetGyroThs(GyroData, leng); });
}

bool MivoSDK::KV_VC_SetGyroDUR(const sensor_GyroDUR_format_t& GyroData) {
    return requestAck([&](int leng) { return writeSetGyroDur(GyroData, leng); });
}

bool MivoSDK::KV_VC_ConfigGyroINT(const sensor_ctrl_format_t& GyroCtrl) {
    return requestAck([&](int leng) { return writeConfigGyroInt(GyroCtrl, leng); });
}

bool MivoSDK::KV_VC_Set_Acc_FullScale(uint8_t scale) {
    uint8_t status = 1;
    if (!requestAnswer([&](int leng) { return writeAccFullScale(scale, leng); },
                       impl_->SetAccFullScaleResultQueue, status))
        return false;
    if (status == 0) return true;
    setLastOpenError(mivo::engine::reason::boxRefused(status));
    return false;
}

bool MivoSDK::KV_VC_Get_Acc_FullScale(uint8_t& scaleData) {
    return requestAnswer([this](int leng) { return writeGetAccFullScale(leng); },
                         impl_->AccFullScaleQueue, scaleData);
}

}  // namespace KorvelMivoSDK
