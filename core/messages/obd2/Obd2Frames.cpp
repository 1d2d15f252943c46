#include "Obd2Frames.h"

#include "core/protocol/Layout.h"

namespace mivo::obd2 {

using KorvelMivoSDK::OBD2_message_t;

namespace {

// Answer 0x82 as the box sends it: the low 24 bits of the identifier and the box's length
// byte in dlc.
template <typename Io, typename Message>
void answerLayout(Io& io, Message& m) {
    io.u8(1, m.port);
    io.be24(2, m.id);
    io.u8(5, m.service);
    io.u8(6, m.pid);
    io.u8(7, m.mode);
    io.u8(8, m.dlc);
    io.bytes(9, m.data);
}

// A request is a data command 0x01: a data frame (rtr 0) of eight bytes whose first is the
// single frame's length.
struct RequestFields {
    Request r;
    uint8_t singleFrame = 0x02;  // two bytes follow: service and PID
};
template <typename Io, typename Fields>
void requestLayout(Io& io, Fields& f) {
    io.u8(1, f.r.port);
    io.be32(2, f.r.id);
    io.u8(6, f.r.mode);
    io.fixed(7, 0x00);
    io.fixed(8, 0x08);
    io.u8(9, f.singleFrame);
    io.u8(10, f.r.service);
    io.u8(11, f.r.pid);
}

}  // namespace

Frame encodeRequest(uint32_t Id, const OBD2_message_t& m, int length) {
    RequestFields f;
    f.r.port = m.port;
    f.r.id = (m.mode == 1 ? 0x18DB0000u : 0u) | (Id & 0xFFFFu);
    f.r.mode = m.mode;
    f.r.service = m.service;
    f.r.pid = m.pid;
    return encodeWith(requestLayout<FieldWriter, const RequestFields>, 0x01, f, length);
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
    OBD2_message_t m = decodeWith<OBD2_message_t>(answerLayout<FieldReader, OBD2_message_t>, p);
    if (m.mode != 0) m.id |= 0x18000000u;  // 29-bit: the top byte becomes 0x18
    m.dlc = answerLength(m.service, m.pid, m.dlc);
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
    const RequestFields f = decodeWith<RequestFields>(requestLayout<FieldReader, RequestFields>, p);
    if (p.code() != 0x01 || f.singleFrame != 0x02) return std::nullopt;
    return f.r;
}

Frame encodeAnswer(const OBD2_message_t& m, int length) {
    return encodeWith(answerLayout<FieldWriter, const OBD2_message_t>, 0x82, m, length);
}

}  // namespace mivo::obd2
