/*
 * Builds the sensor commands and answers and reads them back. Commands without fields are bare
 * frames holding a code. Settings commands are first arranged as a sample record and then written
 * through sampleLayout, the layout decodeSample also reads, so a field's position is defined once
 * for both directions. Full-scale values and results use small layouts of their own. The decoders
 * do not check the frame's code, so the caller picks the decoder that fits it.
 */
#include "SensorFrames.h"

#include "core/protocol/Layout.h"

namespace mivo::sensors {

using KorvelMivoSDK::sensor_ctrl_format_t;
using KorvelMivoSDK::sensor_Gyro_format_t;
using KorvelMivoSDK::sensor_GyroDUR_format_t;

void buildGyroDataRequest(Frame& f, int length) {
    f.reset(kGyroDataRequest, length);
}

void buildAccDataRequest(Frame& f, int length) {
    f.reset(kAccDataRequest, length);
}

Frame encodeGyroDataRequest(int length) {
    return Frame(kGyroDataRequest, length);
}

Frame encodeAccDataRequest(int length) {
    return Frame(kAccDataRequest, length);
}

Frame encodeGyroThsRead(int length) {
    return Frame(0x42, length);
}

Frame encodeGyroDurRead(int length) {
    return Frame(0x44, length);
}

Frame encodeGyroCalibration(int length) {
    return Frame(0x46, length);
}

namespace {

// Payload bytes 1 .. 16 of every sensor answer and settings command; the record's cmd is the
// frame's code.
template <typename Io, typename Sample>
void sampleLayout(Io& io, Sample& s) {
    io.u8(1, s.dlc_cfg);
    io.u8(2, s.ctrl1);
    io.u8(3, s.ctrl2);
    io.u8(4, s.ctrl3);
    io.u8(5, s.ctrl4);
    io.u8(6, s.ctrl5);
    io.u8(7, s.ctrl6);
    io.u8(8, s.ctrl7);
    io.bytes(9, s.reserve);
}

// Command 0x5F and answer 0x8F: 00, the full-scale value.
template <typename Io, typename Scale>
void fullScaleLayout(Io& io, Scale& scale) {
    // This constant byte is why the scale sits in payload byte 2: scale 2 is sent as 5F 00 02.
    io.fixed(1, 0x00);
    io.u8(2, scale);
}

// Answer 0x8E: the result status.
using FullScaleResult = ByteAt<3>;

Frame sampleFrame(uint8_t code, const sensor_ctrl_format_t& s, int length) {
    return encodeWith(sampleLayout<FieldWriter, const sensor_ctrl_format_t>, code, s, length);
}

// The settings commands' fields as the sample record the box reads them into: dlc_cfg first,
// ctrl1 .. ctrl4 after it; everything else stays 0.
sensor_ctrl_format_t settingsSample(uint8_t dlcCfg, const sensor_ctrl_format_t& c) {
    sensor_ctrl_format_t s;
    s.dlc_cfg = dlcCfg;
    s.ctrl1 = c.ctrl1;
    s.ctrl2 = c.ctrl2;
    s.ctrl3 = c.ctrl3;
    s.ctrl4 = c.ctrl4;
    return s;
}

}  // namespace

// Places each threshold half in the ctrl slot that has its wire position: dcrm goes to payload
// byte 2, xx_H to byte 3 and zz_L to byte 8. An X threshold of 0x1234 therefore travels as 12 34
// in bytes 3 and 4.
Frame encodeGyroThsSet(const sensor_Gyro_format_t& g, int length) {
    sensor_ctrl_format_t s;
    s.dlc_cfg = g.dlc_cfg;
    s.ctrl1 = g.dcrm;
    s.ctrl2 = g.xx_H;
    s.ctrl3 = g.xx_L;
    s.ctrl4 = g.yy_H;
    s.ctrl5 = g.yy_L;
    s.ctrl6 = g.zz_H;
    s.ctrl7 = g.zz_L;
    return sampleFrame(0x43, s, length);
}

Frame encodeGyroDurSet(const sensor_GyroDUR_format_t& g, int length) {
    sensor_ctrl_format_t s;
    s.dlc_cfg = g.dlc_cfg;
    s.ctrl1 = g.wait;
    s.ctrl2 = g.durData;
    return sampleFrame(0x45, s, length);
}

Frame encodeGyroIntConfig(const sensor_ctrl_format_t& c, int length) {
    // The caller's dlc_cfg is ignored here, unlike in encodeAccIntData.
    return sampleFrame(0x49, settingsSample(0x04, c), length);
}

Frame encodeAccDurRead(int length) {
    return Frame(0x52, length);
}

Frame encodeAccCalibration(int length) {
    return Frame(0x55, length);
}

Frame encodeAccIntData(const sensor_ctrl_format_t& c, int length) {
    return sampleFrame(0x53, settingsSample(c.dlc_cfg, c), length);
}

Frame encodeAccIntConfig(const sensor_ctrl_format_t& c, int length) {
    sensor_ctrl_format_t s = settingsSample(0x05, c);
    // settingsSample stops at ctrl4, so the fifth value that the count 5 announces is added here
    // and lands in payload byte 6.
    s.ctrl5 = c.ctrl5;
    return sampleFrame(0x54, s, length);
}

Frame encodeAccFullScaleSet(uint8_t scale, int length) {
    return encodeWith(fullScaleLayout<FieldWriter, const uint8_t>, 0x5F, scale, length);
}

Frame encodeAccFullScaleRead(int length) {
    return Frame(0x60, length);
}

sensor_ctrl_format_t decodeSample(const Payload& p) {
    sensor_ctrl_format_t s =
        decodeWith<sensor_ctrl_format_t>(sampleLayout<FieldReader, sensor_ctrl_format_t>, p);
    // sampleLayout starts at byte 1, so the code in byte 0 has to be copied separately.
    // encodeSampleAnswer needs it to rebuild the same frame.
    s.cmd = p.code();
    return s;
}

uint8_t decodeFullScaleResult(const Payload& p) {
    return decodeWith<uint8_t>(FullScaleResult(), p);
}

uint8_t decodeFullScale(const Payload& p) {
    return decodeWith<uint8_t>(fullScaleLayout<FieldReader, uint8_t>, p);
}

Frame encodeSampleAnswer(const sensor_ctrl_format_t& s, int length) {
    // The code is taken from the record, so the caller must set cmd to the answer's code first.
    return sampleFrame(s.cmd, s, length);
}

Frame encodeFullScaleResultAnswer(uint8_t status, int length) {
    return encodeWith(FullScaleResult(), 0x8E, status, length);
}

Frame encodeFullScaleAnswer(uint8_t scale, int length) {
    return encodeWith(fullScaleLayout<FieldWriter, const uint8_t>, 0x8F, scale, length);
}

uint8_t decodeFullScaleSet(const Payload& p) {
    return decodeWith<uint8_t>(fullScaleLayout<FieldReader, uint8_t>, p);
}

}  // namespace mivo::sensors
