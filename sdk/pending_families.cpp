// Placeholders for families whose sources are not in the tree yet; each block disappears as
// soon as its family file exists.
#include "KorvelMivoSDK/MivoSDK.h"

namespace KorvelMivoSDK {

#if !__has_include("j1939.cpp")
void console::clearJ1939Mirrors() {}
// False tells the caller that nothing went out, the same result a real writer gives for a failed
// send. The void casts do nothing at run time; they only keep unused-parameter warnings quiet.
bool console::writeQJ1939Data(const J1939_message_t& j1939data, int leng) {
    (void)j1939data;
    (void)leng;
    return false;
}
// The arguments are not checked, so false says nothing about whether type, port or pgn were
// acceptable.
bool console::writeJ1939FilterCfg(uint8_t type, uint8_t port, uint32_t pgn, int leng) {
    (void)type;
    (void)port;
    (void)pgn;
    (void)leng;
    return false;
}
// No row is recorded, so J1939FilterTotal still gives 0 after a call, and the false result is the
// only sign that the filter was not added.
bool console::VC_J1939Filter_Add(uint8_t port, uint8_t bank, uint32_t pgn, int leng) {
    (void)port;
    (void)bank;
    (void)pgn;
    (void)leng;
    return false;
}
bool console::VC_J1939Filter_Remove(uint8_t port, uint8_t bank, uint32_t pgn, int leng) {
    (void)port;
    (void)bank;
    (void)pgn;
    (void)leng;
    return false;
}
// Reports false even though there are no filters to remove: the result means that the reset was
// not carried out, not that the list was already empty.
bool console::VC_J1939Filter_ResetAll(uint8_t port, uint8_t bank, int leng) {
    (void)port;
    (void)bank;
    (void)leng;
    return false;
}
// No request is sent, so a caller that goes on to GotQJ1939filterTotal despite the false gets 0
// from there.
bool console::writJ1939GetFilterCount(uint8_t port, int leng) {
    (void)port;
    (void)leng;
    return false;
}
bool console::writJ1939GetFilter(uint8_t port, int index, int leng) {
    (void)port;
    (void)index;
    (void)leng;
    return false;
}
// Neither data nor len is looked at, so a null pointer or a zero length gives the same false as a
// full frame, and no message is queued for GotQJ1939Data.
bool console::GotPort0J1939Data(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotPort1J1939Data(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotJ1939FilterCount(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotJ1939Filter(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
// An empty optional is how a reader says that its queue has no entry. It agrees with the count of
// 0 below, so a loop that drains by either one ends at once.
std::optional<J1939_message_t> console::GotQJ1939Data() {
    return std::nullopt;
}
int console::GotQJ1939Data_count() {
    return 0;
}
int console::GotQJ1939filterTotal(uint8_t port) {
    (void)port;
    return 0;
}
int console::GotQJ1939filter_QCnt(uint8_t port) {
    (void)port;
    return 0;
}
// A plain integer cannot say that there was no entry, so this 0 must not be taken for a filter.
// GotQJ1939filterData_count is what tells the two apart.
uint32_t console::GotQJ1939filterData(uint8_t port) {
    (void)port;
    return 0;
}
int console::GotQJ1939filterData_count(uint8_t port) {
    (void)port;
    return 0;
}
// Port and row are not range checked: row 0, row -1 and row 500 all give 0.
uint32_t console::J1939FilterMirror(uint8_t port, int row) {
    (void)port;
    (void)row;
    return 0;
}
uint16_t console::J1939FilterTotal(uint8_t port) {
    (void)port;
    return 0;
}
// The output parameter is not written, so after the false the caller's object still holds whatever
// it held before.
bool MivoSDK::KV_VC_J1939_Read(J1939_message_t& j1939Data) {
    (void)j1939Data;
    return false;
}
int MivoSDK::KV_VC_J1939_Read_Count() {
    return 0;
}
// Returns straight away, with no write lock taken and no frame built.
bool MivoSDK::KV_VC_J1939_Write(const J1939_message_t& j1939data) {
    (void)j1939data;
    return false;
}
bool MivoSDK::KV_VC_J1939Port_Config(uint8_t port) {
    (void)port;
    return false;
}
// Does not go through writeJ1939FilterCfg; each public placeholder answers on its own instead of
// calling the engine members above.
bool MivoSDK::KV_VC_J1939Filter_Config(uint8_t type, uint8_t port, uint32_t pgn) {
    (void)type;
    (void)port;
    (void)pgn;
    return false;
}
// A loop over indexes 0 to count - 1 makes no passes with this 0, so it does not reach
// KV_VC_J1939Filter_Get. The 0 cannot be told from a real list that is empty.
int MivoSDK::KV_VC_J1939_get_filter_count(uint8_t port) {
    (void)port;
    return 0;
}
// Fails even for index 0, in keeping with the count above.
bool MivoSDK::KV_VC_J1939Filter_Get(uint8_t port, int index, uint32_t& j1939FilterData) {
    (void)port;
    (void)index;
    (void)j1939FilterData;
    return false;
}
#endif

#if !__has_include("obd2.cpp")
// The sources for this family sit beside this file, so the guard finds them and skips the block.
// The two sets of definitions must not be compiled together, because a member defined twice breaks
// the link. If obd2.cpp were moved away, the block would return and calls would fail at run time
// instead of at link time.
bool console::writeQObdData(uint32_t Id, const OBD2_message_t& obddata, int leng) {
    (void)Id;
    (void)obddata;
    (void)leng;
    return false;
}
bool console::GotObd2Data(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
// Gives 0.0f whatever the pid. A float has no spare value for an unknown result here, so callers
// cannot tell this from a reading that really converts to zero.
float console::OBD2DataTransfer(uint8_t pid, uint32_t tdata) {
    (void)pid;
    (void)tdata;
    return 0.0f;
}
// Matches the obd2.cpp reader on an empty queue, which is why KV_VC_OBD2_Read below can return
// false without calling it.
std::optional<OBD2_message_t> console::GotQObd2Data() {
    return std::nullopt;
}
int console::GotQObd2Data_count() {
    return 0;
}
bool MivoSDK::KV_VC_OBD2_Write(uint32_t Id, const OBD2_message_t& OBD2data) {
    (void)Id;
    (void)OBD2data;
    return false;
}
bool MivoSDK::KV_VC_OBD2_Read(OBD2_message_t& obdData) {
    (void)obdData;
    return false;
}
int MivoSDK::KV_VC_OBD2_Read_Count() {
    return 0;
}
#endif

#if !__has_include("adr.cpp")
// This block covers the members expected from adr.cpp. When that file is added it has to define
// the members listed here that callers use, since the whole block drops out at once and not member
// by member.
bool console::writeAdrSpeed(const speed_data_t& speed, int leng) {
    (void)speed;
    (void)leng;
    return false;
}
bool console::writeRawCanAdrInfo(const Set_RAWCAN_ADR_info_t& rawCanAdrInfo, int leng) {
    (void)rawCanAdrInfo;
    (void)leng;
    return false;
}
// A false here means that no question was asked, so waiting on GotQRawCanAdrInfo afterwards would
// bring nothing.
bool console::writeGetRawCanAdrInfo(int leng) {
    (void)leng;
    return false;
}
bool console::writeRequestRawCanAdrData(const can_message_t& candata, int leng) {
    (void)candata;
    (void)leng;
    return false;
}
bool console::writeGetRequestRawCanAdrData(int leng) {
    (void)leng;
    return false;
}
// Takes a different struct from writeRawCanAdrInfo, so mixing up the plain and DIR variants is
// caught by the compiler. The request-data writers both take can_message_t, where such a mix-up
// would compile.
bool console::writeRawCanAdrDirInfo(const Set_RAWCAN_ADR_DIR_info_t& rawCanAdrInfo, int leng) {
    (void)rawCanAdrInfo;
    (void)leng;
    return false;
}
bool console::writeGetRawCanAdrDirInfo(int leng) {
    (void)leng;
    return false;
}
bool console::writeRequestRawCanAdrDirData(const can_message_t& candata, int leng) {
    (void)candata;
    (void)leng;
    return false;
}
bool console::writeGetRequestRawCanAdrDirData(int leng) {
    (void)leng;
    return false;
}
bool console::writeGetSpeedData(int leng) {
    (void)leng;
    return false;
}
// The decoders in this block drop the bytes they are given: no state changes and no queue grows,
// so the matching readers stay empty however often these run.
bool console::GotAdrData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotRawCanAdrInfoData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotRawCanAdrRequestData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotSpeedData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotRawCanAdrDirInfoData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotRawCanAdrDirRequestData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
// Reader and count have to agree. If one were changed to return something, the other must follow,
// or a caller that checks the count first would skip the entry.
std::optional<ADR_status_t> console::GotQAdrState() {
    return std::nullopt;
}
int console::GotQAdrState_count() {
    return 0;
}
std::optional<Get_RAWCAN_ADR_info_t> console::GotQRawCanAdrInfo() {
    return std::nullopt;
}
int console::GotQRawCanAdrInfo_count() {
    return 0;
}
// Returns the same type as GotQRawCanAdrDirRequestInfo, so only the choice of function keeps the
// two kinds of answer apart.
std::optional<can_message_t> console::GotQRawCanAdrRequestInfo() {
    return std::nullopt;
}
int console::GotQRawCanAdrRequestInfo_count() {
    return 0;
}
std::optional<speed_data_t> console::GotQSpeedData() {
    return std::nullopt;
}
int console::GotQSpeedData_count() {
    return 0;
}
std::optional<Get_RAWCAN_ADR_DIR_info_t> console::GotQRawCanAdrDirInfo() {
    return std::nullopt;
}
int console::GotQRawCanAdrDirInfo_count() {
    return 0;
}
std::optional<can_message_t> console::GotQRawCanAdrDirRequestInfo() {
    return std::nullopt;
}
int console::GotQRawCanAdrDirRequestInfo_count() {
    return 0;
}
bool MivoSDK::KV_VC_Set_AdrSpeed(const speed_data_t& speed) {
    (void)speed;
    return false;
}
// The settings are not remembered, so a later KV_VC_Get_RAWCAN_ADR_Info does not hand them back;
// it returns false as well.
bool MivoSDK::KV_VC_Set_RAWCAN_ADR_Info(const Set_RAWCAN_ADR_info_t& rawCanAdrInfo) {
    (void)rawCanAdrInfo;
    return false;
}
bool MivoSDK::KV_VC_Set_RAWCAN_ADR_Request(const can_message_t& rawCanAdrRequest) {
    (void)rawCanAdrRequest;
    return false;
}
bool MivoSDK::KV_VC_Set_RAWCAN_ADR_DIR_Info(const Set_RAWCAN_ADR_DIR_info_t& rawCanAdrDirInfo) {
    (void)rawCanAdrDirInfo;
    return false;
}
bool MivoSDK::KV_VC_Set_RAWCAN_ADR_DIR_Request(const can_message_t& rawCanAdrRequest) {
    (void)rawCanAdrRequest;
    return false;
}
// The getters leave their reference argument alone. A caller that passes an uninitialised struct
// must test the result before reading any field.
bool MivoSDK::KV_VC_Get_RAWCAN_ADR_Info(Get_RAWCAN_ADR_info_t& rawCanAdrInfo) {
    (void)rawCanAdrInfo;
    return false;
}
bool MivoSDK::KV_VC_Get_RAWCAN_ADR_Request(can_message_t& rawCanAdrRequest) {
    (void)rawCanAdrRequest;
    return false;
}
bool MivoSDK::KV_VC_Get_RAWCAN_ADR_DIR_Info(Get_RAWCAN_ADR_DIR_info_t& rawCanAdrDirInfo) {
    (void)rawCanAdrDirInfo;
    return false;
}
bool MivoSDK::KV_VC_Get_RAWCAN_ADR_DIR_Request(can_message_t& rawCanAdrRequest) {
    (void)rawCanAdrRequest;
    return false;
}
bool MivoSDK::KV_VC_Get_Speed_Data(speed_data_t& speed) {
    (void)speed;
    return false;
}
// False reads as no state waiting, so a polling caller carries on as it would with an empty queue.
bool MivoSDK::KV_VC_ADR_State_Read(ADR_status_t& adrstate) {
    (void)adrstate;
    return false;
}
int MivoSDK::KV_VC_ADR_State_Read_Count() {
    return 0;
}
#endif

#if !__has_include("sensors.cpp")
// With sensors.cpp present the preprocessor drops this block before the compiler sees it. A
// signature changed in the class declaration therefore raises no error here; the mismatch shows up
// only once the block is active again, so keep both sets in step by hand.
bool console::writeGetGyroData(int leng) {
    (void)leng;
    return false;
}
bool console::writeGetGyroThs(int leng) {
    (void)leng;
    return false;
}
// GyroData is ignored and not kept for a later attempt; the caller has to send its thresholds
// again.
bool console::writeSetGyroThs(const sensor_Gyro_format_t& GyroData, int leng) {
    (void)GyroData;
    (void)leng;
    return false;
}
bool console::writeGetGyroDur(int leng) {
    (void)leng;
    return false;
}
bool console::writeSetGyroDur(const sensor_GyroDUR_format_t& GyroData, int leng) {
    (void)GyroData;
    (void)leng;
    return false;
}
bool console::writeSetGyroCalibration(int leng) {
    (void)leng;
    return false;
}
bool console::writeConfigGyroInt(const sensor_ctrl_format_t& GyroCtrl, int leng) {
    (void)GyroCtrl;
    (void)leng;
    return false;
}
bool console::writeGetAccData(int leng) {
    (void)leng;
    return false;
}
bool console::writeGetAccDurData(int leng) {
    (void)leng;
    return false;
}
bool console::writeQSetAccIntData(const sensor_ctrl_format_t& ACCINTData, int leng) {
    (void)ACCINTData;
    (void)leng;
    return false;
}
bool console::writeConfigAccInt(const sensor_ctrl_format_t& ACCINTCtrl, int leng) {
    (void)ACCINTCtrl;
    (void)leng;
    return false;
}
bool console::writeSetAccCalibrationData(int leng) {
    (void)leng;
    return false;
}
// Scale is not checked against any range, so a false cannot be read as a rejected scale.
bool console::writeAccFullScale(uint8_t scale, int leng) {
    (void)scale;
    (void)leng;
    return false;
}
bool console::writeGetAccFullScale(int leng) {
    (void)leng;
    return false;
}
// Dropping the bytes here is what keeps GotQSensorData and KV_VC_Sensor_Read empty.
bool console::GotSensorData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotAccDurData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotGyroThsData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotGyroDurData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotSetAccFullScaleResult(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotAccFullScaleData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
// The four optional readers from here on share one element type. A mix-up between sample, duration
// and threshold readers would therefore compile without complaint.
std::optional<sensor_ctrl_format_t> console::GotQSensorData() {
    return std::nullopt;
}
int console::GotQSensorData_count() {
    return 0;
}
std::optional<sensor_ctrl_format_t> console::GotQAccDurData() {
    return std::nullopt;
}
int console::GotQAccDurData_count() {
    return 0;
}
std::optional<sensor_ctrl_format_t> console::GotQGyroThsData() {
    return std::nullopt;
}
int console::GotQGyroThsData_count() {
    return 0;
}
std::optional<sensor_ctrl_format_t> console::GotQGyroDuData() {
    return std::nullopt;
}
int console::GotQGyroDuData_count() {
    return 0;
}
// The 0 stands for no result and not for an answer from the box. The count of 0 that goes with it
// shows this, so check the count before using the value.
uint8_t console::GotQSetAccFullScaleResult() {
    return 0;
}
int console::GotQSetAccFullScaleResult_count() {
    return 0;
}
uint8_t console::GotQAccFullScaleData() {
    return 0;
}
int console::GotQAccFullScaleData_count() {
    return 0;
}
// There is no output parameter: the result covers the request alone, and samples are read
// separately through KV_VC_Sensor_Read.
bool MivoSDK::KV_VC_GetACCData() {
    return false;
}
bool MivoSDK::KV_VC_GetGyroData() {
    return false;
}
bool MivoSDK::KV_VC_Sensor_Read(sensor_ctrl_format_t& sensorData) {
    (void)sensorData;
    return false;
}
int MivoSDK::KV_VC_Sensor_Read_Count() {
    return 0;
}
bool MivoSDK::KV_VC_GetACCDurData(sensor_ctrl_format_t& accADurdata) {
    (void)accADurdata;
    return false;
}
bool MivoSDK::KV_VC_GetGyroTHS(sensor_ctrl_format_t& gyroThsData) {
    (void)gyroThsData;
    return false;
}
bool MivoSDK::KV_VC_GetGyroDUR(sensor_ctrl_format_t& gryoDurData) {
    (void)gryoDurData;
    return false;
}
bool MivoSDK::KV_VC_SetACCINTData(const sensor_ctrl_format_t& ACCINTData) {
    (void)ACCINTData;
    return false;
}
// No calibration is started, and a false must not be taken as one that ran and failed.
bool MivoSDK::KV_VC_ACCCalibration() {
    return false;
}
bool MivoSDK::KV_VC_ConfigACCINT(const sensor_ctrl_format_t& ACCINTCtrl) {
    (void)ACCINTCtrl;
    return false;
}
bool MivoSDK::KV_VC_GyroCalibration() {
    return false;
}
bool MivoSDK::KV_VC_SetGyroTHS(const sensor_Gyro_format_t& GyroData) {
    (void)GyroData;
    return false;
}
bool MivoSDK::KV_VC_SetGyroDUR(const sensor_GyroDUR_format_t& GyroData) {
    (void)GyroData;
    return false;
}
bool MivoSDK::KV_VC_ConfigGyroINT(const sensor_ctrl_format_t& GyroCtrl) {
    (void)GyroCtrl;
    return false;
}
bool MivoSDK::KV_VC_Set_Acc_FullScale(uint8_t scale) {
    (void)scale;
    return false;
}
// The scale goes back through scaleData and not through the result, so a false leaves the caller
// with its own earlier value and not a scale of 0.
bool MivoSDK::KV_VC_Get_Acc_FullScale(uint8_t& scaleData) {
    (void)scaleData;
    return false;
}
#endif

#if !__has_include("settings.cpp")
// The guard finds settings.cpp beside this file, so these definitions stay out of the build. They
// must not be made unconditional while that file is compiled.
bool console::writeAuto_Request(uint8_t port, uint8_t mode, int periodtime, int leng) {
    (void)port;
    (void)mode;
    (void)periodtime;
    (void)leng;
    return false;
}
bool console::writeGetsettingInfo(int leng) {
    (void)leng;
    return false;
}
bool console::writeUartBaudRate(uint8_t baudRate, int leng) {
    (void)baudRate;
    (void)leng;
    return false;
}
bool console::writeUbxUart5BaudRate(uint8_t baudRate, int leng) {
    (void)baudRate;
    (void)leng;
    return false;
}
bool console::writeSetNMEAFlag(uint8_t flag, int leng) {
    (void)flag;
    (void)leng;
    return false;
}
bool console::writeClearFBData(int leng) {
    (void)leng;
    return false;
}
bool console::writeFBFlag(uint8_t flag, int leng) {
    (void)flag;
    (void)leng;
    return false;
}
bool console::writeGetFBData(int leng) {
    (void)leng;
    return false;
}
bool console::writeGetSkuData(int leng) {
    (void)leng;
    return false;
}
bool console::writeSaveConfig(int leng) {
    (void)leng;
    return false;
}
// Nothing reaches the box, so its settings stay as they are.
bool console::writeFactoryReset(int leng) {
    (void)leng;
    return false;
}
bool console::writeSystemReboot(int leng) {
    (void)leng;
    return false;
}
// The summary is not decoded or queued, which is why GotQSettingInfoData below has nothing to
// give.
bool console::GotSettingInfoData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotFBStatusData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotSkuData(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
std::optional<setting_info_t> console::GotQSettingInfoData() {
    return std::nullopt;
}
int console::GotQSettingInfoData_count() {
    return 0;
}
std::optional<FB_status_t> console::GotQFBStatusData() {
    return std::nullopt;
}
int console::GotQFBStatusData_count() {
    return 0;
}
std::optional<SKU_t> console::GotQSkuData() {
    return std::nullopt;
}
int console::GotQSkuData_count() {
    return 0;
}
bool MivoSDK::KV_VC_Save_Config() {
    return false;
}
bool MivoSDK::KV_VC_Factory_Reset() {
    return false;
}
bool MivoSDK::KV_VC_System_Reboot() {
    return false;
}
// Neither the box nor the host port changes rate, so an open connection goes on as before.
bool MivoSDK::KV_VC_UART_Config(uint8_t baudRate) {
    (void)baudRate;
    return false;
}
bool MivoSDK::KV_VC_UART5_Config(uint8_t baudRate) {
    (void)baudRate;
    return false;
}
bool MivoSDK::KV_VC_Auto_Request(uint8_t port, uint8_t mode, int periodtime) {
    (void)port;
    (void)mode;
    (void)periodtime;
    return false;
}
bool MivoSDK::KV_VC_Set_NMEA_Flag(uint8_t flag) {
    (void)flag;
    return false;
}
bool MivoSDK::KV_VC_Set_FB_Flag(uint8_t flag) {
    (void)flag;
    return false;
}
bool MivoSDK::KV_VC_Clear_FB_Data() {
    return false;
}
bool MivoSDK::KV_VC_Get_FB_Flag(FB_status_t& FbData) {
    (void)FbData;
    return false;
}
// Besides leaving setInfoData alone, this does not touch the frame length, which the version in
// settings.cpp updates after a successful read.
bool MivoSDK::KV_VC_Get_Setting_Info(setting_info_t& setInfoData) {
    (void)setInfoData;
    return false;
}
bool MivoSDK::KV_VC_Read_SKU(SKU_t& skudata) {
    (void)skudata;
    return false;
}
#endif

#if !__has_include("j1708.cpp")
// This writer and the 21B one below take no frame length, unlike the filter writers that follow. A
// caller therefore has no leng to pass on to them.
bool console::writeQJ1708Data(const J1708_message_t& J1708data) {
    (void)J1708data;
    return false;
}
bool console::writeQJ1708Data_21B(const J1708_message_t& J1708data) {
    (void)J1708data;
    return false;
}
bool console::writeQJ1708FilterCfg(uint8_t type, uint8_t mid, int leng) {
    (void)type;
    (void)mid;
    (void)leng;
    return false;
}
bool console::VC_J1708Filter_Add(uint8_t mid, int leng) {
    (void)mid;
    (void)leng;
    return false;
}
bool console::VC_J1708Filter_ResetAll(int leng) {
    (void)leng;
    return false;
}
bool console::writJ1708GetFilterCount(int leng) {
    (void)leng;
    return false;
}
bool console::writJ1708GetFilter(uint8_t index, int leng) {
    (void)index;
    (void)leng;
    return false;
}
bool console::GotJ1708Data(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
// The 21-byte form has two decoders, first and second. Since neither keeps anything, there is no
// half-received message to join or to clear between calls.
bool console::GotJ1708Data_21_first(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotJ1708Data_21_second(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotJ1708FilterCnt(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
bool console::GotJ1708Filter(const uint8_t* data, int len) {
    (void)data;
    (void)len;
    return false;
}
std::optional<J1708_message_t> console::GotQJ1708Data() {
    return std::nullopt;
}
int console::GotQJ1708Data_count() {
    return 0;
}
int console::GotQJ1708filterTotal() {
    return 0;
}
int console::GotQJ1708filter_QCnt() {
    return 0;
}
// The 0 has the same type as a filter byte, so GotQJ1708filterData_count has to be consulted to
// know that there is no entry.
uint8_t console::GotQJ1708filterData() {
    return 0;
}
int console::GotQJ1708filterData_count() {
    return 0;
}
bool MivoSDK::KV_VC_J1708_Write(const J1708_message_t& J1708data) {
    (void)J1708data;
    return false;
}
bool MivoSDK::KV_VC_J1708_Write_21(const J1708_message_t& J1708data) {
    (void)J1708data;
    return false;
}
bool MivoSDK::KV_VC_J1708_Read(J1708_message_t& J1708data) {
    (void)J1708data;
    return false;
}
int MivoSDK::KV_VC_J1708_Read_Count() {
    return 0;
}
bool MivoSDK::KV_VC_J1708Filter_Config(uint8_t type, uint8_t mid) {
    (void)type;
    (void)mid;
    return false;
}
// Returns uint8_t where the J1939 counterpart returns int, so this signature can report 255
// filters at most.
uint8_t MivoSDK::KV_VC_J1708_get_filter_count() {
    return 0;
}
// The index is not compared with the count, and mid keeps the caller's value.
bool MivoSDK::KV_VC_J1708Filter_Get(uint8_t index, uint8_t& mid) {
    (void)index;
    (void)mid;
    return false;
}
#endif

}  // namespace KorvelMivoSDK
