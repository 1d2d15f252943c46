#include "box/BoxWatch.h"

#include <unistd.h>

namespace mivo::cli {

BoxWatch::BoxWatch(Connection& link) : link_(link), identity_(readBoxIdentity(link.sdk())) {}

BoxWatch::Change BoxWatch::look() {
    KorvelMivoSDK::MivoSDK& sdk = link_.sdk();
    if (!away_) {
        if (!announced_.exchange(false) || !sdk.KV_VC_IsPortLost()) return Change::None;
        sdk.KV_VC_ClosePort();
        away_ = true;
        due_ = Clock::now() + kReopenEvery;
        return Change::Lost;
    }
    const auto now = Clock::now();
    if (now < due_) return Change::None;
    due_ = now + kReopenEvery;
    const std::string& port = link_.portName();
    if (link_.simulator() || ::access(port.c_str(), R_OK | W_OK) != 0) return Change::None;
    if (!sdk.KV_VC_OpenPort(port, link_.baud())) return Change::None;
    BoxIdentity found = readBoxIdentity(sdk);
    if (found.firmware.empty()) {
        sdk.KV_VC_ClosePort();
        return Change::None;
    }
    away_ = false;
    announced_ = true;  // a loss before the caller's callbacks are back
    if (found == identity_) {
        identity_ = found;  // the same SKU and firmware; its version record is the new one
        return Change::Back;
    }
    previous_ = identity_;
    identity_ = found;
    return Change::Another;
}

void BoxWatch::setUpFailed() {
    link_.sdk().KV_VC_ClosePort();
    away_ = true;
    due_ = Clock::now() + kReopenEvery;
}

}  // namespace mivo::cli
