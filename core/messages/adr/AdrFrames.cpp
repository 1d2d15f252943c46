/*
 * Builds and reads the frames that carry speed, direction and their CAN sources, for both ends of
 * the link: the host's commands and the answers to them. A layout template ties record fields to
 * byte offsets; encodeWith runs it with a FieldWriter over a const record and decodeWith with a
 * FieldReader into a record it returns, so writing and reading share the same offsets. Frames that
 * carry a CAN message are filled by can::putMessage instead, and read requests are built from a
 * code and a length alone. Nothing is kept between calls.
 */
#include "AdrFrames.h"

#include "core/messages/can/CanFrames.h"
#include "core/protocol/Layout.h"

namespace mivo::adr {

using KorvelMivoSDK::ADR_status_t;
using KorvelMivoSDK::can_message_t;
using KorvelMivoSDK::Get_RAWCAN_ADR_DIR_info_t;
using KorvelMivoSDK::Get_RAWCAN_ADR_info_t;
using KorvelMivoSDK::Set_RAWCAN_ADR_DIR_info_t;
using KorvelMivoSDK::Set_RAWCAN_ADR_info_t;
using KorvelMivoSDK::speed_data_t;

namespace {

// Speed and direction fed by the host (0x25), one byte later than in the answer 0xBB.
template <typename Io, typename Speed>
void speedFeedLayout(Io& io, Speed& s) {
    // Byte 1 belongs to no field here. With speed 50 and direction 1, bytes 2 and 3 hold 50 and 1;
    // read through speedLayout, the same payload would give 50 as the direction.
    io.u8(2, s.speed);
    io.u8(3, s.direction);
}

template <typename Io, typename Speed>
void speedLayout(Io& io, Speed& s) {
    // Offsets count from the code at byte 0, so the first field of a payload sits at byte 1.
    io.u8(1, s.speed);
    io.u8(2, s.direction);
}

template <typename Io, typename Status>
void statusLayout(Io& io, Status& s) {
    io.u8(1, s.port);
    io.u8(2, s.mode);
    io.u8(3, s.state);
}

// The source fields in the same bytes for the command and its answer (Set and Get records).
template <typename Io, typename Source>
void speedSourceLayout(Io& io, Source& s) {
    io.u8(1, s.port);
    // The identifier takes bytes 2 to 5, which is why the mode follows at 6.
    io.be32(2, s.id);
    io.u8(6, s.mode);
    io.u8(7, s.len);
    io.u8(8, s.sByte);
    io.be16(9, s.coefficient);
    io.u8(11, s.ml);
    io.u8(12, s.rec_timeout);
    io.u8(13, s.enable_request);
    // This field takes bytes 14 and 15, leaving 16 as the first free byte for the answer's extra
    // field.
    io.be16(14, s.request_time);
}

// The answer adds whether dead reckoning from CAN is on.
template <typename Io, typename Source>
void speedSourceAnswerLayout(Io& io, Source& s) {
    speedSourceLayout(io, s);
    // Byte 16 is the last one of a 17-byte payload, so a further field would fit only the 23-byte
    // form.
    io.u8(16, s.enable);
}

// Port, identifier and mode sit where the speed source has them, but the bytes from 7 on differ,
// so the two layouts can't stand in for each other.
template <typename Io, typename Source>
void directionSourceLayout(Io& io, Source& d) {
    io.u8(1, d.port);
    io.be32(2, d.id);
    io.u8(6, d.mode);
    io.u8(7, d.Wbit);
    io.u8(8, d.Reverse);
    io.u8(9, d.rec_timeout);
    io.u8(10, d.enable_request);
    io.be16(11, d.request_time);
    io.u8(13, d.OnOff);
}

template <typename Io, typename Source>
void directionSourceAnswerLayout(Io& io, Source& d) {
    directionSourceLayout(io, d);
    // The command's fields end at byte 13, so a new command field would have to move this one.
    io.u8(14, d.enable);
}

}  // namespace

Frame encodeSpeed(const speed_data_t& s, int length) {
    return encodeWith(speedFeedLayout<FieldWriter, const speed_data_t>, 0x25, s, length);
}

Frame encodeSpeedSource(const Set_RAWCAN_ADR_info_t& s, int length) {
    // The command uses the layout without the enable field; only the answer 0xB9 carries it.
    return encodeWith(speedSourceLayout<FieldWriter, const Set_RAWCAN_ADR_info_t>, 0x26, s, length);
}

Frame encodeDirectionSource(const Set_RAWCAN_ADR_DIR_info_t& d, int length) {
    return encodeWith(directionSourceLayout<FieldWriter, const Set_RAWCAN_ADR_DIR_info_t>, 0x2B, d,
                      length);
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
    return decodeWith<ADR_status_t>(statusLayout<FieldReader, ADR_status_t>, p);
}

Get_RAWCAN_ADR_info_t decodeSpeedSource(const Payload& p) {
    return decodeWith<Get_RAWCAN_ADR_info_t>(
        speedSourceAnswerLayout<FieldReader, Get_RAWCAN_ADR_info_t>, p);
}

speed_data_t decodeSpeed(const Payload& p) {
    // Reads the answer 0xBB; a payload of the host's feed 0x25 has to go through decodeSpeedFeed.
    return decodeWith<speed_data_t>(speedLayout<FieldReader, speed_data_t>, p);
}

Get_RAWCAN_ADR_DIR_info_t decodeDirectionSource(const Payload& p) {
    return decodeWith<Get_RAWCAN_ADR_DIR_info_t>(
        directionSourceAnswerLayout<FieldReader, Get_RAWCAN_ADR_DIR_info_t>, p);
}

Frame encodeStatusAnswer(const ADR_status_t& s, int length) {
    return encodeWith(statusLayout<FieldWriter, const ADR_status_t>, 0xB7, s, length);
}

Frame encodeSpeedSourceAnswer(const Get_RAWCAN_ADR_info_t& s, int length) {
    return encodeWith(speedSourceAnswerLayout<FieldWriter, const Get_RAWCAN_ADR_info_t>, 0xB9, s,
                      length);
}

Frame encodeSpeedAnswer(const speed_data_t& s, int length) {
    return encodeWith(speedLayout<FieldWriter, const speed_data_t>, 0xBB, s, length);
}

Frame encodeDirectionSourceAnswer(const Get_RAWCAN_ADR_DIR_info_t& d, int length) {
    // Must stay on the same layout as decodeDirectionSource, or the enable byte at 14 is lost on
    // the round trip.
    return encodeWith(directionSourceAnswerLayout<FieldWriter, const Get_RAWCAN_ADR_DIR_info_t>,
                      0xBC, d, length);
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
    // Shares its layout with encodeSpeed, so what that writes into a 0x25 frame is read back from
    // the same bytes.
    return decodeWith<speed_data_t>(speedFeedLayout<FieldReader, speed_data_t>, p);
}

}  // namespace mivo::adr
