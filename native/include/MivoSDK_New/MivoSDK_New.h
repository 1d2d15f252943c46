/* C interface of the Mivo box for native applications: a handle, fixed-layout records and
 * KV_VC_ functions that take the handle first.
 *
 * Order of use: CreateKVSDKClass, optionally KV_VC_GetCommPortCount / KV_VC_GetCommPort,
 * KV_VC_Init to open a port, the family functions, KV_VC_DeInit, DisposeKVSDKClass.
 *
 * Every function that waits polls its answer queue up to 500 times, sleeping 2 ms before each
 * look (about 1 s in vain). "First answer" waits end at the first queued answer; "all polls"
 * waits always make the 500 polls and keep the last answer. Commands are queued for the
 * library's transmit thread, so a send succeeds once its frame is queued. While no port is open,
 * after the port was lost, and after another handle took the process's port object over, every
 * send returns false and queues nothing. KV_VC_DeInit writes
 * what was queued before it for at most the write stall limit (500 ms) and drops the rest: no
 * frame goes out at a later KV_VC_Init.
 *
 * A null handle, or a null pointer where the function has to write, makes a function return
 * false (or 0) without touching anything. Records and buffers stay the caller's; the library
 * keeps no pointer to them. One live handle per process: the serial port object is shared. */
#ifndef MIVOSDK_NEW_MIVOSDK_NEW_H
#define MIVOSDK_NEW_MIVOSDK_NEW_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(MIVOSDK_NEW_BUILDING)
#define MIVOSDK_NEW_API __attribute__((visibility("default")))
#else
#define MIVOSDK_NEW_API
#endif

/* Layout checks at compile time. Before C11 a negative array size stands in for
 * _Static_assert, which such compilers lack or warn about. */
#ifdef __cplusplus
#define MIVOSDK_NEW_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define MIVOSDK_NEW_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define MIVOSDK_NEW_ASSERT_NAME2(line) mivosdk_new_layout_check_##line
#define MIVOSDK_NEW_ASSERT_NAME(line) MIVOSDK_NEW_ASSERT_NAME2(line)
#define MIVOSDK_NEW_STATIC_ASSERT(cond, msg) \
    typedef char MIVOSDK_NEW_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

/* Size of the buffer that KV_VC_GetCommPort writes into, terminator included. Ports whose
 * names do not fit are left out of the list, so every listed name fits. */
#define MIVOSDK_PORT_NAME_MAX 256

/* ---- Records: layouts are part of the interface, multi-byte fields in host byte order. ---- */

#define MIVOSDK_CAN_SPEED_VALUES                                                  \
    CAN_SPEED_1M = 0, CAN_SPEED_800K = 1, CAN_SPEED_500K = 2, CAN_SPEED_250K = 3, \
    CAN_SPEED_200K = 4, CAN_SPEED_125K = 5, CAN_OFF = 8

#ifdef __cplusplus
typedef enum can_speed : int32_t { MIVOSDK_CAN_SPEED_VALUES } can_speed;
#else
typedef enum can_speed { MIVOSDK_CAN_SPEED_VALUES } can_speed;
#endif

/* Raw CAN frame. mode: 0 = 11-bit, 1 = 29-bit identifier. All eight data bytes travel. */
typedef struct can_message_t {
    uint8_t port;
    uint32_t id;
    uint8_t mode;
    uint8_t rtr;
    uint8_t dlc;
    uint8_t data[8];
} can_message_t;

/* CAN port settings. The record has no silent mode: KV_VC_CAN_Config sends it as off,
 * KV_VC_CAN_Config_Silent as chosen. */
typedef struct can_config_t {
    uint8_t port;
    can_speed speed;
} can_config_t;

/* CAN acceptance filter. type: 0, 1 or other (reset when 3) selects the filter command. */
typedef struct can_filter_config_t {
    uint8_t type;
    uint8_t port;
    uint8_t bank;
    uint8_t mode;
    uint32_t filterId;
    uint32_t filterMask;
} can_filter_config_t;

/* J1939 message. On sending, id, dp, pf and ps are not read: the identifier is built from
 * p, pgn and sa. */
typedef struct J1939_message_t {
    uint8_t port;
    uint32_t id;
    uint8_t p;
    uint8_t dp;
    uint8_t pf;
    uint8_t ps;
    uint8_t sa;
    uint32_t pgn;
    uint8_t dlc;
    uint8_t data[8];
} J1939_message_t;

/* OBD-II answer (or request: only port, mode, service and pid are sent). realdata is the
 * value in engineering units for the converted PIDs, the raw value for other PIDs. */
typedef struct OBD2_message_t {
    uint8_t port;
    uint32_t id;
    uint8_t service;
    uint8_t pid;
    uint8_t mode;
    uint8_t dlc;
    uint8_t data[8];
    float realdata;
} OBD2_message_t;

/* J1708 message: MID, priority, number of valid bytes in data (0 to 19). A received message
 * carries at most 13 bytes (it arrives in a 21-byte frame); data[13..18] are then 0. */
typedef struct J1708_message_t {
    uint8_t mid;
    uint8_t p;
    uint8_t dlc;
    uint8_t data[19];
} J1708_message_t;

/* Firmware version of the box. */
typedef struct can_fw_ver_t {
    uint8_t main;
    uint8_t revision;
    uint8_t beta;
    uint8_t year;
    uint8_t week;
} can_fw_ver_t;

/* One accelerometer or gyroscope sample: the 17 payload bytes of its answer, code first. */
typedef struct sensor_ctrl_format_t {
    uint8_t cmd;
    uint8_t dlc_cfg;
    uint8_t ctrl1;
    uint8_t ctrl2;
    uint8_t ctrl3;
    uint8_t ctrl4;
    uint8_t ctrl5;
    uint8_t ctrl6;
    uint8_t ctrl7;
    uint8_t reserve[8];
} sensor_ctrl_format_t;

/* An error report of a CAN controller of the box: the port, its status word and the low byte
 * of its mailbox value. */
typedef struct can_error_t {
    uint8_t port;
    uint32_t err_status;
    uint8_t mailbox_buffer;
} can_error_t;

/* What was lost since the last KV_VC_Init: records each stream's queue dropped for lack of
 * room (the oldest one goes first), records of every other queue together, and what the
 * receiver gave up (bytes outside any frame, frames begun but broken). */
typedef struct drop_counters_t {
    uint64_t rawCan;
    uint64_t j1939;
    uint64_t obd2;
    uint64_t j1708;
    uint64_t sensor;
    uint64_t other;
    uint64_t rejectedBytes;
    uint64_t rejectedFrames;
} drop_counters_t;

#define MIVOSDK_CHECK_FIELD(type, field, offset) \
    MIVOSDK_NEW_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field)
#define MIVOSDK_CHECK_SIZE(type, size) \
    MIVOSDK_NEW_STATIC_ASSERT(sizeof(type) == (size), "size of " #type)

MIVOSDK_NEW_STATIC_ASSERT(sizeof(bool) == 1, "bool is one byte");
MIVOSDK_NEW_STATIC_ASSERT(sizeof(float) == 4, "float is 32 bits");
MIVOSDK_CHECK_SIZE(can_speed, 4);

MIVOSDK_CHECK_SIZE(can_message_t, 20);
MIVOSDK_CHECK_FIELD(can_message_t, port, 0);
MIVOSDK_CHECK_FIELD(can_message_t, id, 4);
MIVOSDK_CHECK_FIELD(can_message_t, mode, 8);
MIVOSDK_CHECK_FIELD(can_message_t, rtr, 9);
MIVOSDK_CHECK_FIELD(can_message_t, dlc, 10);
MIVOSDK_CHECK_FIELD(can_message_t, data, 11);

MIVOSDK_CHECK_SIZE(can_config_t, 8);
MIVOSDK_CHECK_FIELD(can_config_t, port, 0);
MIVOSDK_CHECK_FIELD(can_config_t, speed, 4);

MIVOSDK_CHECK_SIZE(can_filter_config_t, 12);
MIVOSDK_CHECK_FIELD(can_filter_config_t, type, 0);
MIVOSDK_CHECK_FIELD(can_filter_config_t, port, 1);
MIVOSDK_CHECK_FIELD(can_filter_config_t, bank, 2);
MIVOSDK_CHECK_FIELD(can_filter_config_t, mode, 3);
MIVOSDK_CHECK_FIELD(can_filter_config_t, filterId, 4);
MIVOSDK_CHECK_FIELD(can_filter_config_t, filterMask, 8);

MIVOSDK_CHECK_SIZE(J1939_message_t, 32);
MIVOSDK_CHECK_FIELD(J1939_message_t, port, 0);
MIVOSDK_CHECK_FIELD(J1939_message_t, id, 4);
MIVOSDK_CHECK_FIELD(J1939_message_t, p, 8);
MIVOSDK_CHECK_FIELD(J1939_message_t, dp, 9);
MIVOSDK_CHECK_FIELD(J1939_message_t, pf, 10);
MIVOSDK_CHECK_FIELD(J1939_message_t, ps, 11);
MIVOSDK_CHECK_FIELD(J1939_message_t, sa, 12);
MIVOSDK_CHECK_FIELD(J1939_message_t, pgn, 16);
MIVOSDK_CHECK_FIELD(J1939_message_t, dlc, 20);
MIVOSDK_CHECK_FIELD(J1939_message_t, data, 21);

MIVOSDK_CHECK_SIZE(OBD2_message_t, 24);
MIVOSDK_CHECK_FIELD(OBD2_message_t, port, 0);
MIVOSDK_CHECK_FIELD(OBD2_message_t, id, 4);
MIVOSDK_CHECK_FIELD(OBD2_message_t, service, 8);
MIVOSDK_CHECK_FIELD(OBD2_message_t, pid, 9);
MIVOSDK_CHECK_FIELD(OBD2_message_t, mode, 10);
MIVOSDK_CHECK_FIELD(OBD2_message_t, dlc, 11);
MIVOSDK_CHECK_FIELD(OBD2_message_t, data, 12);
MIVOSDK_CHECK_FIELD(OBD2_message_t, realdata, 20);

MIVOSDK_CHECK_SIZE(J1708_message_t, 22);
MIVOSDK_CHECK_FIELD(J1708_message_t, mid, 0);
MIVOSDK_CHECK_FIELD(J1708_message_t, p, 1);
MIVOSDK_CHECK_FIELD(J1708_message_t, dlc, 2);
MIVOSDK_CHECK_FIELD(J1708_message_t, data, 3);

MIVOSDK_CHECK_SIZE(can_fw_ver_t, 5);
MIVOSDK_CHECK_FIELD(can_fw_ver_t, main, 0);
MIVOSDK_CHECK_FIELD(can_fw_ver_t, revision, 1);
MIVOSDK_CHECK_FIELD(can_fw_ver_t, beta, 2);
MIVOSDK_CHECK_FIELD(can_fw_ver_t, year, 3);
MIVOSDK_CHECK_FIELD(can_fw_ver_t, week, 4);

MIVOSDK_CHECK_SIZE(sensor_ctrl_format_t, 17);
MIVOSDK_CHECK_FIELD(sensor_ctrl_format_t, cmd, 0);
MIVOSDK_CHECK_FIELD(sensor_ctrl_format_t, dlc_cfg, 1);
MIVOSDK_CHECK_FIELD(sensor_ctrl_format_t, ctrl1, 2);
MIVOSDK_CHECK_FIELD(sensor_ctrl_format_t, ctrl7, 8);
MIVOSDK_CHECK_FIELD(sensor_ctrl_format_t, reserve, 9);

MIVOSDK_CHECK_SIZE(can_error_t, 12);
MIVOSDK_CHECK_FIELD(can_error_t, port, 0);
MIVOSDK_CHECK_FIELD(can_error_t, err_status, 4);
MIVOSDK_CHECK_FIELD(can_error_t, mailbox_buffer, 8);

MIVOSDK_CHECK_SIZE(drop_counters_t, 64);
MIVOSDK_CHECK_FIELD(drop_counters_t, rawCan, 0);
MIVOSDK_CHECK_FIELD(drop_counters_t, other, 40);
MIVOSDK_CHECK_FIELD(drop_counters_t, rejectedFrames, 56);

#undef MIVOSDK_CHECK_FIELD
#undef MIVOSDK_CHECK_SIZE

/* ---- The handle ---------------------------------------------------------------------------- */

#ifdef __cplusplus

#include <memory>
#include <string>

namespace MivoSDK_New {
class MivoSDK;
}

/* One engine per handle. Copies share the engine; it is disposed with the last copy. The
 * members behave as the C functions of the same role below. */
class MIVOSDK_NEW_API MivoSDK_B {
  public:
    MivoSDK_B();
    ~MivoSDK_B();
    MivoSDK_B(const MivoSDK_B&) = default;
    MivoSDK_B& operator=(const MivoSDK_B&) = default;

    bool VC_mivoSDK_init();
    int VC_mivoSDK_getPortCount();
    bool VC_mivoSDK_GetIndexPortNames(int index, char* portName);
    bool VC_mivoSDK_OpenPort(const char* portName, int baudRate);
    bool VC_mivoSDK_ClosePort();
    bool VC_mivoSDK_IsPortLost();
    bool VC_Get_Drop_Counters(drop_counters_t* counters);
    std::string VC_mivoSDK_GetLastError();
    bool VC_ClearQueues();

    bool VC_GetFWVer(can_fw_ver_t* verdata);
    bool VC_ModeActive(unsigned char port, unsigned char mode);

    bool VC_CAN_Read(can_message_t* candata);
    bool VC_CAN_Read_At(can_message_t* candata, uint64_t* arrival_us, int timeout_ms);
    int VC_CAN_Get_Fd();
    int VC_Port_Get_Fd();
    int VC_CAN_Read_Count();
    bool VC_CAN_Error_Read(can_error_t* canError);
    int VC_CAN_Error_Read_Count();
    bool VC_CAN_Write(can_message_t candata);
    bool VC_CAN_Config(can_config_t canCFG);
    bool VC_CAN_Config_Silent(can_config_t canCFG, bool silent);
    bool VC_CAN_Filter_Config(can_filter_config_t canfilter);
    bool VC_CAN_Filter_Get(can_filter_config_t* canfilter);

    bool VC_J1939_Read(J1939_message_t* candata);
    bool VC_J1939_Read_At(J1939_message_t* candata, uint64_t* arrival_us);
    int VC_J1939_Get_Fd();
    int VC_J1939_Read_Count();
    bool VC_J1939_Write(J1939_message_t j1939data);
    bool VC_J1939Port_Config(unsigned char port);
    /* type 3 resets the port's filters, any type but 2 adds pgn; removal (type 2) and a PGN
     * the box's table lacks are refused with false and send nothing. Waits for the first
     * acknowledgement. */
    bool VC_J1939Filter_Config(unsigned char type, unsigned char port, unsigned int pgn);
    int VC_J1939_get_filter_count(unsigned char port);
    unsigned int VC_J1939Filter_Get(unsigned char port, int index);
    bool VC_J1939_Filter_Count(unsigned char port, int* count);
    bool VC_J1939_Filter_Read(unsigned char port, int index, uint32_t* pgn);

    bool VC_OBD2_Write(unsigned int Id, OBD2_message_t OBD2data);
    bool VC_OBD2_Read(OBD2_message_t* OBD2data);
    bool VC_OBD2_Read_At(OBD2_message_t* OBD2data, uint64_t* arrival_us);
    int VC_OBD2_Read_Count();

    bool VC_J1708_Write(J1708_message_t J1708data);
    bool VC_J1708_Read(J1708_message_t* J1708data);
    bool VC_J1708_Read_At(J1708_message_t* J1708data, uint64_t* arrival_us);
    int VC_J1708_Read_Count();
    bool VC_J1708Filter_Config(unsigned char type, unsigned char mid);
    bool VC_J1708_get_filter_count(unsigned char* count);
    unsigned char VC_J1708Filter_Get(unsigned char index);
    bool VC_J1708_Filter_Count(unsigned char* count);
    bool VC_J1708_Filter_Read(unsigned char index, unsigned char* mid);

    bool VC_GetACCData();
    bool VC_GetGyroData();
    bool VC_Sensor_Read(sensor_ctrl_format_t* senData);
    bool VC_Sensor_Read_At(sensor_ctrl_format_t* senData, uint64_t* arrival_us);
    int VC_Sensor_Read_Count();

  private:
    std::shared_ptr<MivoSDK_New::MivoSDK> sdk_;
};

extern "C" {
#else
typedef struct MivoSDK_B MivoSDK_B;
#endif

/* Allocates a handle with its engine, lists the serial ports; trace lines "Create", "Com port
 * Instructure", "SDK Instructure", "Create serial port", one per port, the count. A second
 * handle replaces the process's port object, closing the first handle's port. */
MIVOSDK_NEW_API MivoSDK_B* CreateKVSDKClass(void);
/* Closes the port and frees the handle and its engine; null is allowed. The pointer must not
 * be used afterwards. */
MIVOSDK_NEW_API void DisposeKVSDKClass(MivoSDK_B* pShapeInstance);

/* Number of ports listed when the handle was created. */
MIVOSDK_NEW_API int KV_VC_GetCommPortCount(MivoSDK_B* pShapeInstance);
/* Writes port `index`'s name and a terminating 0 into portName, which must hold
 * MIVOSDK_PORT_NAME_MAX bytes; "Error" for an index outside the list. */
MIVOSDK_NEW_API bool KV_VC_GetCommPort(MivoSDK_B* pShapeInstance, int index, char* portName);
/* Opens portName at baudRate (trace line with the rate); true when the port is open. */
MIVOSDK_NEW_API bool KV_VC_Init(MivoSDK_B* pShapeInstance, const char* portName, int baudRate);
/* Closes the port; true also when it was not open. Queued answers and received frames stay
 * queued, also across the next KV_VC_Init, until they are read or KV_VC_ClearQueues empties
 * them. */
MIVOSDK_NEW_API bool KV_VC_DeInit(MivoSDK_B* pShapeInstance);
/* Asks nothing of the box: empties every receive queue (CAN, CAN errors, J1939, OBD-II,
 * J1708, sensor data and the answers), so that frames received before, say, an unplug are not
 * read after a replug. False for a null handle. */
MIVOSDK_NEW_API bool KV_VC_ClearQueues(MivoSDK_B* pShapeInstance);
/* Asks nothing of the box: true when the open port went away (unplugged, far end closed, I/O
 * error), until KV_VC_DeInit or the next KV_VC_Init; false for a quiet bus or a null handle. */
MIVOSDK_NEW_API bool KV_VC_IsPortLost(MivoSDK_B* pShapeInstance);
/* Asks nothing of the box: copies what was dropped since the last KV_VC_Init into *counters.
 * False for a null handle or pointer. */
MIVOSDK_NEW_API bool KV_VC_Get_Drop_Counters(MivoSDK_B* pShapeInstance, drop_counters_t* counters);
/* Asks nothing of the box: why the last call of this handle that failed did, as one line: an
 * open's reason naming the port ("no such port: /dev/ttyUSB0", "port busy: /dev/ttyUSB0 is in
 * use by pid 1234 (mivo)", "port already open: /dev/ttyUSB1" naming the port in the way, ...),
 * "no answer from the box within 1000 ms", "the box refused the command (status 0x01)",
 * "value refused before sending: ...", "no port is open", "the port went away: ...", "the
 * port was taken over: ..." (another handle of the process initialised or opened it); ""
 * after a successful open. Writes at most size-1 bytes and a terminating 0 into buffer (nothing
 * when size is 0 or buffer null) and returns the full length of the text, so a result of size
 * or more means it was cut short; -1 for a null handle. */
MIVOSDK_NEW_API int KV_VC_GetLastError(MivoSDK_B* pShapeInstance, char* buffer, int size);

/* Where the library's trace lines go (process-wide, also those written before any handle
 * exists). */
typedef enum mivosdk_trace_mode {
    MIVOSDK_TRACE_STDOUT = 0, /* the default: standard output, each line flushed */
    MIVOSDK_TRACE_STDERR = 1,
    MIVOSDK_TRACE_NONE = 2,
    MIVOSDK_TRACE_CALLBACK = 3 /* each line, without its line end, to the callback */
} mivosdk_trace_mode;
typedef void (*mivosdk_trace_fn)(const char* line, void* user);
/* Sets the trace sink. With MIVOSDK_TRACE_CALLBACK, callback(line, user) is called on the
 * thread that writes the line, one call at a time; the line is valid only during the call, and
 * lines traced from inside the callback are dropped. Once this returns, an earlier callback is
 * no longer called, so its user data may go. callback and user are ignored for the other
 * modes. False, changing nothing, for an unknown mode or MIVOSDK_TRACE_CALLBACK without a
 * callback. */
MIVOSDK_NEW_API bool KV_VC_SetTraceSink(int mode, mivosdk_trace_fn callback, void* user);

/* Sends the version request; first-answer wait; fills *verdata and returns true. */
MIVOSDK_NEW_API bool KV_VC_GetFWVer(MivoSDK_B* pShapeInstance, can_fw_ver_t* verdata);
/* Sends the bus-mode command; first-answer wait for the acknowledgement; true on status 0.
 * Command frames keep their lengths whatever the mode. A mode the box does not define is
 * refused: false, nothing queued. */
MIVOSDK_NEW_API bool KV_VC_ModeActive(MivoSDK_B* pShapeInstance, uint8_t port, uint8_t mode);

/* Sets *dwread to 0, then takes the oldest received CAN frame; false on an empty queue,
 * *candata unchanged. Never waits. */
MIVOSDK_NEW_API bool KV_VC_CAN_Read(MivoSDK_B* pShapeInstance, can_message_t* candata,
                                    uint32_t* dwread);
/* As KV_VC_CAN_Read, and sets *arrival_us (may be null) to the time the frame arrived:
 * microseconds since the epoch at which its last byte came in, by its place in the read from
 * the port and the line rate (the read's time less the transfer time of the bytes after it, 10
 * bits a byte: a 21-byte frame takes 228 us at 921600 baud; always later than the frame before
 * it). Every *_Read_At and
 * *_Read_Wait call stamps so: frames of one burst get distinct times. Never waits. */
MIVOSDK_NEW_API bool KV_VC_CAN_Read_At(MivoSDK_B* pShapeInstance, can_message_t* candata,
                                       uint32_t* dwread, uint64_t* arrival_us);
/* Takes the oldest received CAN frame and its arrival time (*arrival_us, may be null), waiting
 * up to timeout_ms for one to come (a frame's arrival ends the wait; 0 or less: no wait);
 * false when none came in time. */
MIVOSDK_NEW_API bool KV_VC_CAN_Read_Wait(MivoSDK_B* pShapeInstance, can_message_t* candata,
                                         uint64_t* arrival_us, int timeout_ms);
/* A descriptor that polls readable while received CAN frames wait and stops being readable
 * when the queue is emptied, for poll(), select() or an event loop. Only poll it: never read,
 * write or close it. Valid until KV_VC_Init runs again or the handle is disposed; -1 when the
 * handle has no engine or no descriptor could be made. */
MIVOSDK_NEW_API int KV_VC_CAN_Get_Fd(MivoSDK_B* pShapeInstance);
/* Asks nothing of the box: a descriptor that polls readable from the moment the open port is
 * lost (as KV_VC_IsPortLost turns true) until KV_VC_Init or KV_VC_DeInit, so that a loop
 * polling it beside KV_VC_CAN_Get_Fd wakes on a loss with no timer. Only poll it; same
 * lifetime as KV_VC_CAN_Get_Fd; -1 for a null handle or when no descriptor could be made. */
MIVOSDK_NEW_API int KV_VC_Port_Get_Fd(MivoSDK_B* pShapeInstance);
/* Number of queued CAN frames. */
MIVOSDK_NEW_API int KV_VC_CAN_Read_Count(MivoSDK_B* pShapeInstance);
/* Takes the oldest CAN error report (answer 0xB8, sent by the box unasked; the last five are
 * kept); false on an empty queue, *canError unchanged. Never waits. */
MIVOSDK_NEW_API bool KV_VC_CAN_Error_Read(MivoSDK_B* pShapeInstance, can_error_t* canError);
/* Number of queued CAN error reports. */
MIVOSDK_NEW_API int KV_VC_CAN_Error_Read_Count(MivoSDK_B* pShapeInstance);
/* Sends a raw CAN frame built from every field; no wait. Like every command, it goes to the
 * port at once when nothing waits before it and the port takes it, else it is queued in order
 * for the transmit thread. False, nothing sent, for mode or rtr other than 0 or 1, an
 * identifier wider than the mode's 11 or 29 bits or a dlc above 15. */
MIVOSDK_NEW_API bool KV_VC_CAN_Write(MivoSDK_B* pShapeInstance, can_message_t candata);
/* Sends the CAN port configuration (silent off); first-answer wait; true on status 0. A speed
 * outside can_speed is refused: false, nothing queued. */
MIVOSDK_NEW_API bool KV_VC_CAN_Config(MivoSDK_B* pShapeInstance, can_config_t canCFG);
/* Sends the CAN port configuration with silent mode on or off (a silent port receives but
 * neither acknowledges nor sends); first-answer wait; true on status 0. */
MIVOSDK_NEW_API bool KV_VC_CAN_Config_Silent(MivoSDK_B* pShapeInstance, can_config_t canCFG,
                                             bool silent);
/* Sends the CAN filter configuration; first-answer wait; true on status 0. A type above 3 is
 * refused: false, nothing queued. */
MIVOSDK_NEW_API bool KV_VC_CAN_Filter_Config(MivoSDK_B* pShapeInstance,
                                             can_filter_config_t canfilter);
/* Reads the filter of canfilter->port and ->bank; all-polls wait; copies the last answer's
 * port, bank, mode, filterId and filterMask and returns true, or false with no answer. */
MIVOSDK_NEW_API bool KV_VC_CAN_Filter_Get(MivoSDK_B* pShapeInstance,
                                          can_filter_config_t* canfilter);

/* Sets *dwread to 0, then takes the oldest J1939 message; false on an empty queue. */
MIVOSDK_NEW_API bool KV_VC_J1939_Read(MivoSDK_B* pShapeInstance, J1939_message_t* candata,
                                      uint32_t* dwread);
/* As KV_VC_J1939_Read, and sets *arrival_us (may be null) to the record's arrival time in
 * microseconds since the epoch. Never waits. */
MIVOSDK_NEW_API bool KV_VC_J1939_Read_At(MivoSDK_B* pShapeInstance, J1939_message_t* candata,
                                         uint32_t* dwread, uint64_t* arrival_us);
/* As KV_VC_CAN_Get_Fd for J1939: a descriptor that polls readable while received J1939
 * messages wait and stops being readable when their queue is emptied. Only poll it. -1 for a
 * null handle, a handle without engine or when no descriptor could be made. */
MIVOSDK_NEW_API int KV_VC_J1939_Get_Fd(MivoSDK_B* pShapeInstance);
/* Number of queued J1939 messages. */
MIVOSDK_NEW_API int KV_VC_J1939_Read_Count(MivoSDK_B* pShapeInstance);
/* Queues the J1939 message as a 29-bit CAN frame; no wait. False, nothing queued, for a
 * priority above 7, a pgn above 0x3FFFF or a dlc above 8. */
MIVOSDK_NEW_API bool KV_VC_J1939_Write(MivoSDK_B* pShapeInstance, J1939_message_t candata);
/* Sets the port up for J1939 (250 kbit/s, silent off); first-answer wait; true on status 0. */
MIVOSDK_NEW_API bool KV_VC_J1939Port_Config(MivoSDK_B* pShapeInstance, uint8_t port);
/* Sends the J1939 filter command: type 3 resets the port's filters, any type but 2 adds pgn;
 * removal (type 2), and an add of a PGN the box's parameter group table lacks, are refused
 * with false and send nothing. First-answer wait; true on status 0. */
MIVOSDK_NEW_API bool KV_VC_J1939Filter_Config(MivoSDK_B* pShapeInstance, uint8_t type, uint8_t port,
                                              uint32_t pgn);
/* Asks for the port's J1939 filter count; all-polls wait; the last count, or 0, also when the
 * box did not answer (KV_VC_J1939_Filter_Count tells the two apart). */
MIVOSDK_NEW_API int KV_VC_J1939_get_filter_count(MivoSDK_B* pShapeInstance, uint8_t port);
/* The same request: true with the last count in *count (0 included) when the box answered;
 * false when it did not, *count unchanged, the last error saying so. */
MIVOSDK_NEW_API bool KV_VC_J1939_Filter_Count(MivoSDK_B* pShapeInstance, uint8_t port, int* count);
/* Reads the port's J1939 filter at index; all-polls wait; the last PGN, or 0, also when the
 * box did not answer (KV_VC_J1939_Filter_Read tells the two apart). Index 0 is sent byte for
 * byte as the CAN filter read of bank 0: the box may answer it as that (the simulated box does
 * unless the port is in J1939 mode), and then this returns 0. */
MIVOSDK_NEW_API uint32_t KV_VC_J1939Filter_Get(MivoSDK_B* pShapeInstance, uint8_t port, int index);
/* The same request: true with the last PGN in *pgn when the box answered; false when it did
 * not, *pgn unchanged, the last error saying so. */
MIVOSDK_NEW_API bool KV_VC_J1939_Filter_Read(MivoSDK_B* pShapeInstance, uint8_t port, int index,
                                             uint32_t* pgn);

/* Queues an OBD-II request to Id from port, mode, service and pid; no wait. */
MIVOSDK_NEW_API bool KV_VC_OBD2_Write(MivoSDK_B* pShapeInstance, uint32_t Id,
                                      OBD2_message_t OBD2data);
/* Takes the oldest OBD-II answer; false on an empty queue. dwread is never written and may
 * be null. */
MIVOSDK_NEW_API bool KV_VC_OBD2_Read(MivoSDK_B* pShapeInstance, OBD2_message_t* OBD2data,
                                     uint32_t* dwread);
/* As KV_VC_OBD2_Read, and sets *arrival_us (may be null) to the record's arrival time in
 * microseconds since the epoch. Never waits. */
MIVOSDK_NEW_API bool KV_VC_OBD2_Read_At(MivoSDK_B* pShapeInstance, OBD2_message_t* OBD2data,
                                        uint32_t* dwread, uint64_t* arrival_us);
/* Number of queued OBD-II answers. */
MIVOSDK_NEW_API int KV_VC_OBD2_Read_Count(MivoSDK_B* pShapeInstance);

/* Queues the whole-message J1708 frame (27 bytes, at most 19 data bytes); no wait. */
MIVOSDK_NEW_API bool KV_VC_J1708_Write(MivoSDK_B* pShapeInstance, J1708_message_t J1708data);
/* Takes the oldest J1708 message; false on an empty queue. dwread is never written and may
 * be null. */
MIVOSDK_NEW_API bool KV_VC_J1708_Read(MivoSDK_B* pShapeInstance, J1708_message_t* J1708data,
                                      uint32_t* dwread);
/* As KV_VC_J1708_Read, and sets *arrival_us (may be null) to the record's arrival time in
 * microseconds since the epoch. Never waits. */
MIVOSDK_NEW_API bool KV_VC_J1708_Read_At(MivoSDK_B* pShapeInstance, J1708_message_t* J1708data,
                                         uint32_t* dwread, uint64_t* arrival_us);
/* Number of queued J1708 messages. */
MIVOSDK_NEW_API int KV_VC_J1708_Read_Count(MivoSDK_B* pShapeInstance);
/* Queues the J1708 filter command (type 3 resets, any other type adds mid); true once
 * queued, no acknowledgement is awaited. */
MIVOSDK_NEW_API bool KV_VC_J1708Filter_Config(MivoSDK_B* pShapeInstance, uint8_t type, uint8_t mid);
/* Asks for the J1708 filter count; all-polls wait; stores the last count (or 0) in *count
 * and returns whether it is above 0: false both for no answer and for no filters
 * (KV_VC_J1708_Filter_Count tells the two apart). */
MIVOSDK_NEW_API bool KV_VC_J1708_get_filter_count(MivoSDK_B* pShapeInstance, uint8_t* count);
/* The same request: true with the last count in *count (0 included) when the box answered;
 * false when it did not, *count unchanged, the last error saying so. */
MIVOSDK_NEW_API bool KV_VC_J1708_Filter_Count(MivoSDK_B* pShapeInstance, uint8_t* count);
/* Reads the J1708 filter entry at index; all-polls wait; the last MID, or 0, also when the box
 * did not answer (KV_VC_J1708_Filter_Read tells the two apart). */
MIVOSDK_NEW_API uint8_t KV_VC_J1708Filter_Get(MivoSDK_B* pShapeInstance, uint8_t index);
/* The same request: true with the last MID in *mid when the box answered; false when it did
 * not, *mid unchanged, the last error saying so. */
MIVOSDK_NEW_API bool KV_VC_J1708_Filter_Read(MivoSDK_B* pShapeInstance, uint8_t index,
                                             uint8_t* mid);

/* Queues the accelerometer data request; samples arrive in the sensor queue. */
MIVOSDK_NEW_API bool KV_VC_GetACCData(MivoSDK_B* pShapeInstance);
/* Queues the gyroscope data request; samples arrive in the sensor queue. */
MIVOSDK_NEW_API bool KV_VC_GetGyroData(MivoSDK_B* pShapeInstance);
/* Takes the oldest sensor sample; false on an empty queue. dwread is never written and may
 * be null. */
MIVOSDK_NEW_API bool KV_VC_Sensor_Read(MivoSDK_B* pShapeInstance, sensor_ctrl_format_t* senData,
                                       uint32_t* dwread);
/* As KV_VC_Sensor_Read, and sets *arrival_us (may be null) to the record's arrival time in
 * microseconds since the epoch. Never waits. */
MIVOSDK_NEW_API bool KV_VC_Sensor_Read_At(MivoSDK_B* pShapeInstance, sensor_ctrl_format_t* senData,
                                          uint32_t* dwread, uint64_t* arrival_us);
/* Number of queued sensor samples. */
MIVOSDK_NEW_API int KV_VC_Sensor_Read_Count(MivoSDK_B* pShapeInstance);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MIVOSDK_NEW_MIVOSDK_NEW_H */
