/*
 * Builds and reads the settings commands and their answers. Most commands go through withByte,
 * which sends a code and one byte; the baud rate, auto request and record frames have layouts of
 * their own. Each layout serves both the writer and the reader, so moving a field changes the two
 * directions together. The decoders leave the frame's code unchecked, so the caller must match the
 * decoder to it.
 */
#include "SettingsFrames.h"

#include "core/protocol/Layout.h"

namespace mivo::settings {

using KorvelMivoSDK::FB_status_t;
using KorvelMivoSDK::setting_info_t;
using KorvelMivoSDK::SKU_t;

namespace {

// The baud rate commands 0x20 / 0x21: 00 and the rate's code.
// Most settings commands carry one byte after the code.
using CommandByte = ByteAt<1>;

// The rate's code is in byte 2, behind a constant 0. Reading such a frame with decodeCommandByte
// would fetch byte 1 instead, hence the separate decodeBaudCode.
template <typename Io, typename Byte>
void baudCodeLayout(Io& io, Byte& v) {
    io.fixed(1, 0x00);
    io.u8(2, v);
}

// The period is sent high byte first: 1000 is 0x03E8, so byte 3 holds 03 and byte 4 holds E8.
template <typename Io, typename Request>
void autoRequestLayout(Io& io, Request& r) {
    io.u8(1, r.port);
    io.u8(2, r.mode);
    io.be16(3, r.period);
}

template <typename Io, typename Info>
void settingInfoLayout(Io& io, Info& s) {
    io.u8(1, s.uart_baudRate);
    io.u8(2, s.port0_baudRate);
    io.u8(3, s.port1_baudRate);
    io.u8(4, s.port0_mode);
    io.u8(5, s.port1_mode);
    io.u8(6, s.J1708_mode);
    io.u8(7, s.J1708_retryTimes);
    io.be16(8, s.CanToAdr_periodTime);
}

template <typename Io, typename Status>
void fbStatusLayout(Io& io, Status& s) {
    io.u8(1, s.EnableFlag);
    io.u8(2, s.Calibration);
}

template <typename Io, typename Sku>
void skuLayout(Io& io, Sku& s) {
    io.bytes(1, s.sku);
}

Frame withByte(uint8_t code, uint8_t value, int length) {
    return encodeWith(CommandByte(), code, value, length);
}

Frame withBaudCode(uint8_t code, uint8_t baudRate, int length) {
    return encodeWith(baudCodeLayout<FieldWriter, const uint8_t>, code, baudRate, length);
}

}  // namespace

Frame encodeAutoRequest(uint8_t port, uint8_t mode, int periodtime, int length) {
    AutoRequest r;
    r.port = port;
    r.mode = mode;
    // Keeps the low 16 bits, the width of the wire field: 70000 becomes 4464 and -1 becomes 65535.
    // The cast to unsigned gives negative values a defined bit pattern before the mask.
    r.period = static_cast<uint16_t>(static_cast<unsigned>(periodtime) & 0xFFFFu);
    return encodeWith(autoRequestLayout<FieldWriter, const AutoRequest>, 0x12, r, length);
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

// Shares code 0xFA with encodeFactoryReset. Only the byte after the code tells them apart, 1 to
// save and 2 to reset, so a receiver must read decodeCommandByte before acting.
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
    return decodeWith<setting_info_t>(settingInfoLayout<FieldReader, setting_info_t>, p);
}

FB_status_t decodeFbStatus(const Payload& p) {
    return decodeWith<FB_status_t>(fbStatusLayout<FieldReader, FB_status_t>, p);
}

SKU_t decodeSku(const Payload& p) {
    return decodeWith<SKU_t>(skuLayout<FieldReader, SKU_t>, p);
}

// Inverse of decodeSettingInfo: CanToAdr_periodTime takes bytes 8 and 9, and the other fields take
// one byte each.
Frame encodeSettingInfoAnswer(const setting_info_t& s, int length) {
    return encodeWith(settingInfoLayout<FieldWriter, const setting_info_t>, 0xB1, s, length);
}

Frame encodeFbStatusAnswer(const FB_status_t& s, int length) {
    return encodeWith(fbStatusLayout<FieldWriter, const FB_status_t>, 0xB5, s, length);
}

Frame encodeSkuAnswer(const SKU_t& s, int length) {
    return encodeWith(skuLayout<FieldWriter, const SKU_t>, 0xB6, s, length);
}

// Returns the period as the 16 bits that were sent, so a value encodeAutoRequest had to cut down
// does not come back whole.
AutoRequest decodeAutoRequest(const Payload& p) {
    return decodeWith<AutoRequest>(autoRequestLayout<FieldReader, AutoRequest>, p);
}

uint8_t decodeCommandByte(const Payload& p) {
    return decodeWith<uint8_t>(CommandByte(), p);
}

uint8_t decodeBaudCode(const Payload& p) {
    return decodeWith<uint8_t>(baudCodeLayout<FieldReader, uint8_t>, p);
}

}  // namespace mivo::settings
