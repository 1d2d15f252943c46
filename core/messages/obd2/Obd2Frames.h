// OBD-II on the wire: the request (a raw CAN command 0x01 carrying an ISO 15765-2 single frame
// of service and PID), the answer 0x82 and the conversion of eight PIDs into engineering
// values. Pure functions, shared by the class library and the native engine (which differs
// only in the conversion).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/protocol/Frame.h"
#include "core/records/records.h"

namespace mivo::obd2 {

// Number of value bytes of each PID 0x00 .. 0x5E for services 1 and 2. The "supported PIDs"
// entries 0x00, 0x20 and 0x40 are 0, not 4.
inline constexpr std::array<uint16_t, 95> Service1_2_PidLen{
    0, 4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1,  // 0x00 - 0x0F
    2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2,  // 0x10 - 0x1F
    0, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 1, 1, 1, 1,  // 0x20 - 0x2F
    1, 2, 2, 1, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2,  // 0x30 - 0x3F
    0, 4, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 4,  // 0x40 - 0x4F
    4, 1, 1, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,     // 0x50 - 0x5E
};
static_assert(Service1_2_PidLen.size() == 95);

// Which conversion an answer's value goes through.
enum class Conversion {
    Classic,  // the class library's: OBD2DataTransfer
    Integer,  // the native library's: OBD2DataTransferInteger
};

// Command 0x01: port, identifier 18 DB <Id low 16> when mode is 1 (else 00 00 <Id low 16>),
// mode unchanged, rtr 0, dlc 8, data 02 <service> <pid> 00 00 00 00 00. The upper 16 bits of
// Id and the record's id, dlc, data and realdata are not used.
Frame encodeRequest(uint32_t Id, const KorvelMivoSDK::OBD2_message_t& m, int length);

// Answer 0x82. dlc: for service <= 2 the table entry of the PID, otherwise the box's length
// byte (payload 8) capped at 8. realdata: the big-endian value of the first dlc data bytes
// through `conv` when 0 < pid < 0x5F, else 0.
//
// Answers the box's length table does not cover:
// - Service <= 2 with pid >= 0x5F (no table entry; the table is never read past its 95
//   entries): dlc is the box's length byte capped at 8, as for services above 2. The box
//   knows how many bytes it forwarded, so the application still learns which data bytes are
//   valid for PIDs beyond 0x5E (J1979 defines PIDs up to 0xFF); the cap keeps dlc within the
//   8-byte data array, so it is as safe as dlc 0. realdata stays 0 (no conversion there).
// - dlc above 4 (services above 2 only): the value is the big-endian number of the first dlc
//   bytes truncated to 32 bits, i.e. the last four of those bytes; earlier bytes are dropped.
KorvelMivoSDK::OBD2_message_t decodeAnswer(const Payload& p, Conversion conv = Conversion::Classic);

// The data length decodeAnswer gives for an answer of `service`, `pid` and the box's length
// byte `boxLength`.
uint8_t answerLength(uint8_t service, uint8_t pid, uint8_t boxLength);

// Big-endian value of the first `count` bytes of `data` (count capped at 8), truncated to its
// low 32 bits.
uint32_t valueOf(const std::array<uint8_t, 8>& data, uint8_t count);

// The class library's conversion. x = float(tdata):
//   0x04 x*0.39f (single)      0x0A x*3            0x0C x*0.25        0x0E double(x)*0.5-64
//   0x0F x-40                  0x10 double(x)/100  0x2F double(x)*100/255
//   0x42 double(x)/1000        any other PID: x.
// Double-precision cases are rounded to single at the end.
float OBD2DataTransfer(uint8_t pid, uint32_t tdata);

// The native library's conversion: whole-number divisions with the remainder
// dropped for 0x0C (tdata/4), 0x0E (tdata/2 - 64, may be negative) and 0x2F (tdata*100/255,
// computed in 64 bits so it cannot wrap); 0x04 is double(tdata)*0.39; every other PID as
// OBD2DataTransfer.
float OBD2DataTransferInteger(uint8_t pid, uint32_t tdata);

// Dispatches to one of the two conversions.
float convert(Conversion conv, uint8_t pid, uint32_t tdata);

// ---- The box's side: requests read back and answers built (used by the simulated box) ------

// A data command 0x01 read back as an OBD-II request: its data bytes are a single frame of
// two bytes (02 <service> <pid>). id is the whole identifier as sent (0x7DF, 0x18DB33F1).
struct Request {
    uint8_t port = 0;
    uint32_t id = 0;
    uint8_t mode = 0;
    uint8_t service = 0;
    uint8_t pid = 0;
};
// Nothing when the data bytes are not such a single frame.
std::optional<Request> decodeRequest(const Payload& p);
// Answer 0x82: port, the low 24 bits of m.id, service, pid, mode, m.dlc as the box's length
// byte, then the value bytes.
Frame encodeAnswer(const KorvelMivoSDK::OBD2_message_t& m, int length);

}  // namespace mivo::obd2
