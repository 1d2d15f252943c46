#include "CanFrames.h"

namespace mivo::can {

using KorvelMivoSDK::can_config_t;
using KorvelMivoSDK::can_error_t;
using KorvelMivoSDK::can_filter_config_t;
using KorvelMivoSDK::can_message_t;

void putMessage(Frame& f, const can_message_t& m) {
    f.put(3, m.port);
    f.put32(4, m.id);
    f.put(8, m.mode);
    f.put(9, m.rtr);
    f.put(10, m.dlc);
    f.putBytes(11, m.data);
}

Frame encodeRawCan(const can_message_t& m, int length) {
    Frame f(0x01, length);
    putMessage(f, m);
    return f;
}

Frame encodeConfig(const can_config_t& cfg, int length) {
    Frame f(0x02, length);
    f.put(3, cfg.port);
    f.put(4, static_cast<uint8_t>(cfg.speed & 0xFF));
    f.put(5, static_cast<uint8_t>(cfg.canSilent & 0xFF));
    return f;
}

Frame encodeFilterConfig(const can_filter_config_t& c, int length) {
    const uint8_t code = c.type == 0 ? 0x03 : c.type == 1 ? 0x04 : 0x05;
    Frame f(code, length);
    f.put(3, c.port);
    f.put(4, c.bank);
    if (c.type <= 1) {
        f.put(5, c.mode);
        f.put32(6, c.filterId);
        f.put32(10, c.filterMask);
    } else if (c.type == 3) {
        f.put(5, 0x01);
    }
    return f;
}

Frame encodeFilterRead(uint8_t port, uint8_t bank, int length) {
    Frame f(0x07, length);
    f.put(3, port);
    f.put(4, bank);
    return f;
}

can_message_t decodeMessage(const Payload& p) {
    can_message_t m;
    m.port = p[1];
    m.id = p.be32(2);
    m.mode = p[6];
    m.rtr = p[7];
    m.dlc = p[8] > 8 ? 8 : p[8];
    p.copy(9, m.data);
    return m;
}

can_filter_config_t decodeFilter(const Payload& p) {
    can_filter_config_t f;
    f.port = p[1];
    f.bank = p[2];
    f.mode = p[3];
    f.filterId = p.be32(4);
    f.filterMask = p.be32(8);
    return f;
}

can_error_t decodeError(const Payload& p) {
    can_error_t e;
    e.port = p[1];
    e.err_status = p.be32(2);
    e.mailbox_buffer = p[9];
    return e;
}

can_config_t decodeConfig(const Payload& p) {
    can_config_t cfg;
    cfg.port = p[1];
    cfg.speed = static_cast<KorvelMivoSDK::CAN_SPEED_E>(p[2]);
    cfg.canSilent = static_cast<KorvelMivoSDK::CAN_SILENT_E>(p[3]);
    return cfg;
}

can_filter_config_t decodeFilterConfig(const Payload& p) {
    can_filter_config_t f = decodeFilter(p);
    f.type = p.code() == 0x04 ? 1 : 0;
    return f;
}

Frame encodeMessageAnswer(const can_message_t& m, int length) {
    Frame f(0x81, length);
    putMessage(f, m);
    return f;
}

Frame encodeFilterAnswer(const can_filter_config_t& c, int length) {
    Frame f(0xA2, length);
    f.put(3, c.port);
    f.put(4, c.bank);
    f.put(5, c.mode);
    f.put32(6, c.filterId);
    f.put32(10, c.filterMask);
    return f;
}

}  // namespace mivo::can
