#include "Obd2Frames.h"

namespace mivo::obd2 {

using KorvelMivoSDK::OBD2_message_t;

Frame encodeRequest(uint32_t Id, const OBD2_message_t& m, int length) {
    Frame f(0x01, length);
    const bool ext = m.mode == 1;
    f.put(1, m.port);
    f.put(2, ext ? 0x18 : 0x00);
    f.put(3, ext ? 0xDB : 0x00);
    f.put16(4, static_cast<uint16_t>(Id & 0xFFFF));
    f.put(6, m.mode);
    f.put(7, 0x00);  // data frame
    f.put(8, 0x08);
    f.put(9, 0x02);  // ISO 15765-2 single frame, two bytes follow
    f.put(10, m.service);
    f.put(11, m.pid);
    return f;
}

uint8_t answerLength(uint8_t service, uint8_t pid, uint8_t boxLength) {
    if (service <= 2 && pid < Service1_2_PidLen.size())
        return static_cast<uint8_t>(Service1_2_PidLen[pid]);
    // Services above 2, and PIDs past the table for services 1 and 2 (see the header).
    return boxLength > 8 ? 8 : boxLength;
}

uint32_t valueOf(const std::array<uint8_t, 8>& data, uint8_t count) {
    if (count > data.size()) count = static_cast<uint8_t>(data.size());
    uint32_t v = 0;
    for (uint8_t i = 0; i < count; ++i)
        v = v << 8 | data[i];  // bytes before the last four shift out
    return v;
}

OBD2_message_t decodeAnswer(const Payload& p, Conversion conv) {
    OBD2_message_t m;
    m.port = p[1];
    m.id = p.be24(2);
    m.mode = p[7];
    if (m.mode != 0) m.id |= 0x18000000u;  // 29-bit: the top byte becomes 0x18
    m.service = p[5];
    m.pid = p[6];
    p.copy(9, m.data);
    m.dlc = answerLength(m.service, m.pid, p[8]);
    if (m.pid > 0 && m.pid < Service1_2_PidLen.size())
        m.realdata = convert(conv, m.pid, valueOf(m.data, m.dlc));
    return m;
}

float OBD2DataTransfer(uint8_t pid, uint32_t tdata) {
    const float x = static_cast<float>(tdata);
    switch (pid) {
        case 0x04:
            return x * 0.39f;
        case 0x0A:
            return x * 3.0f;
        case 0x0C:
            return x * 0.25f;
        case 0x0E:
            return static_cast<float>(static_cast<double>(x) * 0.5 - 64.0);
        case 0x0F:
            return x - 40.0f;
        case 0x10:
            return static_cast<float>(static_cast<double>(x) / 100.0);
        case 0x2F:
            return static_cast<float>(static_cast<double>(x) * 100.0 / 255.0);
        case 0x42:
            return static_cast<float>(static_cast<double>(x) / 1000.0);
        default:
            return x;
    }
}

float OBD2DataTransferInteger(uint8_t pid, uint32_t tdata) {
    switch (pid) {
        case 0x04:
            return static_cast<float>(static_cast<double>(tdata) * 0.39);
        case 0x0C:
            return static_cast<float>(tdata / 4u);
        case 0x0E:
            return static_cast<float>(static_cast<int64_t>(tdata / 2u) - 64);
        case 0x2F:
            return static_cast<float>(static_cast<uint64_t>(tdata) * 100u / 255u);
        default:
            return OBD2DataTransfer(pid, tdata);
    }
}

float convert(Conversion conv, uint8_t pid, uint32_t tdata) {
    return conv == Conversion::Integer ? OBD2DataTransferInteger(pid, tdata)
                                       : OBD2DataTransfer(pid, tdata);
}

std::optional<Request> decodeRequest(const Payload& p) {
    if (p.code() != 0x01 || p[9] != 0x02) return std::nullopt;
    Request r;
    r.port = p[1];
    r.id = p.be32(2);
    r.mode = p[6];
    r.service = p[10];
    r.pid = p[11];
    return r;
}

Frame encodeAnswer(const OBD2_message_t& m, int length) {
    Frame f(0x82, length);
    f.put(1, m.port);
    f.put(2, static_cast<uint8_t>(m.id >> 16));
    f.put16(3, static_cast<uint16_t>(m.id));
    f.put(5, m.service);
    f.put(6, m.pid);
    f.put(7, m.mode);
    f.put(8, m.dlc);
    f.putBytes(9, m.data);
    return f;
}

}  // namespace mivo::obd2
