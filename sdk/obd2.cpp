// OBD-II requests and answers with the conversion of eight PIDs into engineering values.
#include "KorvelMivoSDK/MivoSDK.h"
#include "RequestCycle.h"
#include "core/messages/obd2/Obd2Frames.h"

namespace KorvelMivoSDK {

using mivo::Payload;

// ---- Engine -----------------------------------------------------------------------------------

bool console::writeQObdData(uint32_t Id, const OBD2_message_t& obddata, int leng) {
    // Encoding and sending both run inside the try, so an exception from either becomes a plain
    // false.
    try {
        return sendFrame(mivo::obd2::encodeRequest(Id, obddata, leng));
    } catch (...) {
        return false;
    }
}

// The namespace qualifier matters: an unqualified call would find this member first and recurse
// without end.
float console::OBD2DataTransfer(uint8_t pid, uint32_t tdata) {
    return mivo::obd2::OBD2DataTransfer(pid, tdata);
}

std::optional<OBD2_message_t> console::GotQObd2Data() {
    return impl_->obd2dataQueue.pop();
}

int console::GotQObd2Data_count() {
    return impl_->obd2dataQueue.count();
}

// ---- SDK operations ---------------------------------------------------------------------------

bool MivoSDK::KV_VC_OBD2_Write(uint32_t Id, const OBD2_message_t& OBD2data) {
    return writeOnly([&](int leng) { return writeQObdData(Id, OBD2data, leng); });
}

bool MivoSDK::KV_VC_OBD2_Read(OBD2_message_t& obdData) {
    // One pop both tests and takes the entry, leaving no gap between a count check and the take
    // for another reader to use. On an empty queue obdData keeps its old contents.
    auto m = GotQObd2Data();
    if (!m) return false;
    obdData = *m;
    return true;
}

int MivoSDK::KV_VC_OBD2_Read_Count() {
    return GotQObd2Data_count();
}

// Works on the same queue as the overload above, so the two compete for entries.
bool MivoSDK::KV_VC_OBD2_Read(OBD2_message_t& obdData, int64_t& arrivalMicros) {
    return takeArrived(impl_->obd2dataQueue, obdData, arrivalMicros);
}

}  // namespace KorvelMivoSDK
