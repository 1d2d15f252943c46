#include "Version.h"

namespace mivo {

Frame encodeVersionRequest(int length) {
    Frame f(0x06, length);
    f.put(3, 0x00);
    f.put(4, 0x01);
    return f;
}

Frame encodeModeActive(uint8_t port, uint8_t mode, int length) {
    Frame f(0x11, length);
    f.put(3, port);
    f.put(4, mode);
    return f;
}

KorvelMivoSDK::fw_ver_t decodeVersion(const Payload& p) {
    KorvelMivoSDK::fw_ver_t v;
    v.valid = 1;
    v.main = p[1];
    v.revision = p[2];
    v.beta = p[3];
    v.year = p[4];
    v.week = p[5];
    return v;
}

}  // namespace mivo
