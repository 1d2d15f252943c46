#include "AdrFrames.h"

#include "core/messages/can/CanFrames.h"

namespace mivo::adr {

using KorvelMivoSDK::ADR_status_t;
using KorvelMivoSDK::can_message_t;
using KorvelMivoSDK::Get_RAWCAN_ADR_DIR_info_t;
using KorvelMivoSDK::Get_RAWCAN_ADR_info_t;
using KorvelMivoSDK::Set_RAWCAN_ADR_DIR_info_t;
using KorvelMivoSDK::Set_RAWCAN_ADR_info_t;
using KorvelMivoSDK::speed_data_t;

Frame encodeSpeed(const speed_data_t& s, int length) {
    Frame f(0x25, length);
    f.put(2, s.speed);
    f.put(3, s.direction);
    return f;
}

namespace {

// The source fields in the same bytes for the command and its answer (Set and Get records).
template <typename Source>
void putSpeedSource(Frame& f, const Source& s) {
    f.put(1, s.port);
    f.put32(2, s.id);
    f.put(6, s.mode);
    f.put(7, s.len);
    f.put(8, s.sByte);
    f.put16(9, s.coefficient);
    f.put(11, s.ml);
    f.put(12, s.rec_timeout);
    f.put(13, s.enable_request);
    f.put16(14, s.request_time);
}

template <typename Source>
void putDirectionSource(Frame& f, const Source& d) {
    f.put(1, d.port);
    f.put32(2, d.id);
    f.put(6, d.mode);
    f.put(7, d.Wbit);
    f.put(8, d.Reverse);
    f.put(9, d.rec_timeout);
    f.put(10, d.enable_request);
    f.put16(11, d.request_time);
    f.put(13, d.OnOff);
}

}  // namespace

Frame encodeSpeedSource(const Set_RAWCAN_ADR_info_t& s, int length) {
    Frame f(0x26, length);
    putSpeedSource(f, s);
    return f;
}

Frame encodeDirectionSource(const Set_RAWCAN_ADR_DIR_info_t& d, int length) {
    Frame f(0x2B, length);
    putDirectionSource(f, d);
    return f;
}

Frame encodeSpeedRequestFrame(const can_message_t& m, int length) {
    Frame f(0x28, length);
    can::putMessage(f, m);
    return f;
}

Frame encodeDirectionRequestFrame(const can_message_t& m, int length) {
    Frame f(0x2D, length);
    can::putMessage(f, m);
    return f;
}

Frame encodeSpeedSourceRead(int length) {
    return Frame(0x27, length);
}
Frame encodeSpeedRequestFrameRead(int length) {
    return Frame(0x29, length);
}
Frame encodeDirectionSourceRead(int length) {
    return Frame(0x2C, length);
}
Frame encodeDirectionRequestFrameRead(int length) {
    return Frame(0x2E, length);
}
Frame encodeSpeedRead(int length) {
    return Frame(0x30, length);
}

ADR_status_t decodeStatus(const Payload& p) {
    ADR_status_t s;
    s.port = p[1];
    s.mode = p[2];
    s.state = p[3];
    return s;
}

Get_RAWCAN_ADR_info_t decodeSpeedSource(const Payload& p) {
    Get_RAWCAN_ADR_info_t s;
    s.port = p[1];
    s.id = p.be32(2);
    s.mode = p[6];
    s.len = p[7];
    s.sByte = p[8];
    s.coefficient = p.be16(9);
    s.ml = p[11];
    s.rec_timeout = p[12];
    s.enable_request = p[13];
    s.request_time = p.be16(14);
    s.enable = p[16];
    return s;
}

speed_data_t decodeSpeed(const Payload& p) {
    speed_data_t s;
    s.speed = p[1];
    s.direction = p[2];
    return s;
}

Get_RAWCAN_ADR_DIR_info_t decodeDirectionSource(const Payload& p) {
    Get_RAWCAN_ADR_DIR_info_t d;
    d.port = p[1];
    d.id = p.be32(2);
    d.mode = p[6];
    d.Wbit = p[7];
    d.Reverse = p[8];
    d.rec_timeout = p[9];
    d.enable_request = p[10];
    d.request_time = p.be16(11);
    d.OnOff = p[13];
    d.enable = p[14];
    return d;
}

Frame encodeStatusAnswer(const ADR_status_t& s, int length) {
    Frame f(0xB7, length);
    f.put(1, s.port);
    f.put(2, s.mode);
    f.put(3, s.state);
    return f;
}

Frame encodeSpeedSourceAnswer(const Get_RAWCAN_ADR_info_t& s, int length) {
    Frame f(0xB9, length);
    putSpeedSource(f, s);
    f.put(16, s.enable);
    return f;
}

Frame encodeSpeedAnswer(const speed_data_t& s, int length) {
    Frame f(0xBB, length);
    f.put(1, s.speed);
    f.put(2, s.direction);
    return f;
}

Frame encodeDirectionSourceAnswer(const Get_RAWCAN_ADR_DIR_info_t& d, int length) {
    Frame f(0xBC, length);
    putDirectionSource(f, d);
    f.put(14, d.enable);
    return f;
}

Frame encodeSpeedRequestFrameAnswer(const can_message_t& m, int length) {
    Frame f(0xBA, length);
    can::putMessage(f, m);
    return f;
}

Frame encodeDirectionRequestFrameAnswer(const can_message_t& m, int length) {
    Frame f(0xBD, length);
    can::putMessage(f, m);
    return f;
}

speed_data_t decodeSpeedFeed(const Payload& p) {
    speed_data_t s;
    s.speed = p[2];
    s.direction = p[3];
    return s;
}

}  // namespace mivo::adr
