// The SDK object: create one, KV_VC_Init, open a port, register callbacks, call the
// operations, close the port. Operations that send a command take the write lock (at most
// 500 ms; false without writing when it is not obtained), write one frame at the current
// frame length, and, where they wait for an answer, poll its queue every 2 ms up to 1000
// times (about 2 s) and return false when nothing came. Answers are not matched to requests:
// a late answer is taken by the next request of its kind. No operation throws. Do not call an
// operation that waits for an answer from inside a callback: the answer could only be decoded
// on the callback's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <KorvelMivoSDK/records.h>
#include "console.h"
#include "export.h"

namespace KorvelMivoSDK {

// Where the library's trace lines go.
enum MIVO_TRACE_SINK_E : int32_t {
    MIVO_TRACE_STDOUT = 0,  // the default: standard output, each line flushed
    MIVO_TRACE_STDERR = 1,
    MIVO_TRACE_NONE = 2,
};

class MIVO_API MivoSDK : public console {
  public:
    // Builds the engine; writes "SDK Instructure".
    MivoSDK();
    ~MivoSDK() override;

    // ---- Object -----------------------------------------------------------------------------
    // Writes "SDK Ver: " and the library version ("SDK Ver: 1.0.0"), resets the bus mode and frame
    // length (21), the queue capacities and the receive buffers, creates a new port object and
    // lists the ports. True.
    bool KV_VC_Init();
    // Changes nothing; true.
    bool KV_VC_DeInit();
    // Lists the ports again and returns their number.
    int KV_VC_GetCommPortCount();
    // portData := the name of port `index` of the last listing, or "Error"; true.
    bool KV_VC_GetCommPort(int index, std::string& portData);
    // Searching open: tries 921600, 115200, 230400, 460800 and 512000 baud, each after a 1 s
    // pause, and keeps the first at which the box answers the version request. The rate found,
    // or -1 with the port closed. It stops at the first rate when the port cannot be opened at
    // all (no such port, busy, permission denied, not a serial port); KV_VC_GetLastError says
    // why, or, when no rate found a box, what each rate came to ("no answer from a box on
    // /dev/ttyS0: 921600 opened, no answer; ...; 512000 refused by the port").
    int KV_VC_OpenPort(const std::string& portName);
    // Asks nothing of the box: turns this object's courtesy pauses off (false) or back on (true,
    // the default, kept across KV_VC_Init): the searching open's 1 s before each rate and the
    // close's 500 ms after an open port. For programs that open, ask and close at once.
    void KV_VC_SetCourtesyPauses(bool on);
    // Called by the searching open with each baud rate at which the port opened, just before
    // the box is asked (for progress displays); runs on the calling thread. An empty function
    // removes it.
    void onBaudSearch(std::function<void(int baudRate)> progress);
    // Resets the frame length to 21 and opens the port at `baudRate`. Every open empties the
    // answer queues and drops the registered callbacks.
    bool KV_VC_OpenPort(const std::string& portName, int baudRate);
    // Closes the port and empties the answer queues; true.
    bool KV_VC_ClosePort();
    // Asks nothing of the box: why the last open of this object failed, as one line naming
    // the port ("no such port: /dev/ttyUSB0", "port busy: /dev/ttyUSB0 is in use by pid 1234
    // (mivo)", "permission denied: ...", "not a serial port: ...", "baud rate refused: ...",
    // "no answer from a box on ...: 921600 opened, no answer; ..."); "" after a successful open.
    std::string KV_VC_GetLastError();
    // Sends the library's trace lines (process-wide, also those written before any SDK object
    // exists) to standard output (the default), standard error or nowhere.
    static void KV_VC_SetTraceSink(MIVO_TRACE_SINK_E sink);
    // Hands each trace line, without its line end, to `sink` on the thread that writes it, one
    // call at a time; an empty function sends them nowhere. Lines traced from inside `sink` are
    // dropped and what it throws is ignored. Once this returns, the previous sink is no
    // longer called.
    static void KV_VC_SetTraceSink(std::function<void(const std::string&)> sink);
    // Asks nothing of the box: true when the open port went away under the SDK (unplugged,
    // far end closed, I/O error), until it is closed or opened again. A quiet bus is false.
    bool KV_VC_IsPortLost();
    // Asks nothing of the box: what was dropped since the port was opened (queues full, bytes
    // and frames the receiver gave up). True.
    bool KV_VC_Get_Drop_Counters(drop_counters_t& counters);
    // Command 0x06; waits for the version answer (0xA1).
    bool KV_VC_GetFWVer(fw_ver_t& verData);
    // Command 0x11; waits for an acknowledgement. On status 0 the bus mode changes and, from
    // the next command on, frames are 27 bytes long in ACT_MOD_J1708 and 21 otherwise. A mode
    // outside CAN_ACTIVEMODE_DEF_E is refused: false, nothing sent.
    bool KV_VC_ModeActive(uint8_t port, uint8_t mode);
    // Sets the six queue capacities (process-wide; KV_VC_Init restores the defaults).
    bool KV_VC_SetQueueBuffer(const Queue_buffer_t& queueSize);
    // The six queue capacities now in force; true.
    bool KV_VC_GetQueueBuffer(Queue_buffer_t& queueSize);

    // ---- Raw CAN and CAN errors ----------------------------------------------------------------
    // Arrival times (every read below with `arrivalMicros`): microseconds since the epoch at
    // which the record's last byte came in, placed by the record's place in the read from the
    // port and the line rate: the read's time less the transfer time of the bytes after it (10
    // bits a byte; a 21-byte frame takes 228 us at 921600 baud), and always later than the
    // record before it. Records of one burst are so stamped apart, not with one time. A callback
    // reads the record it is told of, and its time, with these. Oldest received frame (answer
    // 0x81); false when none waits. Never waits.
    bool KV_VC_CAN_Read(can_message_t& canData);
    // The same, with the frame's arrival time (see above). Never waits.
    bool KV_VC_CAN_Read(can_message_t& canData, int64_t& arrivalMicros);
    // Oldest received frame with its arrival time, waiting up to `timeoutMs` for one to come
    // (a frame's arrival ends the wait); false when none came in time.
    bool KV_VC_CAN_Read_Wait(can_message_t& canData, int64_t& arrivalMicros, int timeoutMs);
    // Number of frames waiting.
    int KV_VC_CAN_Read_Count();
    // Command 0x01 with all eight data bytes; waits for nothing. False, nothing sent, for mode
    // or rtr other than 0 or 1, an identifier wider than the mode's 11 or 29 bits, a dlc above
    // 15, or after the port was lost.
    bool KV_VC_CAN_Write(const can_message_t& candata);
    // Command 0x02 (port, bit rate, silent mode); waits for an acknowledgement. A speed outside
    // CAN_SPEED_E or a silent mode outside CAN_SILENT_E is refused: false, nothing sent.
    bool KV_VC_CAN_Config(const can_config_t& canCFG);
    // Command 0x03, 0x04 or 0x05 by `type` (0 to 3; others are refused, nothing sent); waits
    // for an acknowledgement.
    bool KV_VC_CAN_Filter_Config(const can_filter_config_t& canfilter);
    // Command 0x07 for the record's port and bank; waits for the filter answer (0xA2), which
    // replaces the record (its type becomes 0).
    bool KV_VC_CAN_Filter_Get(can_filter_config_t& canfilter);
    // Oldest CAN error report (0xB8). True even when none waits (the record is then untouched).
    bool KV_VC_CAN_Error_Read(can_error_t& canError);
    // Oldest CAN error report with its arrival time; false when none waits. Never waits.
    bool KV_VC_CAN_Error_Read(can_error_t& canError, int64_t& arrivalMicros);
    // Number of error reports waiting.
    int KV_VC_CAN_Error_Read_Count();

    // ---- J1939 ------------------------------------------------------------------------------
    // Oldest received J1939 message (0x83 port 0, 0x89 port 1); false when none waits.
    bool KV_VC_J1939_Read(J1939_message_t& j1939Data);
    // The same, with the message's arrival time (microseconds since the epoch). Never waits.
    bool KV_VC_J1939_Read(J1939_message_t& j1939Data, int64_t& arrivalMicros);
    // Oldest received message with its arrival time, waiting up to `timeoutMs` for one to come;
    // false when none came in time.
    bool KV_VC_J1939_Read_Wait(J1939_message_t& j1939Data, int64_t& arrivalMicros, int timeoutMs);
    // Number of messages waiting.
    int KV_VC_J1939_Read_Count();
    // Command 0x01 with the identifier built from p, pgn and sa; waits for nothing. False,
    // nothing sent, for a priority above 7, a pgn above 0x3FFFF or a dlc above 8.
    bool KV_VC_J1939_Write(const J1939_message_t& j1939data);
    // Command 0x02 with 250 kbit/s, not silent; waits for an acknowledgement.
    bool KV_VC_J1939Port_Config(uint8_t port);
    // type 3 resets the port's filters, 2 removes `pgn` (reset, then re-adds the others the box
    // reported), any other value adds it; waits for one acknowledgement. An add of a PGN the
    // box's parameter group table lacks is refused with false and sends nothing.
    bool KV_VC_J1939Filter_Config(uint8_t type, uint8_t port, uint32_t pgn);
    // Command 0x08, then always the full 1000 polls (about 2 s); the last count, or 0 (also
    // when the box did not answer: the form below tells the two apart).
    int KV_VC_J1939_get_filter_count(uint8_t port);
    // The same request: true with the last count in `count` (0 included) when the box answered,
    // false when it did not (the last error says so).
    bool KV_VC_J1939_get_filter_count(uint8_t port, int& count);
    // Command 0x07 for filter `index`; waits for the filter answer (0xA3) and gives its PGN.
    // The read of index 0 is byte for byte the CAN filter read of bank 0 (KV_VC_CAN_Filter_Get),
    // so the box answers it as one or the other by its own rule (the simulated box: as a J1939
    // read when the port is in J1939 mode); a CAN answer makes this call fail after its wait.
    bool KV_VC_J1939Filter_Get(uint8_t port, int index, uint32_t& j1939FilterData);

    // ---- OBD-II -----------------------------------------------------------------------------
    // Command 0x01 carrying service and PID to target `Id` (low 16 bits); waits for nothing.
    bool KV_VC_OBD2_Write(uint32_t Id, const OBD2_message_t& OBD2data);
    // Oldest answer (0x82) with its value converted; false when none waits.
    bool KV_VC_OBD2_Read(OBD2_message_t& obdData);
    // The same, with the answer's arrival time (microseconds since the epoch). Never waits.
    bool KV_VC_OBD2_Read(OBD2_message_t& obdData, int64_t& arrivalMicros);
    // Number of answers waiting.
    int KV_VC_OBD2_Read_Count();

    // ---- Dead-reckoning speed feed ----------------------------------------------------------
    // Command 0x25 with a speed and direction; waits for nothing.
    bool KV_VC_Set_AdrSpeed(const speed_data_t& speed);
    // Command 0x26: where on the CAN bus the box finds the speed; waits for an acknowledgement.
    bool KV_VC_Set_RAWCAN_ADR_Info(const Set_RAWCAN_ADR_info_t& rawCanAdrInfo);
    // Command 0x28: the frame the box sends to ask for the speed; waits for an acknowledgement.
    bool KV_VC_Set_RAWCAN_ADR_Request(const can_message_t& rawCanAdrRequest);
    // Command 0x2B: where the box finds the direction; waits for an acknowledgement.
    bool KV_VC_Set_RAWCAN_ADR_DIR_Info(const Set_RAWCAN_ADR_DIR_info_t& rawCanAdrDirInfo);
    // Command 0x2D: the frame that asks for the direction; waits for an acknowledgement.
    bool KV_VC_Set_RAWCAN_ADR_DIR_Request(const can_message_t& rawCanAdrRequest);
    // Command 0x27; waits for the speed source answer (0xB9).
    bool KV_VC_Get_RAWCAN_ADR_Info(Get_RAWCAN_ADR_info_t& rawCanAdrInfo);
    // Command 0x29; waits for the speed request frame answer (0xBA).
    bool KV_VC_Get_RAWCAN_ADR_Request(can_message_t& rawCanAdrRequest);
    // Command 0x2C; waits for the direction source answer (0xBC).
    bool KV_VC_Get_RAWCAN_ADR_DIR_Info(Get_RAWCAN_ADR_DIR_info_t& rawCanAdrDirInfo);
    // Command 0x2E; waits for the direction request frame answer (0xBD).
    bool KV_VC_Get_RAWCAN_ADR_DIR_Request(can_message_t& rawCanAdrRequest);
    // Command 0x30; waits for the speed answer (0xBB).
    bool KV_VC_Get_Speed_Data(speed_data_t& speed);
    // Oldest dead-reckoning state report (0xB7). True even when none waits.
    bool KV_VC_ADR_State_Read(ADR_status_t& adrstate);
    // Oldest state report with its arrival time (microseconds since the epoch); false when
    // none waits. Never waits.
    bool KV_VC_ADR_State_Read(ADR_status_t& adrstate, int64_t& arrivalMicros);
    // Number of state reports waiting.
    int KV_VC_ADR_State_Read_Count();

    // ---- Motion sensors -----------------------------------------------------------------------
    // Command 0x51: asks for accelerometer data (samples arrive as 0x8A frames, as the
    // simulated box sends them); waits for nothing.
    bool KV_VC_GetACCData();
    // Command 0x41: asks for gyroscope data (samples arrive as 0x91 frames, as the simulated
    // box sends them); waits for nothing.
    bool KV_VC_GetGyroData();
    // Oldest sensor sample (0x8A or 0x91); false when none waits.
    bool KV_VC_Sensor_Read(sensor_ctrl_format_t& sensorData);
    // Oldest sample with its arrival time (microseconds since the epoch); false when none
    // waits. Never waits.
    bool KV_VC_Sensor_Read(sensor_ctrl_format_t& sensorData, int64_t& arrivalMicros);
    // Number of samples waiting.
    int KV_VC_Sensor_Read_Count();
    // Command 0x52; waits for the accelerometer duration answer (0x92).
    bool KV_VC_GetACCDurData(sensor_ctrl_format_t& accADurdata);
    // Command 0x42; waits for the gyroscope threshold answer (0x8B).
    bool KV_VC_GetGyroTHS(sensor_ctrl_format_t& gyroThsData);
    // Command 0x44; waits for the gyroscope duration answer (0x8C).
    bool KV_VC_GetGyroDUR(sensor_ctrl_format_t& gryoDurData);
    // Command 0x53: accelerometer interrupt data (the record's dlc_cfg as given); waits for an
    // acknowledgement.
    bool KV_VC_SetACCINTData(const sensor_ctrl_format_t& ACCINTData);
    // Command 0x55: calibrates the accelerometer; waits for an acknowledgement.
    bool KV_VC_ACCCalibration();
    // Command 0x54: accelerometer interrupt control; waits for an acknowledgement.
    bool KV_VC_ConfigACCINT(const sensor_ctrl_format_t& ACCINTCtrl);
    // Command 0x46: calibrates the gyroscope; waits for an acknowledgement.
    bool KV_VC_GyroCalibration();
    // Command 0x43: gyroscope thresholds per axis; waits for an acknowledgement.
    bool KV_VC_SetGyroTHS(const sensor_Gyro_format_t& GyroData);
    // Command 0x45: the gyroscope's wait and its one duration value; waits for an
    // acknowledgement.
    bool KV_VC_SetGyroDUR(const sensor_GyroDUR_format_t& GyroData);
    // Command 0x49: gyroscope interrupt control; waits for an acknowledgement.
    bool KV_VC_ConfigGyroINT(const sensor_ctrl_format_t& GyroCtrl);
    // Command 0x5F; waits for the result answer (0x8E); true when its status is 0.
    bool KV_VC_Set_Acc_FullScale(uint8_t scale);
    // Command 0x60; waits for the full-scale answer (0x8F).
    bool KV_VC_Get_Acc_FullScale(uint8_t& scaleData);

    // ---- Device settings and maintenance ------------------------------------------------------
    // Command 0xFA 01: the box saves its settings; waits for nothing.
    bool KV_VC_Save_Config();
    // Command 0xFA 02: back to factory settings; waits for the write lock without a time
    // limit, then for nothing.
    bool KV_VC_Factory_Reset();
    // Command 0xFE 01: the box restarts; waits for nothing.
    bool KV_VC_System_Reboot();
    // Command 0x20 with a UART baud code; waits for nothing.
    bool KV_VC_UART_Config(uint8_t baudRate);
    // Command 0x21 with the baud code of the box's UBX link (UART5); waits for an acknowledgement.
    bool KV_VC_UART5_Config(uint8_t baudRate);
    // Command 0x12: automatic request for `port` in `mode` every `periodtime` (its low 16 bits
    // are sent); waits for an acknowledgement.
    bool KV_VC_Auto_Request(uint8_t port, uint8_t mode, int periodtime);
    // Command 0x2A with `flag` as given (its meaning is the box's); waits for an
    // acknowledgement.
    bool KV_VC_Set_NMEA_Flag(uint8_t flag);
    // Command 0x6D: FB flag; waits for an acknowledgement.
    bool KV_VC_Set_FB_Flag(uint8_t flag);
    // Command 0x6C: clears the FB data; waits for an acknowledgement.
    bool KV_VC_Clear_FB_Data();
    // Command 0x6E; waits for the FB answer (0xB5).
    bool KV_VC_Get_FB_Flag(FB_status_t& FbData);
    // Command 0x15; waits for the settings answer (0xB1); the frame length then follows the
    // box's J1708 mode (27 for mode 3, else 21).
    bool KV_VC_Get_Setting_Info(setting_info_t& setInfoData);
    // Command 0x71; waits for the SKU answer (0xB6).
    bool KV_VC_Read_SKU(SKU_t& skudata);

    // ---- J1708 --------------------------------------------------------------------------------
    // Command 0x31 in one 27-byte frame; waits for nothing. False without writing when dlc > 19.
    bool KV_VC_J1708_Write(const J1708_message_t& J1708data);
    // Commands 0x35 and, for more than 13 bytes, 0x36, in 21-byte frames; waits for nothing.
    bool KV_VC_J1708_Write_21(const J1708_message_t& J1708data);
    // Oldest received message (whole, or completed from two parts); false when none waits.
    bool KV_VC_J1708_Read(J1708_message_t& J1708data);
    // Oldest message with its arrival time (microseconds since the epoch; of its last part
    // for one sent in two); false when none waits. Never waits.
    bool KV_VC_J1708_Read(J1708_message_t& J1708data, int64_t& arrivalMicros);
    // Number of messages waiting.
    int KV_VC_J1708_Read_Count();
    // Command 0x34 (type 3 resets the list, others add `mid`); waits for an acknowledgement.
    bool KV_VC_J1708Filter_Config(uint8_t type, uint8_t mid);
    // Command 0x32, then always the full 1000 polls; the last count, or 0 (also when the box
    // did not answer: the form below tells the two apart).
    uint8_t KV_VC_J1708_get_filter_count();
    // The same request: true with the last count in `count` (0 included) when the box answered,
    // false when it did not (the last error says so).
    bool KV_VC_J1708_get_filter_count(uint8_t& count);
    // Command 0x33 for entry `index`; waits for the entry answer (0xA5).
    bool KV_VC_J1708Filter_Get(uint8_t index, uint8_t& mid);

    // ---- Frame-length state (process-wide) ----------------------------------------------------
    // The bus mode now and before the last change.
    static uint8_t mod_cur();
    static uint8_t mode_pre();
    // The frame length (21 or 27) now and before the last change.
    static uint8_t uartDataleng_cur();
    static uint8_t uartDataleng_pre();

  protected:
    // The request cycle. `write` is called with the current frame length under the write lock.
    template <typename Write>
    bool writeOnly(Write&& write);
    template <typename Write>
    bool requestAck(Write&& write);
    // Waits for an entry on `queue` and hands it to `out`; with `allPolls`, for the whole wait,
    // keeping the last entry.
    template <typename Write, typename Queue, typename Out>
    bool requestAnswer(Write&& write, Queue& queue, Out& out, bool allPolls = false);
    template <typename Write>
    bool lockedWrite(Write&& write);

    static void setFrameLength(uint8_t length);
};

}  // namespace KorvelMivoSDK
