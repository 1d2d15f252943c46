// The C functions: each checks its handle and the pointers it writes through, then forwards to
// the handle's member.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "MivoSDK_New/MivoSDK_New.h"
#include "core/protocol/Trace.h"

extern "C" {

// Puts a C interface around the C++ engine object: the caller gets an opaque handle from
// CreateKVSDKClass, passes it to the calls that work on that engine, and gives it back once
// through DisposeKVSDKClass. A null handle is answered with a neutral value (false, 0 or -1)
// instead of being dereferenced. State lives in the handle's object or behind the trace functions,
// none of it here. The trace sink is set without a handle, so it belongs to no single engine.
MivoSDK_B* CreateKVSDKClass(void) {
    try {
        auto* handle = new MivoSDK_B();
        mivo::trace("Create");
        handle->VC_mivoSDK_init();
        return handle;
    } catch (...) {
        // An exception must not unwind into a C caller, so a throwing constructor or init is
        // reported as null.
        return nullptr;
    }
}

// The handle is dangling after this call and must not be used or disposed again. Null is accepted:
// it is traced by name, but without the "Not Null" line that precedes a real delete.
void DisposeKVSDKClass(MivoSDK_B* pShapeInstance) {
    try {
        mivo::trace("DisposeKVSDKClass");
        if (pShapeInstance == nullptr) return;
        mivo::trace("Not Null");
        delete pShapeInstance;
    } catch (...) {
    }
}

int KV_VC_GetCommPortCount(MivoSDK_B* h) {
    return h ? h->VC_mivoSDK_getPortCount() : 0;
}

bool KV_VC_GetCommPort(MivoSDK_B* h, int index, char* portName) {
    // No size comes with portName, so the caller must provide a buffer that holds the longest port
    // name.
    return h && portName && h->VC_mivoSDK_GetIndexPortNames(index, portName);
}

bool KV_VC_Init(MivoSDK_B* h, const char* portName, int baudRate) {
    return h && portName && h->VC_mivoSDK_OpenPort(portName, baudRate);
}

bool KV_VC_DeInit(MivoSDK_B* h) {
    return h && h->VC_mivoSDK_ClosePort();
}

bool KV_VC_ClearQueues(MivoSDK_B* h) {
    return h && h->VC_ClearQueues();
}

bool KV_VC_IsPortLost(MivoSDK_B* h) {
    return h && h->VC_mivoSDK_IsPortLost();
}

bool KV_VC_Get_Drop_Counters(MivoSDK_B* h, drop_counters_t* counters) {
    return h && h->VC_Get_Drop_Counters(counters);
}

// Returns the full length of the text without its terminator, even if less was copied, so a caller
// can pass a null buffer first and then allocate the result plus one. A null handle gives -1; 0
// means an empty text or an exception.
int KV_VC_GetLastError(MivoSDK_B* h, char* buffer, int size) {
    if (!h) return -1;
    try {
        const std::string text = h->VC_mivoSDK_GetLastError();
        if (buffer && size > 0) {
            // The size > 0 test above keeps size - 1 from wrapping around to a huge count. With a
            // text of 40 characters and size 16, 15 bytes are copied, the terminator goes to index
            // 15 and 40 is returned, so a result of size or more means the text was cut.
            const std::size_t n = std::min<std::size_t>(text.size(), std::size_t(size) - 1);
            std::memcpy(buffer, text.data(), n);
            buffer[n] = '\0';
        }
        return static_cast<int>(text.size());
    } catch (...) {
        // Leaves an empty string, so the caller never reads an unterminated buffer after a
        // failure.
        if (buffer && size > 0) buffer[0] = '\0';
        return 0;
    }
}

// An unknown mode or a null callback returns false before any sink is set, so the earlier one
// stays in place.
bool KV_VC_SetTraceSink(int mode, mivosdk_trace_fn callback, void* user) {
    try {
        switch (mode) {
            case MIVOSDK_TRACE_STDOUT:
                mivo::setTraceSink(mivo::TraceSink::Stdout);
                return true;
            case MIVOSDK_TRACE_STDERR:
                mivo::setTraceSink(mivo::TraceSink::Stderr);
                return true;
            case MIVOSDK_TRACE_NONE:
                mivo::setTraceSink(mivo::TraceSink::None);
                return true;
            case MIVOSDK_TRACE_CALLBACK:
                if (!callback) return false;
                // The lambda keeps copies of both pointers, so whatever user points to must
                // outlive the sink. The callback must copy the line if it needs it later, as the
                // pointer is only good during the call.
                mivo::setTraceSink(
                    [callback, user](const std::string& line) { callback(line.c_str(), user); });
                return true;
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}

bool KV_VC_GetFWVer(MivoSDK_B* h, can_fw_ver_t* verdata) {
    return h && verdata && h->VC_GetFWVer(verdata);
}

bool KV_VC_ModeActive(MivoSDK_B* h, uint8_t port, uint8_t mode) {
    return h && h->VC_ModeActive(port, mode);
}

bool KV_VC_CAN_Read(MivoSDK_B* h, can_message_t* candata, uint32_t* dwread) {
    if (!h || !candata || !dwread) return false;
    *dwread = 0;
    // The member is not given dwread, so the count stays 0 even on success; callers must go by the
    // return value.
    return h->VC_CAN_Read(candata);
}

bool KV_VC_CAN_Read_At(MivoSDK_B* h, can_message_t* candata, uint32_t* dwread,
                       uint64_t* arrival_us) {
    if (!h || !candata || !dwread) return false;
    *dwread = 0;
    // Same member as KV_VC_CAN_Read_Wait, with a timeout of 0. Unlike candata and dwread,
    // arrival_us is passed on without a null check.
    return h->VC_CAN_Read_At(candata, arrival_us, 0);
}

bool KV_VC_CAN_Read_Wait(MivoSDK_B* h, can_message_t* candata, uint64_t* arrival_us,
                         int timeout_ms) {
    return h && candata && h->VC_CAN_Read_At(candata, arrival_us, timeout_ms);
}

int KV_VC_CAN_Get_Fd(MivoSDK_B* h) {
    // -1 rather than 0 for a null handle, because 0 is a valid file descriptor.
    return h ? h->VC_CAN_Get_Fd() : -1;
}

int KV_VC_Port_Get_Fd(MivoSDK_B* h) {
    return h ? h->VC_Port_Get_Fd() : -1;
}

int KV_VC_CAN_Read_Count(MivoSDK_B* h) {
    return h ? h->VC_CAN_Read_Count() : 0;
}

bool KV_VC_CAN_Error_Read(MivoSDK_B* h, can_error_t* canError) {
    return h && h->VC_CAN_Error_Read(canError);
}

int KV_VC_CAN_Error_Read_Count(MivoSDK_B* h) {
    return h ? h->VC_CAN_Error_Read_Count() : 0;
}

bool KV_VC_CAN_Write(MivoSDK_B* h, can_message_t candata) {
    return h && h->VC_CAN_Write(candata);
}

bool KV_VC_CAN_Config(MivoSDK_B* h, can_config_t canCFG) {
    return h && h->VC_CAN_Config(canCFG);
}

bool KV_VC_CAN_Config_Silent(MivoSDK_B* h, can_config_t canCFG, bool silent) {
    return h && h->VC_CAN_Config_Silent(canCFG, silent);
}

bool KV_VC_CAN_Filter_Config(MivoSDK_B* h, can_filter_config_t canfilter) {
    return h && h->VC_CAN_Filter_Config(canfilter);
}

bool KV_VC_CAN_Filter_Get(MivoSDK_B* h, can_filter_config_t* canfilter) {
    return h && canfilter && h->VC_CAN_Filter_Get(canfilter);
}

bool KV_VC_J1939_Read(MivoSDK_B* h, J1939_message_t* candata, uint32_t* dwread) {
    if (!h || !candata || !dwread) return false;
    *dwread = 0;
    // As with the CAN reads, dwread is zeroed only once all pointers have passed the check, and
    // the return value alone reports the result.
    return h->VC_J1939_Read(candata);
}

bool KV_VC_J1939_Read_At(MivoSDK_B* h, J1939_message_t* candata, uint32_t* dwread,
                         uint64_t* arrival_us) {
    if (!h || !candata || !dwread) return false;
    *dwread = 0;
    return h->VC_J1939_Read_At(candata, arrival_us);
}

int KV_VC_J1939_Get_Fd(MivoSDK_B* h) {
    return h ? h->VC_J1939_Get_Fd() : -1;
}

int KV_VC_J1939_Read_Count(MivoSDK_B* h) {
    return h ? h->VC_J1939_Read_Count() : 0;
}

bool KV_VC_J1939_Write(MivoSDK_B* h, J1939_message_t candata) {
    return h && h->VC_J1939_Write(candata);
}

bool KV_VC_J1939Port_Config(MivoSDK_B* h, uint8_t port) {
    return h && h->VC_J1939Port_Config(port);
}

int KV_VC_J1939_get_filter_count(MivoSDK_B* h, uint8_t port) {
    return h ? h->VC_J1939_get_filter_count(port) : 0;
}

uint32_t KV_VC_J1939Filter_Get(MivoSDK_B* h, uint8_t port, int index) {
    // 0 also stands for a null handle, so it does not by itself show that a filter is set.
    return h ? h->VC_J1939Filter_Get(port, index) : 0;
}

bool KV_VC_J1939Filter_Config(MivoSDK_B* h, uint8_t type, uint8_t port, uint32_t pgn) {
    return h && h->VC_J1939Filter_Config(type, port, pgn);
}

bool KV_VC_J1939_Filter_Count(MivoSDK_B* h, uint8_t port, int* count) {
    return h && count && h->VC_J1939_Filter_Count(port, count);
}

bool KV_VC_J1939_Filter_Read(MivoSDK_B* h, uint8_t port, int index, uint32_t* pgn) {
    return h && pgn && h->VC_J1939_Filter_Read(port, index, pgn);
}

bool KV_VC_OBD2_Write(MivoSDK_B* h, uint32_t Id, OBD2_message_t OBD2data) {
    return h && h->VC_OBD2_Write(Id, OBD2data);
}

// dwread is neither read nor written here, so it may be null.
bool KV_VC_OBD2_Read(MivoSDK_B* h, OBD2_message_t* OBD2data, uint32_t* dwread) {
    (void)dwread;
    return h && OBD2data && h->VC_OBD2_Read(OBD2data);
}

// dwread is neither read nor written here, so it may be null.
bool KV_VC_OBD2_Read_At(MivoSDK_B* h, OBD2_message_t* OBD2data, uint32_t* dwread,
                        uint64_t* arrival_us) {
    (void)dwread;
    return h && OBD2data && h->VC_OBD2_Read_At(OBD2data, arrival_us);
}

int KV_VC_OBD2_Read_Count(MivoSDK_B* h) {
    return h ? h->VC_OBD2_Read_Count() : 0;
}

bool KV_VC_J1708_Write(MivoSDK_B* h, J1708_message_t J1708data) {
    return h && h->VC_J1708_Write(J1708data);
}

// dwread is left untouched and may be null; only the return value tells the outcome.
bool KV_VC_J1708_Read(MivoSDK_B* h, J1708_message_t* J1708data, uint32_t* dwread) {
    (void)dwread;
    return h && J1708data && h->VC_J1708_Read(J1708data);
}

// dwread is neither read nor written here, so it may be null.
bool KV_VC_J1708_Read_At(MivoSDK_B* h, J1708_message_t* J1708data, uint32_t* dwread,
                         uint64_t* arrival_us) {
    (void)dwread;
    return h && J1708data && h->VC_J1708_Read_At(J1708data, arrival_us);
}

int KV_VC_J1708_Read_Count(MivoSDK_B* h) {
    return h ? h->VC_J1708_Read_Count() : 0;
}

bool KV_VC_J1708Filter_Config(MivoSDK_B* h, uint8_t type, uint8_t mid) {
    return h && h->VC_J1708Filter_Config(type, mid);
}

// The count comes back through the pointer, so a null handle (false) can be told apart from a
// count of zero, which KV_VC_J1939_get_filter_count cannot do.
bool KV_VC_J1708_get_filter_count(MivoSDK_B* h, uint8_t* count) {
    return h && count && h->VC_J1708_get_filter_count(count);
}

uint8_t KV_VC_J1708Filter_Get(MivoSDK_B* h, uint8_t index) {
    return h ? h->VC_J1708Filter_Get(index) : 0;
}

bool KV_VC_J1708_Filter_Count(MivoSDK_B* h, uint8_t* count) {
    return h && count && h->VC_J1708_Filter_Count(count);
}

bool KV_VC_J1708_Filter_Read(MivoSDK_B* h, uint8_t index, uint8_t* mid) {
    return h && mid && h->VC_J1708_Filter_Read(index, mid);
}

// There is no output pointer, so the result carries no reading, only the member's success or
// failure.
bool KV_VC_GetACCData(MivoSDK_B* h) {
    return h && h->VC_GetACCData();
}

bool KV_VC_GetGyroData(MivoSDK_B* h) {
    return h && h->VC_GetGyroData();
}

// dwread is ignored here too and may be null, while a null senData is refused before the member
// runs.
bool KV_VC_Sensor_Read(MivoSDK_B* h, sensor_ctrl_format_t* senData, uint32_t* dwread) {
    (void)dwread;
    return h && senData && h->VC_Sensor_Read(senData);
}

// dwread is neither read nor written here, so it may be null.
bool KV_VC_Sensor_Read_At(MivoSDK_B* h, sensor_ctrl_format_t* senData, uint32_t* dwread,
                          uint64_t* arrival_us) {
    (void)dwread;
    return h && senData && h->VC_Sensor_Read_At(senData, arrival_us);
}

int KV_VC_Sensor_Read_Count(MivoSDK_B* h) {
    return h ? h->VC_Sensor_Read_Count() : 0;
}

}  // extern "C"
