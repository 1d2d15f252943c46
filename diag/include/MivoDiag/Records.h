// The protocol layers' frames and the kit's records, one into the other.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <algorithm>

#include "Bus.h"

namespace mivo::diag {

// The record of a frame on `port`.
inline KorvelMivoSDK::can_message_t canMessageOf(const CanFrame& f, uint8_t port) {
    KorvelMivoSDK::can_message_t m;
    m.port = port;
    m.id = f.id;
    m.mode = f.extended ? 1 : 0;
    m.dlc = f.dlc;
    m.data = f.data;
    return m;
}

// The frame of a received record (a dlc above 8 counts as 8).
inline CanFrame frameOf(const KorvelMivoSDK::can_message_t& m) {
    CanFrame f;
    f.id = m.id;
    f.extended = m.mode == 1;
    f.dlc = std::min<uint8_t>(m.dlc, 8);
    f.data = m.data;
    return f;
}

}  // namespace mivo::diag
