// The box's own settings and maintenance commands on the wire. Codes and flags are relayed
// unchanged; the only value the engine interprets is J1708 mode 3 (27-byte frames).
#pragma once

#include <cstdint>

#include "core/protocol/Frame.h"
#include "core/records/records.h"

namespace mivo::settings {

// Command 0x12: port, mode, then the low 16 bits of the period high byte first; higher bits
// are dropped.
Frame encodeAutoRequest(uint8_t port, uint8_t mode, int periodtime, int length);
// Command 0x15: 01.
Frame encodeSettingInfoRead(int length);
// Commands 0x20 (box UART) and 0x21 (UBX link, UART5): 00, baud-rate code.
Frame encodeUartBaudRate(uint8_t baudRate, int length);
Frame encodeUart5BaudRate(uint8_t baudRate, int length);
// Command 0x2A: flag.
Frame encodeNmeaFlag(uint8_t flag, int length);
// Commands 0x6C (clear FB data, 00), 0x6D (FB flag), 0x6E (FB read, 00).
Frame encodeFbClear(int length);
Frame encodeFbFlag(uint8_t flag, int length);
Frame encodeFbRead(int length);
// Command 0x71: 00.
Frame encodeSkuRead(int length);
// Command 0xFA with sub-code 01 (save) or 02 (factory reset); 0xFE 01 (reboot).
Frame encodeSaveConfig(int length);
Frame encodeFactoryReset(int length);
Frame encodeSystemReboot(int length);

// Answer 0xB1: payload bytes 1 .. 7 one to one, the period big-endian from bytes 8 and 9.
KorvelMivoSDK::setting_info_t decodeSettingInfo(const Payload& p);
// Answer 0xB5: EnableFlag, Calibration from payload bytes 1 and 2.
KorvelMivoSDK::FB_status_t decodeFbStatus(const Payload& p);
// Answer 0xB6: payload bytes 1 .. 8 as they come.
KorvelMivoSDK::SKU_t decodeSku(const Payload& p);

// The box's side, for the simulated box. Answer 0xB1: the inverse of decodeSettingInfo.
Frame encodeSettingInfoAnswer(const KorvelMivoSDK::setting_info_t& s, int length);
// Answer 0xB5: EnableFlag, Calibration. Answer 0xB6: the eight SKU bytes.
Frame encodeFbStatusAnswer(const KorvelMivoSDK::FB_status_t& s, int length);
Frame encodeSkuAnswer(const KorvelMivoSDK::SKU_t& s, int length);
// Command fields as the box reads them. 0x12: port, mode, 16-bit period.
struct AutoRequest {
    uint8_t port = 0;
    uint8_t mode = 0;
    uint16_t period = 0;
};
AutoRequest decodeAutoRequest(const Payload& p);
// Frame byte 3 of 0x2A, 0x6D (the flag), 0xFA, 0xFE (the sub-code).
uint8_t decodeCommandByte(const Payload& p);
// Frame byte 4 of 0x20, 0x21: the baud-rate code.
uint8_t decodeBaudCode(const Payload& p);

// J1708 mode that the box runs with 27-byte frames.
constexpr uint8_t kJ1708WholeMode = 3;
inline int frameLengthFor(const KorvelMivoSDK::setting_info_t& s) {
    return s.J1708_mode == kJ1708WholeMode ? kLongFrame : kShortFrame;
}

}  // namespace mivo::settings
