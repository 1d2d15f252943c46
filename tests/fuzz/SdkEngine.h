// The class library's engine as the fuzz targets drive it: bytes into the receive path, then
// every queue read out. The only place the targets touch the class library.
#pragma once

#include <KorvelMivoSDK/MivoSDK.h>

#include <cstddef>
#include <cstdint>

namespace mivo::fuzz {

class SdkEngine {
  public:
    // One engine per process: the port object is process-wide.
    static SdkEngine& instance() {
        static SdkEngine engine;
        return engine;
    }

    void feed(const uint8_t* bytes, std::size_t count) {
        sdk_.processReceivedBytes(bytes, static_cast<int>(count));
    }

    // Bytes without an envelope value: whatever frame an input left half received ends, so
    // that the next input starts from a clean receiver.
    void settle() {
        static const uint8_t filler[27] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                           0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                           0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
        feed(filler, sizeof filler);
    }

    // Takes every queued record out; returns how many there were.
    std::size_t drain() {
        using namespace KorvelMivoSDK;
        std::size_t n = 0;
        can_message_t can;
        while (sdk_.KV_VC_CAN_Read(can))
            ++n;
        J1939_message_t j1939;
        while (sdk_.KV_VC_J1939_Read(j1939))
            ++n;
        OBD2_message_t obd2;
        while (sdk_.KV_VC_OBD2_Read(obd2))
            ++n;
        J1708_message_t j1708;
        while (sdk_.KV_VC_J1708_Read(j1708))
            ++n;
        sensor_ctrl_format_t sensor;
        while (sdk_.KV_VC_Sensor_Read(sensor))
            ++n;
        // These two read true on an empty queue: go by the count.
        for (int i = sdk_.KV_VC_CAN_Error_Read_Count(); i > 0; --i) {
            can_error_t e;
            sdk_.KV_VC_CAN_Error_Read(e);
            ++n;
        }
        for (int i = sdk_.KV_VC_ADR_State_Read_Count(); i > 0; --i) {
            ADR_status_t s;
            sdk_.KV_VC_ADR_State_Read(s);
            ++n;
        }
        // Answers to requests: only a request reads them through the public operations, and a
        // request needs a box, so they are taken out through the engine's own readers.
        while (sdk_.GotVersionData_count() > 0) {
            fw_ver_t v;
            sdk_.GotVersionData(v);
            ++n;
        }
        while (sdk_.GotAckData_count() > 0) {
            sdk_.GotAckData();
            ++n;
        }
        while (sdk_.GotCanFilterData())
            ++n;
        for (uint8_t port : {uint8_t{0}, uint8_t{1}}) {
            while (sdk_.GotQJ1939filter_QCnt(port) > 0) {
                sdk_.GotQJ1939filterTotal(port);
                ++n;
            }
            while (sdk_.GotQJ1939filterData_count(port) > 0) {
                sdk_.GotQJ1939filterData(port);
                ++n;
            }
        }
        while (sdk_.GotQRawCanAdrInfo())
            ++n;
        while (sdk_.GotQRawCanAdrRequestInfo())
            ++n;
        while (sdk_.GotQSpeedData())
            ++n;
        while (sdk_.GotQRawCanAdrDirInfo())
            ++n;
        while (sdk_.GotQRawCanAdrDirRequestInfo())
            ++n;
        while (sdk_.GotQAccDurData())
            ++n;
        while (sdk_.GotQGyroThsData())
            ++n;
        while (sdk_.GotQGyroDuData())
            ++n;
        while (sdk_.GotQSetAccFullScaleResult_count() > 0) {
            sdk_.GotQSetAccFullScaleResult();
            ++n;
        }
        while (sdk_.GotQAccFullScaleData_count() > 0) {
            sdk_.GotQAccFullScaleData();
            ++n;
        }
        while (sdk_.GotQSettingInfoData())
            ++n;
        while (sdk_.GotQFBStatusData())
            ++n;
        while (sdk_.GotQSkuData())
            ++n;
        while (sdk_.GotQJ1708filter_QCnt() > 0) {
            sdk_.GotQJ1708filterTotal();
            ++n;
        }
        while (sdk_.GotQJ1708filterData_count() > 0) {
            sdk_.GotQJ1708filterData();
            ++n;
        }
        return n;
    }

  private:
    // Callbacks on every event, each reading a record of its kind as an application would, so
    // that records are taken out both inside and after the receive path.
    SdkEngine() {
        using namespace KorvelMivoSDK;
        sdk_.KV_VC_Init();
        sdk_.pCanE->add_CanEvent([this](MIVOSDK_CAN_EVENT_E type, int) {
            if (type == SDK_EVENT_RAWCAN) {
                can_message_t m;
                sdk_.KV_VC_CAN_Read(m);
            }
            return 0;
        });
        sdk_.pJ1708E->add_J1708Event([this](int) {
            J1708_message_t m;
            sdk_.KV_VC_J1708_Read(m);
            return 0;
        });
        sdk_.pSensorE->add_SensorEvent([this](int, int) {
            sensor_ctrl_format_t m;
            sdk_.KV_VC_Sensor_Read(m);
            return 0;
        });
        sdk_.pAdrE->add_AdrEvent([](int) { return 0; });
        sdk_.pPortE->add_PortEvent([] { return 0; });
        sdk_.pCanErrE->add_CanErrEvent([](int) { return 0; });
    }

    KorvelMivoSDK::MivoSDK sdk_;
};

}  // namespace mivo::fuzz
