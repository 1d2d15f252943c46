/*
 * Builds and reads the version, acknowledgement and bus-mode frames. The version answer and the
 * mode command each have one layout template, run with a FieldWriter to encode and a FieldReader
 * to decode, so both directions share the same payload indexes; the version request and the
 * acknowledgement put their bytes directly.
 */
#include "Version.h"

#include "Layout.h"

namespace mivo {

Frame encodeVersionRequest(int length) {
    Frame f(0x06, length);
    f.put(1, 0x00);
    f.put(2, 0x01);
    return f;
}

namespace {

// Answer 0xA1; `valid` is the host's own mark and not on the wire.
template <typename Io, typename Version>
void versionLayout(Io& io, Version& v) {
    io.u8(1, v.main);
    io.u8(2, v.revision);
    io.u8(3, v.beta);
    io.u8(4, v.year);
    io.u8(5, v.week);
}

template <typename Io, typename Mode>
void modeLayout(Io& io, Mode& m) {
    io.u8(1, m.port);
    io.u8(2, m.mode);
}

}  // namespace

// Accepts the whole range from 0 to ACT_MOD_J1708_OFF unchecked, plus two named values.
bool definedBusMode(uint8_t mode) {
    return mode <= KorvelMivoSDK::ACT_MOD_J1708_OFF ||
           mode == KorvelMivoSDK::ACT_MOD_CAN2ADR_HONDA_CIVIC || mode == KorvelMivoSDK::ACT_NONE;
}

Frame encodeModeActive(uint8_t port, uint8_t mode, int length) {
    if (!definedBusMode(mode)) return Frame();
    return encodeWith(modeLayout<FieldWriter, const ModeCommand>, 0x11, ModeCommand{port, mode},
                      length);
}

ModeCommand decodeModeActive(const Payload& p) {
    return decodeWith<ModeCommand>(modeLayout<FieldReader, ModeCommand>, p);
}

KorvelMivoSDK::fw_ver_t decodeVersion(const Payload& p) {
    auto v =
        decodeWith<KorvelMivoSDK::fw_ver_t>(versionLayout<FieldReader, KorvelMivoSDK::fw_ver_t>, p);
    // The layout skips this field, so it is set here, even for a short payload whose missing
    // fields read as 0.
    v.valid = 1;
    return v;
}

Frame encodeVersionAnswer(const KorvelMivoSDK::fw_ver_t& v, int length) {
    return encodeWith(versionLayout<FieldWriter, const KorvelMivoSDK::fw_ver_t>, 0xA1, v, length);
}

Frame encodeAck(uint8_t status, int length) {
    Frame f(0xA0, length);
    f.put(kAckStatusIndex, status);
    return f;
}

}  // namespace mivo
