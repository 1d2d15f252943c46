// Accelerometer and gyroscope on the wire. The engine relays sensor bytes unchanged: no axis
// order, sign, scaling or unit is applied in either direction.
#pragma once

#include <cstdint>

#include "core/protocol/Frame.h"
#include "core/records/records.h"

namespace mivo::sensors {

constexpr uint8_t kGyroDataRequest = 0x41;
constexpr uint8_t kAccDataRequest = 0x51;

// Commands 0x41 / 0x51 without fields. The in-place forms rebuild a frame the engine keeps, so
// that a stream of data requests allocates nothing.
void buildGyroDataRequest(Frame& f, int length);
void buildAccDataRequest(Frame& f, int length);
Frame encodeGyroDataRequest(int length);
Frame encodeAccDataRequest(int length);

// Commands 0x42 / 0x44 / 0x46: gyroscope threshold read, duration read, calibration.
Frame encodeGyroThsRead(int length);
Frame encodeGyroDurRead(int length);
Frame encodeGyroCalibration(int length);
// Command 0x43: dlc_cfg, dcrm, then X, Y, Z thresholds high byte first.
Frame encodeGyroThsSet(const KorvelMivoSDK::sensor_Gyro_format_t& g, int length);
// Command 0x45: dlc_cfg, wait, durData.
Frame encodeGyroDurSet(const KorvelMivoSDK::sensor_GyroDUR_format_t& g, int length);
// Command 0x49: the constant count 4 in place of dlc_cfg, then ctrl1 .. ctrl4.
Frame encodeGyroIntConfig(const KorvelMivoSDK::sensor_ctrl_format_t& c, int length);

// Commands 0x52 / 0x55: accelerometer duration read, calibration.
Frame encodeAccDurRead(int length);
Frame encodeAccCalibration(int length);
// Command 0x53: dlc_cfg as given, then ctrl1 .. ctrl4.
Frame encodeAccIntData(const KorvelMivoSDK::sensor_ctrl_format_t& c, int length);
// Command 0x54: the constant count 5 in place of dlc_cfg, then ctrl1 .. ctrl5.
Frame encodeAccIntConfig(const KorvelMivoSDK::sensor_ctrl_format_t& c, int length);
// Command 0x5F: 00, scale. Command 0x60: 00.
Frame encodeAccFullScaleSet(uint8_t scale, int length);
Frame encodeAccFullScaleRead(int length);

// Answers 0x8A, 0x91 (data) and 0x92, 0x8B, 0x8C (settings): payload bytes 0 .. 16 one to one,
// the code included. A 27-byte answer's bytes 17 .. 22 are not part of the record.
KorvelMivoSDK::sensor_ctrl_format_t decodeSample(const Payload& p);
// Answer 0x8E: the result status in payload byte 3, 0 = accepted.
uint8_t decodeFullScaleResult(const Payload& p);
// Answer 0x8F: the full-scale value in payload byte 2.
uint8_t decodeFullScale(const Payload& p);

// The box's side, for the simulated box. Answers 0x8A, 0x91, 0x92, 0x8B, 0x8C: the record's
// bytes in payload 0 .. 16, its cmd as the code (the inverse of decodeSample).
Frame encodeSampleAnswer(const KorvelMivoSDK::sensor_ctrl_format_t& s, int length);
// Answer 0x8E with the result status; answer 0x8F with the full-scale value.
Frame encodeFullScaleResultAnswer(uint8_t status, int length);
Frame encodeFullScaleAnswer(uint8_t scale, int length);
// Commands 0x43, 0x45, 0x53, 0x54, 0x49 put their fields from frame byte 3 on, as the answers
// do from payload byte 1, so decodeSample reads a command's fields too. Command 0x5F: the
// scale in frame byte 4.
uint8_t decodeFullScaleSet(const Payload& p);

}  // namespace mivo::sensors
