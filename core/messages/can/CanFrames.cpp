#include "CanFrames.h"

#include "core/protocol/Layout.h"

namespace mivo::can {

using KorvelMivoSDK::can_config_t;
using KorvelMivoSDK::can_error_t;
using KorvelMivoSDK::can_filter_config_t;
using KorvelMivoSDK::can_message_t;

namespace {

// The one layout of a CAN message: data command 0x01, answer 0x81 and the dead-reckoning
// request frames.
template <typename Io, typename Message>
void messageLayout(Io& io, Message& m) {
    io.u8(1, m.port);
    io.be32(2, m.id);
    io.u8(6, m.mode);
    io.u8(7, m.rtr);
    io.u8(8, m.dlc);
    io.bytes(9, m.data);
}

// The one layout of a filter: commands 0x03 / 0x04 and answer 0xA2.
template <typename Io, typename Filter>
void filterLayout(Io& io, Filter& f) {
    io.u8(1, f.port);
    io.u8(2, f.bank);
    io.u8(3, f.mode);
    io.be32(4, f.filterId);
    io.be32(8, f.filterMask);
}

// Command 0x05: 01 in byte 3 removes them all.
template <typename Io, typename Removal>
void removalLayout(Io& io, Removal& r) {
    io.u8(1, r.port);
    io.u8(2, r.bank);
    io.flag(3, r.all);
}

}  // namespace

// Writes without any check, so the caller has to test the message first, as encodeRawCan does with
// carriable.
void putMessage(Frame& f, const can_message_t& m) {
    FieldWriter w(f);
    messageLayout(w, m);
}

bool carriable(const can_message_t& m) {
    // A mode above 1 gets the 11-bit limit here but is refused below in any case. Identifier 0x800
    // fails with mode 0 and passes with mode 1.
    const uint32_t idLimit = m.mode == 1 ? 0x1FFFFFFFu : 0x7FFu;
    return m.mode <= 1 && m.rtr <= 1 && m.id <= idLimit && m.dlc <= 15;
}

bool definedSpeed(int32_t speed) {
    return (speed >= KorvelMivoSDK::CAN_SPEED_1M && speed <= KorvelMivoSDK::CAN_SPEED_125K) ||
           speed == KorvelMivoSDK::CAN_OFF;
}

Frame encodeRawCan(const can_message_t& m, int length) {
    if (!carriable(m)) return Frame();
    Frame f(0x01, length);
    putMessage(f, m);
    return f;
}

Frame encodeConfig(const can_config_t& cfg, int length) {
    // Both values are tested at full width before they are cut to one byte; otherwise 0x101 would
    // go out as 0x01.
    if (!definedSpeed(cfg.speed) || (cfg.canSilent != KorvelMivoSDK::CAN_SILENT_OFF &&
                                     cfg.canSilent != KorvelMivoSDK::CAN_SILENT_ON)) {
        return Frame();
    }
    Frame f(0x02, length);
    f.put(1, cfg.port);
    f.put(2, static_cast<uint8_t>(cfg.speed & 0xFF));
    f.put(3, static_cast<uint8_t>(cfg.canSilent & 0xFF));
    return f;
}

Frame encodeFilterConfig(const can_filter_config_t& c, int length) {
    const uint8_t code = c.type == 0 ? 0x03 : c.type == 1 ? 0x04 : 0x05;
    if (c.type <= 1)
        return encodeWith(filterLayout<FieldWriter, const can_filter_config_t>, code, c, length);
    FilterRemoval r;
    r.port = c.port;
    r.bank = c.bank;
    r.all = c.type == 3;
    return encodeFilterRemoval(r, length);
}

Frame encodeFilterRemoval(const FilterRemoval& r, int length) {
    return encodeWith(removalLayout<FieldWriter, const FilterRemoval>, 0x05, r, length);
}

FilterRemoval decodeFilterRemoval(const Payload& p) {
    return decodeWith<FilterRemoval>(removalLayout<FieldReader, FilterRemoval>, p);
}

Frame encodeFilterRead(uint8_t port, uint8_t bank, int length) {
    Frame f(0x07, length);
    f.put(1, port);
    f.put(2, bank);
    return f;
}

can_message_t decodeMessage(const Payload& p) {
    can_message_t m = decodeWith<can_message_t>(messageLayout<FieldReader, can_message_t>, p);
    // Keeps dlc within the eight data bytes, so it can bound a loop over them: a received 12
    // becomes 8.
    if (m.dlc > 8) m.dlc = 8;
    return m;
}

can_filter_config_t decodeFilter(const Payload& p) {
    return decodeWith<can_filter_config_t>(filterLayout<FieldReader, can_filter_config_t>, p);
}

namespace {
// Answer 0xB8: payload positions of its fields; the record keeps the mailbox's last byte.
constexpr int kErrPort = 1, kErrStatus = 2, kErrMailbox = 6;
}  // namespace

can_error_t decodeError(const Payload& p) {
    can_error_t e;
    e.port = p[kErrPort];
    e.err_status = p.be32(kErrStatus);
    // The low byte of a big-endian 32-bit value is its fourth, here payload byte 9: mailbox
    // 0x00000102 comes out as 0x02.
    e.mailbox_buffer = p[kErrMailbox + 3];
    return e;
}

can_config_t decodeConfig(const Payload& p) {
    can_config_t cfg;
    cfg.port = p[1];
    // A byte that matches no enumerator passes through the cast; definedSpeed can test the result.
    cfg.speed = static_cast<KorvelMivoSDK::CAN_SPEED_E>(p[2]);
    cfg.canSilent = static_cast<KorvelMivoSDK::CAN_SILENT_E>(p[3]);
    return cfg;
}

can_filter_config_t decodeFilterConfig(const Payload& p) {
    can_filter_config_t f = decodeFilter(p);
    // The payload does not hold the type, so the command code supplies it.
    f.type = p.code() == 0x04 ? 1 : 0;
    return f;
}

Frame encodeMessageAnswer(const can_message_t& m, int length) {
    Frame f(0x81, length);
    putMessage(f, m);
    return f;
}

Frame encodeFilterAnswer(const can_filter_config_t& c, int length) {
    return encodeWith(filterLayout<FieldWriter, const can_filter_config_t>, 0xA2, c, length);
}

Frame encodeErrorAnswer(uint8_t port, uint32_t status, uint32_t mailbox, int length) {
    Frame f(0xB8, length);
    f.put(kErrPort, port);
    f.put32(kErrStatus, status);
    f.put32(kErrMailbox, mailbox);
    return f;
}

}  // namespace mivo::can
