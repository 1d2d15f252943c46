// Records and enumerations exchanged with the box. Every field starts at 0; records handed
// out by the library are the caller's own copies.
// A guard rather than #pragma once: the class library installs a copy of this file as
// KorvelMivoSDK/records.h, and code that sees both must take one.
#ifndef KORVELMIVOSDK_RECORDS_H
#define KORVELMIVOSDK_RECORDS_H

#include <array>
#include <cstdint>

namespace KorvelMivoSDK {

// ---- Engine -------------------------------------------------------------------------------

// Firmware version as the box reports it (answer 0xA1).
struct fw_ver_t {
    uint8_t valid = 0;  // 1 when filled from a version answer
    uint8_t main = 0;
    uint8_t revision = 0;
    uint8_t beta = 0;
    uint8_t year = 0;  // copied as the box sends it
    uint8_t week = 0;
};

// Capacities of the six configurable answer queues.
struct Queue_buffer_t {
    uint16_t rawCanBuf = 0;
    uint16_t obd2Buf = 0;
    uint16_t j1939Buf = 0;
    uint16_t j1708Buf = 0;
    uint16_t sensorBuf = 0;
    uint16_t qABuf = 0;  // accelerometer duration answers
};

// What was lost since the port was opened: records each stream's queue dropped for lack of
// room (the oldest one, or every one at capacity 0), records of every other queue together,
// and what the receiver gave up: bytes outside any frame and frames begun but broken.
struct drop_counters_t {
    uint64_t rawCan = 0;
    uint64_t j1939 = 0;
    uint64_t obd2 = 0;
    uint64_t j1708 = 0;
    uint64_t sensor = 0;
    uint64_t other = 0;
    uint64_t rejectedBytes = 0;
    uint64_t rejectedFrames = 0;
};

// Which stream a CanEvent announces.
enum MIVOSDK_CAN_EVENT_E : int32_t {
    SDK_EVENT_RAWCAN = 0,
    SDK_EVENT_OBD2 = 1,
    SDK_EVENT_J1939 = 2,
};

// Bus modes sent by KV_VC_ModeActive.
enum CAN_ACTIVEMODE_DEF_E : uint8_t {
    ACT_MOD_RAW_CAN = 0,
    ACT_MOD_OBDII = 1,
    ACT_MOD_J1939 = 2,
    ACT_MOD_J1708 = 3,  // whole J1708 messages; command frames become 27 bytes long
    ACT_MOD_CAN2ADR_OBDII = 4,
    ACT_MOD_CAN2ADR_J1939 = 5,
    ACT_MOD_INTERP_OBDII = 6,
    ACT_MOD_INTERP_J1939 = 7,
    ACT_MOD_J1708_21_BYTES = 8,  // J1708 messages split over two 21-byte frames
    ACT_MOD_J1708_OFF = 9,
    ACT_MOD_CAN2ADR_HONDA_CIVIC = 0x10,
    ACT_NONE = 0x11,
};

// ---- Raw CAN ------------------------------------------------------------------------------

enum CAN_SPEED_E : int32_t {
    CAN_SPEED_1M = 0,
    CAN_SPEED_800K = 1,
    CAN_SPEED_500K = 2,
    CAN_SPEED_250K = 3,
    CAN_SPEED_200K = 4,
    CAN_SPEED_125K = 5,
    CAN_OFF = 8,
};

enum CAN_SILENT_E : int32_t {
    CAN_SILENT_OFF = 0,
    CAN_SILENT_ON = 1,
};

struct can_message_t {
    uint8_t port = 0;  // CAN port 0 or 1
    uint32_t id = 0;   // 11- or 29-bit identifier
    uint8_t mode = 0;  // 0 = 11-bit, 1 = 29-bit identifier
    uint8_t rtr = 0;
    uint8_t dlc = 0;  // valid data bytes; all eight always travel
    std::array<uint8_t, 8> data{};
};

struct can_config_t {
    uint8_t port = 0;
    CAN_SPEED_E speed = CAN_SPEED_1M;
    CAN_SILENT_E canSilent = CAN_SILENT_OFF;
};

struct can_filter_config_t {
    uint8_t type = 0;  // 0 -> command 0x03, 1 -> 0x04, others -> 0x05; 0 in answers
    uint8_t port = 0;
    uint8_t bank = 0;
    uint8_t mode = 0;
    uint32_t filterId = 0;
    uint32_t filterMask = 0;
};

struct can_error_t {
    uint8_t port = 0;
    uint32_t err_status = 0;
    uint8_t mailbox_buffer = 0;  // low byte of the box's mailbox value
};

// ---- J1939 --------------------------------------------------------------------------------

struct J1939_message_t {
    uint8_t port = 0;
    uint32_t id = 0;  // as received; not read when sending
    uint8_t p = 0;    // priority
    uint8_t dp = 0;   // data page; not read when sending
    uint8_t pf = 0;   // PDU format; not read when sending
    uint8_t ps = 0;   // PDU specific; not read when sending
    uint8_t sa = 0;   // source address
    uint32_t pgn = 0;
    uint8_t dlc = 0;
    std::array<uint8_t, 8> data{};
};

// ---- OBD-II -------------------------------------------------------------------------------

struct OBD2_message_t {
    uint8_t port = 0;
    uint32_t id = 0;  // identifier of the answer; not read when sending
    uint8_t service = 0;
    uint8_t pid = 0;
    uint8_t mode = 0;  // 1 = 29-bit, 0 = 11-bit identifier
    uint8_t dlc = 0;
    std::array<uint8_t, 8> data{};  // value bytes first
    // The answer's value: in engineering units for the PIDs the library scales (0x04, 0x0A,
    // 0x0C, 0x0E, 0x0F, 0x10, 0x2F, 0x42); for any other PID the plain number its data bytes
    // make (coolant 0x05 answering 0x7B gives 123, not 83 degC); 0 for PID 0 and for PIDs
    // beyond the library's length table. The mivo tool decodes every standard PID from `data`.
    float realdata = 0.0f;
};

// ---- Dead-reckoning speed feed ------------------------------------------------------------

struct ADR_status_t {
    uint8_t port = 0;
    uint8_t mode = 0;
    uint8_t state = 0;
};

struct speed_data_t {
    uint8_t speed = 0;
    uint8_t direction = 0;
};

// Where on the bus the box finds the speed.
struct Set_RAWCAN_ADR_info_t {
    uint8_t port = 0;
    uint32_t id = 0;
    uint8_t mode = 0;
    uint8_t len = 0;
    uint8_t sByte = 0;
    uint16_t coefficient = 0;
    uint8_t ml = 0;
    uint8_t rec_timeout = 0;
    uint8_t enable_request = 0;
    uint16_t request_time = 0;
};

struct Get_RAWCAN_ADR_info_t {
    uint8_t port = 0;
    uint32_t id = 0;
    uint8_t mode = 0;
    uint8_t len = 0;
    uint8_t sByte = 0;
    uint16_t coefficient = 0;
    uint8_t ml = 0;
    uint8_t rec_timeout = 0;
    uint8_t enable_request = 0;
    uint16_t request_time = 0;
    uint8_t enable = 0;  // reported by the box only
};

// Where on the bus the box finds the driving direction.
struct Set_RAWCAN_ADR_DIR_info_t {
    uint8_t port = 0;
    uint32_t id = 0;
    uint8_t mode = 0;
    uint8_t Wbit = 0;
    uint8_t Reverse = 0;
    uint8_t rec_timeout = 0;
    uint8_t enable_request = 0;
    uint16_t request_time = 0;
    uint8_t OnOff = 0;
};

struct Get_RAWCAN_ADR_DIR_info_t {
    uint8_t port = 0;
    uint32_t id = 0;
    uint8_t mode = 0;
    uint8_t Wbit = 0;
    uint8_t Reverse = 0;
    uint8_t rec_timeout = 0;
    uint8_t enable_request = 0;
    uint16_t request_time = 0;
    uint8_t OnOff = 0;
    uint8_t enable = 0;  // reported by the box only
};

// ---- Motion sensors -----------------------------------------------------------------------

// One sensor answer: its 17 payload bytes, relayed unchanged.
struct sensor_ctrl_format_t {
    uint8_t cmd = 0;  // answer code of the frame
    uint8_t dlc_cfg = 0;
    uint8_t ctrl1 = 0;
    uint8_t ctrl2 = 0;
    uint8_t ctrl3 = 0;
    uint8_t ctrl4 = 0;
    uint8_t ctrl5 = 0;
    uint8_t ctrl6 = 0;
    uint8_t ctrl7 = 0;
    std::array<uint8_t, 8> reserve{};
};

struct sensor_Gyro_format_t {
    uint8_t cmd = 0;  // not sent
    uint8_t dlc_cfg = 0;
    uint8_t dcrm = 0;
    uint8_t xx_H = 0;
    uint8_t xx_L = 0;
    uint8_t yy_H = 0;
    uint8_t yy_L = 0;
    uint8_t zz_H = 0;
    uint8_t zz_L = 0;
    std::array<uint8_t, 8> reserve{};  // not used
};

struct sensor_GyroDUR_format_t {
    uint8_t cmd = 0;  // not sent
    uint8_t dlc_cfg = 0;
    uint8_t wait = 0;
    uint8_t durData = 0;
    std::array<uint8_t, 8> reserve{};  // not used
};

// ---- Device settings ----------------------------------------------------------------------

struct setting_info_t {
    uint8_t uart_baudRate = 0;
    uint8_t port0_baudRate = 0;
    uint8_t port1_baudRate = 0;
    uint8_t port0_mode = 0;
    uint8_t port1_mode = 0;
    uint8_t J1708_mode = 0;  // 3: whole J1708 messages in 27-byte frames
    uint8_t J1708_retryTimes = 0;
    uint16_t CanToAdr_periodTime = 0;
};

struct FB_status_t {
    uint8_t EnableFlag = 0;
    uint8_t Calibration = 0;
};

struct SKU_t {
    std::array<uint8_t, 8> sku{};  // raw bytes, no terminator
};

// ---- J1708 --------------------------------------------------------------------------------

struct J1708_message_t {
    uint8_t mid = 0;
    uint8_t p = 0;    // priority, passed through
    uint8_t dlc = 0;  // valid bytes in data, 0 to 19
    std::array<uint8_t, 19> data{};
};

// Same shape as J1708_message_t; part of the type set, taken by no operation.
struct J1708_21_message_t {
    uint8_t mid = 0;
    uint8_t p = 0;
    uint8_t dlc = 0;
    std::array<uint8_t, 19> data{};
};

}  // namespace KorvelMivoSDK

#endif  // KORVELMIVOSDK_RECORDS_H
