// The protocol engine: frame writers for every command, the receive path that finds answer
// frames, the decoders that turn them into records, the bounded answer queues and the
// callback lists. Writers take the frame length (21 or 27) and return true when the whole
// frame was handed to the port. Decoders take the payload (code first) and its length and
// return true when they queued their record. Queue readers take the oldest entry out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <KorvelMivoSDK/records.h>
#include "CallbackList.h"
#include "comPort_hal.h"
#include "export.h"

namespace mivo {
class Frame;
}  // namespace mivo

namespace KorvelMivoSDK {

// Number of rows of the parameter group table shared with the box.
constexpr int kJ1939TableRows = 1664;
// Mirror entry that holds no PGN.
constexpr uint32_t kJ1939FilterEmpty = 0xFFFFF;

class MIVO_API console : public comPort_hal {
  public:
    // Callback lists; every open empties them (the lists themselves stay, so that adding or
    // removing a callback while another thread opens the port is safe).
    std::shared_ptr<mivoSDK_CanEventSource> pCanE;
    std::shared_ptr<mivoSDK_J1708EventSource> pJ1708E;
    std::shared_ptr<mivoSDK_SensorEventSource> pSensorE;
    std::shared_ptr<mivoSDK_AdrEventSource> pAdrE;
    // Raised once, on the receive thread, when the open port goes away under the SDK (never
    // for a close); a callback may close the port or open it again.
    std::shared_ptr<mivoSDK_PortEventSource> pPortE;
    std::shared_ptr<mivoSDK_CanErrEventSource> pCanErrE;

    console();
    // Writes "console Distructure", then the serial layer's destruction runs.
    ~console() override;

    // ---- Life cycle ---------------------------------------------------------------------
    // Default capacities, fresh receive buffers, a new port object, the receive handler
    // registered; writes "Initial console". Returns 1.
    int console_initial();
    // Empties the queues, empties the J1939 filter mirrors, opens the port, forgets a pending
    // J1708 first part, replaces the callback lists and resets the drop counters. The port
    // open's result.
    bool console_OpenPort(const std::string& portName, int baudRate);
    // Closes the port (500 ms pause), empties the queues and the J1939 mirrors. True.
    bool console_ClosePort();
    void clear_queue();
    // What the queues dropped and the receiver gave up since the last open.
    drop_counters_t dropCounters();
    bool setQBuffer(const Queue_buffer_t& queueSize);
    bool getQBuffer(Queue_buffer_t& queueSize);

    // ---- Receive path ---------------------------------------------------------------------
    // Reads every waiting byte in one read and feeds them to the state machine.
    void serialPort1_DataReceived();
    // Runs received bytes through the state machine and dispatches each frame as it completes,
    // as every receive notification does with the bytes it read. Also for feeding the engine
    // without a box.
    void processReceivedBytes(const uint8_t* bytes, int count);
    // One byte into the state machine: 21 or 27 when it completes a frame, otherwise 0.
    int CheckUartDataPorc(uint8_t data);
    // Dispatches a complete frame by its answer code (payload byte 0); `leng` is 17 or 23.
    void console_Analysize(const uint8_t* DataTmp, int leng);

    // ---- Version and acknowledgement --------------------------------------------------------
    bool writeGetVersionData(int leng);
    bool GotVersion(const uint8_t* data, int len);
    bool GotAck(const uint8_t* data, int len);
    bool GotVersionData(fw_ver_t& verData);
    int GotVersionData_count();
    uint8_t GotAckData();  // 0xFF when none is queued
    int GotAckData_count();
    // Bus mode command 0x11.
    bool writeModeActive(uint8_t port, uint8_t mode, int leng);

    // ---- Raw CAN and CAN errors -------------------------------------------------------------
    bool writeQRawCanData(const can_message_t& candata, int leng);
    bool writeCanCfg(const can_config_t& candataCfg, int leng);
    bool writeCanFilterCfg(const can_filter_config_t& candataCfg, int leng);
    bool writeCanGetFilterCfg(const can_filter_config_t& candatafilterCfg, int leng);
    bool GotRawCanData(const uint8_t* data, int len);
    bool GotCanFilterCfg(const uint8_t* data, int len);
    bool GotCanErrorData(const uint8_t* data, int len);
    std::optional<can_message_t> GotQRawCanData();
    int GotQRawCanData_count();
    std::optional<can_filter_config_t> GotCanFilterData();
    int GotCanFilterData_count();
    std::optional<can_error_t> GotQCanErrState();
    int GotQCanErrorState_count();

    // ---- J1939 ------------------------------------------------------------------------------
    bool writeQJ1939Data(const J1939_message_t& j1939data, int leng);
    // type 3 resets the port's filters, 2 removes `pgn`, any other adds it.
    bool writeJ1939FilterCfg(uint8_t type, uint8_t port, uint32_t pgn, int leng);
    bool VC_J1939Filter_Add(uint8_t port, uint8_t bank, uint32_t pgn, int leng);
    bool VC_J1939Filter_Remove(uint8_t port, uint8_t bank, uint32_t pgn, int leng);
    bool VC_J1939Filter_ResetAll(uint8_t port, uint8_t bank, int leng);
    bool writJ1939GetFilterCount(uint8_t port, int leng);
    bool writJ1939GetFilter(uint8_t port, int index, int leng);
    bool GotPort0J1939Data(const uint8_t* data, int len);
    bool GotPort1J1939Data(const uint8_t* data, int len);
    bool GotJ1939FilterCount(const uint8_t* data, int len);
    bool GotJ1939Filter(const uint8_t* data, int len);
    std::optional<J1939_message_t> GotQJ1939Data();
    int GotQJ1939Data_count();
    int GotQJ1939filterTotal(uint8_t port);  // 0 when none is queued
    int GotQJ1939filter_QCnt(uint8_t port);
    uint32_t GotQJ1939filterData(uint8_t port);  // kJ1939FilterEmpty when none is queued
    int GotQJ1939filterData_count(uint8_t port);
    // Host-side mirror of the box's J1939 filters and counts (process-wide); port 0 selects
    // port 0, any other value port 1.
    static uint32_t J1939FilterMirror(uint8_t port, int row);
    static uint16_t J1939FilterTotal(uint8_t port);

    // ---- OBD-II -----------------------------------------------------------------------------
    bool writeQObdData(uint32_t Id, const OBD2_message_t& obddata, int leng);
    bool GotObd2Data(const uint8_t* data, int len);
    static float OBD2DataTransfer(uint8_t pid, uint32_t tdata);
    std::optional<OBD2_message_t> GotQObd2Data();
    int GotQObd2Data_count();

    // ---- Dead-reckoning speed feed ------------------------------------------------------------
    bool writeAdrSpeed(const speed_data_t& speed, int leng);
    bool writeRawCanAdrInfo(const Set_RAWCAN_ADR_info_t& rawCanAdrInfo, int leng);
    bool writeGetRawCanAdrInfo(int leng);
    bool writeRequestRawCanAdrData(const can_message_t& candata, int leng);
    bool writeGetRequestRawCanAdrData(int leng);
    bool writeRawCanAdrDirInfo(const Set_RAWCAN_ADR_DIR_info_t& rawCanAdrInfo, int leng);
    bool writeGetRawCanAdrDirInfo(int leng);
    bool writeRequestRawCanAdrDirData(const can_message_t& candata, int leng);
    bool writeGetRequestRawCanAdrDirData(int leng);
    bool writeGetSpeedData(int leng);
    bool GotAdrData(const uint8_t* data, int len);
    bool GotRawCanAdrInfoData(const uint8_t* data, int len);
    bool GotRawCanAdrRequestData(const uint8_t* data, int len);
    bool GotSpeedData(const uint8_t* data, int len);
    bool GotRawCanAdrDirInfoData(const uint8_t* data, int len);
    bool GotRawCanAdrDirRequestData(const uint8_t* data, int len);
    std::optional<ADR_status_t> GotQAdrState();
    int GotQAdrState_count();
    std::optional<Get_RAWCAN_ADR_info_t> GotQRawCanAdrInfo();
    int GotQRawCanAdrInfo_count();
    std::optional<can_message_t> GotQRawCanAdrRequestInfo();
    int GotQRawCanAdrRequestInfo_count();
    std::optional<speed_data_t> GotQSpeedData();
    int GotQSpeedData_count();
    std::optional<Get_RAWCAN_ADR_DIR_info_t> GotQRawCanAdrDirInfo();
    int GotQRawCanAdrDirInfo_count();
    std::optional<can_message_t> GotQRawCanAdrDirRequestInfo();
    int GotQRawCanAdrDirRequestInfo_count();

    // ---- Motion sensors -------------------------------------------------------------------------
    bool writeGetGyroData(int leng);
    bool writeGetGyroThs(int leng);
    bool writeSetGyroThs(const sensor_Gyro_format_t& GyroData, int leng);
    bool writeGetGyroDur(int leng);
    bool writeSetGyroDur(const sensor_GyroDUR_format_t& GyroData, int leng);
    bool writeSetGyroCalibration(int leng);
    bool writeConfigGyroInt(const sensor_ctrl_format_t& GyroCtrl, int leng);
    bool writeGetAccData(int leng);
    bool writeGetAccDurData(int leng);
    bool writeQSetAccIntData(const sensor_ctrl_format_t& ACCINTData, int leng);
    bool writeConfigAccInt(const sensor_ctrl_format_t& ACCINTCtrl, int leng);
    bool writeSetAccCalibrationData(int leng);
    bool writeAccFullScale(uint8_t scale, int leng);
    bool writeGetAccFullScale(int leng);
    bool GotSensorData(const uint8_t* data, int len);
    bool GotAccDurData(const uint8_t* data, int len);
    bool GotGyroThsData(const uint8_t* data, int len);
    bool GotGyroDurData(const uint8_t* data, int len);
    bool GotSetAccFullScaleResult(const uint8_t* data, int len);
    bool GotAccFullScaleData(const uint8_t* data, int len);
    std::optional<sensor_ctrl_format_t> GotQSensorData();
    int GotQSensorData_count();
    std::optional<sensor_ctrl_format_t> GotQAccDurData();
    int GotQAccDurData_count();
    std::optional<sensor_ctrl_format_t> GotQGyroThsData();
    int GotQGyroThsData_count();
    std::optional<sensor_ctrl_format_t> GotQGyroDuData();
    int GotQGyroDuData_count();
    uint8_t GotQSetAccFullScaleResult();  // 1 when none is queued
    int GotQSetAccFullScaleResult_count();
    uint8_t GotQAccFullScaleData();  // 0xFF when none is queued
    int GotQAccFullScaleData_count();

    // ---- Device settings and maintenance
    // ---------------------------------------------------------
    bool writeAuto_Request(uint8_t port, uint8_t mode, int periodtime, int leng);
    bool writeGetsettingInfo(int leng);
    bool writeUartBaudRate(uint8_t baudRate, int leng);
    bool writeUbxUart5BaudRate(uint8_t baudRate, int leng);
    bool writeSetNMEAFlag(uint8_t flag, int leng);
    bool writeClearFBData(int leng);
    bool writeFBFlag(uint8_t flag, int leng);
    bool writeGetFBData(int leng);
    bool writeGetSkuData(int leng);
    bool writeSaveConfig(int leng);
    bool writeFactoryReset(int leng);
    bool writeSystemReboot(int leng);
    bool GotSettingInfoData(const uint8_t* data, int len);
    bool GotFBStatusData(const uint8_t* data, int len);
    bool GotSkuData(const uint8_t* data, int len);
    std::optional<setting_info_t> GotQSettingInfoData();
    int GotQSettingInfoData_count();
    std::optional<FB_status_t> GotQFBStatusData();
    int GotQFBStatusData_count();
    std::optional<SKU_t> GotQSkuData();
    int GotQSkuData_count();

    // ---- J1708 ----------------------------------------------------------------------------------
    bool writeQJ1708Data(const J1708_message_t& J1708data);      // one 27-byte frame
    bool writeQJ1708Data_21B(const J1708_message_t& J1708data);  // one or two 21-byte frames
    bool writeQJ1708FilterCfg(uint8_t type, uint8_t mid, int leng);
    bool VC_J1708Filter_Add(uint8_t mid, int leng);
    bool VC_J1708Filter_ResetAll(int leng);
    bool writJ1708GetFilterCount(int leng);
    bool writJ1708GetFilter(uint8_t index, int leng);
    bool GotJ1708Data(const uint8_t* data, int len);
    bool GotJ1708Data_21_first(const uint8_t* data, int len);
    bool GotJ1708Data_21_second(const uint8_t* data, int len);
    bool GotJ1708FilterCnt(const uint8_t* data, int len);
    bool GotJ1708Filter(const uint8_t* data, int len);
    std::optional<J1708_message_t> GotQJ1708Data();
    int GotQJ1708Data_count();
    int GotQJ1708filterTotal();  // 0 when none is queued
    int GotQJ1708filter_QCnt();
    uint8_t GotQJ1708filterData();  // 0 when none is queued
    int GotQJ1708filterData_count();

  protected:
    // Writes a built frame to the port in one write; false for an invalid frame or a failed write.
    bool sendFrame(const mivo::Frame& frame);
    // Empties the J1939 filter mirrors and counts (process-wide).
    static void clearJ1939Mirrors();

    // Empties the callback lists in place.
    void clearCallbackLists();

    // The engine's state: queues, receive state, locks. Private to the library.
    struct Impl;
    std::unique_ptr<Impl> impl_;

  private:
    // The answer table and what its rows reach; the library's own.
    struct Rows;
};

}  // namespace KorvelMivoSDK
