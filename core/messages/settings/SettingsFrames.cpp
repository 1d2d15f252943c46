#include "SettingsFrames.h"

namespace mivo::settings {

using KorvelMivoSDK::FB_status_t;
using KorvelMivoSDK::setting_info_t;
using KorvelMivoSDK::SKU_t;

namespace {

// Most settings commands carry one byte after the code.
Frame withByte(uint8_t code, uint8_t value, int length) {
    Frame f(code, length);
    f.put(1, value);
    return f;
}

Frame withBaudCode(uint8_t code, uint8_t baudRate, int length) {
    Frame f(code, length);
    f.put(1, 0x00);
    f.put(2, baudRate);
    return f;
}

}  // namespace

Frame encodeAutoRequest(uint8_t port, uint8_t mode, int periodtime, int length) {
    Frame f(0x12, length);
    f.put(1, port);
    f.put(2, mode);
    f.put16(3, static_cast<uint16_t>(static_cast<unsigned>(periodtime) & 0xFFFFu));
    return f;
}

Frame encodeSettingInfoRead(int length) {
    return withByte(0x15, 0x01, length);
}

Frame encodeUartBaudRate(uint8_t baudRate, int length) {
    return withBaudCode(0x20, baudRate, length);
}

Frame encodeUart5BaudRate(uint8_t baudRate, int length) {
    return withBaudCode(0x21, baudRate, length);
}

Frame encodeNmeaFlag(uint8_t flag, int length) {
    return withByte(0x2A, flag, length);
}

Frame encodeFbClear(int length) {
    return withByte(0x6C, 0x00, length);
}

Frame encodeFbFlag(uint8_t flag, int length) {
    return withByte(0x6D, flag, length);
}

Frame encodeFbRead(int length) {
    return withByte(0x6E, 0x00, length);
}

Frame encodeSkuRead(int length) {
    return withByte(0x71, 0x00, length);
}

Frame encodeSaveConfig(int length) {
    return withByte(0xFA, 0x01, length);
}

Frame encodeFactoryReset(int length) {
    return withByte(0xFA, 0x02, length);
}

Frame encodeSystemReboot(int length) {
    return withByte(0xFE, 0x01, length);
}

setting_info_t decodeSettingInfo(const Payload& p) {
    setting_info_t s;
    s.uart_baudRate = p[1];
    s.port0_baudRate = p[2];
    s.port1_baudRate = p[3];
    s.port0_mode = p[4];
    s.port1_mode = p[5];
    s.J1708_mode = p[6];
    s.J1708_retryTimes = p[7];
    s.CanToAdr_periodTime = p.be16(8);
    return s;
}

FB_status_t decodeFbStatus(const Payload& p) {
    FB_status_t s;
    s.EnableFlag = p[1];
    s.Calibration = p[2];
    return s;
}

SKU_t decodeSku(const Payload& p) {
    SKU_t s;
    p.copy(1, s.sku);
    return s;
}

Frame encodeSettingInfoAnswer(const setting_info_t& s, int length) {
    Frame f(0xB1, length);
    f.put(1, s.uart_baudRate);
    f.put(2, s.port0_baudRate);
    f.put(3, s.port1_baudRate);
    f.put(4, s.port0_mode);
    f.put(5, s.port1_mode);
    f.put(6, s.J1708_mode);
    f.put(7, s.J1708_retryTimes);
    f.put16(8, s.CanToAdr_periodTime);
    return f;
}

Frame encodeFbStatusAnswer(const FB_status_t& s, int length) {
    Frame f(0xB5, length);
    f.put(1, s.EnableFlag);
    f.put(2, s.Calibration);
    return f;
}

Frame encodeSkuAnswer(const SKU_t& s, int length) {
    Frame f(0xB6, length);
    f.putBytes(1, s.sku);
    return f;
}

AutoRequest decodeAutoRequest(const Payload& p) {
    AutoRequest r;
    r.port = p[1];
    r.mode = p[2];
    r.period = p.be16(3);
    return r;
}

uint8_t decodeCommandByte(const Payload& p) {
    return p[1];
}

uint8_t decodeBaudCode(const Payload& p) {
    return p[2];
}

}  // namespace mivo::settings
