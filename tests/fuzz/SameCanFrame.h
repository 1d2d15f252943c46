// Whether two CAN frames read from logs are the same frame: identifier, kind, length and the
// bytes the length covers (none for a remote request).
#pragma once

#include <KorvelMivoSDK/records.h>

#include <cstddef>

inline bool sameCanFrame(const KorvelMivoSDK::can_message_t& a,
                         const KorvelMivoSDK::can_message_t& b) {
    if (a.id != b.id || a.mode != b.mode || a.rtr != b.rtr || a.dlc != b.dlc) return false;
    if (a.rtr) return true;
    for (int i = 0; i < a.dlc && i < 8; ++i)
        if (a.data[static_cast<std::size_t>(i)] != b.data[static_cast<std::size_t>(i)])
            return false;
    return true;
}
