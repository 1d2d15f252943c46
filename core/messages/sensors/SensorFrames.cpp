#include "SensorFrames.h"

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

Frame encodeGyroThsSet(const sensor_Gyro_format_t& g, int length) {
    Frame f(0x43, length);
    f.put(1, g.dlc_cfg);
    f.put(2, g.dcrm);
    f.put(3, g.xx_H);
    f.put(4, g.xx_L);
    f.put(5, g.yy_H);
    f.put(6, g.yy_L);
    f.put(7, g.zz_H);
    f.put(8, g.zz_L);
    return f;
}

Frame encodeGyroDurSet(const sensor_GyroDUR_format_t& g, int length) {
    Frame f(0x45, length);
    f.put(1, g.dlc_cfg);
    f.put(2, g.wait);
    f.put(3, g.durData);
    return f;
}

namespace {

// ctrl1 .. ctrl4 from frame byte 4 on, shared by the interrupt commands.
void putCtrl1To4(Frame& f, const sensor_ctrl_format_t& c) {
    f.put(2, c.ctrl1);
    f.put(3, c.ctrl2);
    f.put(4, c.ctrl3);
    f.put(5, c.ctrl4);
}

}  // namespace

Frame encodeGyroIntConfig(const sensor_ctrl_format_t& c, int length) {
    Frame f(0x49, length);
    f.put(1, 0x04);
    putCtrl1To4(f, c);
    return f;
}

Frame encodeAccDurRead(int length) {
    return Frame(0x52, length);
}

Frame encodeAccCalibration(int length) {
    return Frame(0x55, length);
}

Frame encodeAccIntData(const sensor_ctrl_format_t& c, int length) {
    Frame f(0x53, length);
    f.put(1, c.dlc_cfg);
    putCtrl1To4(f, c);
    return f;
}

Frame encodeAccIntConfig(const sensor_ctrl_format_t& c, int length) {
    Frame f(0x54, length);
    f.put(1, 0x05);
    putCtrl1To4(f, c);
    f.put(6, c.ctrl5);
    return f;
}

Frame encodeAccFullScaleSet(uint8_t scale, int length) {
    Frame f(0x5F, length);
    f.put(1, 0x00);
    f.put(2, scale);
    return f;
}

Frame encodeAccFullScaleRead(int length) {
    return Frame(0x60, length);
}

sensor_ctrl_format_t decodeSample(const Payload& p) {
    sensor_ctrl_format_t s;
    s.cmd = p[0];
    s.dlc_cfg = p[1];
    s.ctrl1 = p[2];
    s.ctrl2 = p[3];
    s.ctrl3 = p[4];
    s.ctrl4 = p[5];
    s.ctrl5 = p[6];
    s.ctrl6 = p[7];
    s.ctrl7 = p[8];
    p.copy(9, s.reserve);
    return s;
}

uint8_t decodeFullScaleResult(const Payload& p) {
    return p[3];
}

uint8_t decodeFullScale(const Payload& p) {
    return p[2];
}

Frame encodeSampleAnswer(const sensor_ctrl_format_t& s, int length) {
    Frame f(s.cmd, length);
    f.put(1, s.dlc_cfg);
    f.put(2, s.ctrl1);
    f.put(3, s.ctrl2);
    f.put(4, s.ctrl3);
    f.put(5, s.ctrl4);
    f.put(6, s.ctrl5);
    f.put(7, s.ctrl6);
    f.put(8, s.ctrl7);
    f.putBytes(9, s.reserve);
    return f;
}

Frame encodeFullScaleResultAnswer(uint8_t status, int length) {
    Frame f(0x8E, length);
    f.put(3, status);
    return f;
}

Frame encodeFullScaleAnswer(uint8_t scale, int length) {
    Frame f(0x8F, length);
    f.put(2, scale);
    return f;
}

uint8_t decodeFullScaleSet(const Payload& p) {
    return p[2];
}

}  // namespace mivo::sensors
