// The dead-reckoning speed feed on the wire: where the box finds speed and direction on the CAN
// bus, the request frames it sends for them, a speed written by the host, and the box's reports.
// Every field is copied unchanged; units and valid values are the box's business.
#pragma once

#include <cstdint>

#include "core/protocol/Frame.h"
#include "core/records/records.h"

namespace mivo::adr {

// Command 0x25: 00, speed, direction.
Frame encodeSpeed(const KorvelMivoSDK::speed_data_t& s, int length);
// Command 0x26: port, id, mode, len, sByte, coefficient, ml, rec_timeout, enable_request,
// request_time in bytes 3 .. 17.
Frame encodeSpeedSource(const KorvelMivoSDK::Set_RAWCAN_ADR_info_t& s, int length);
// Command 0x2B: port, id, mode, Wbit, Reverse, rec_timeout, enable_request, request_time,
// OnOff in bytes 3 .. 15.
Frame encodeDirectionSource(const KorvelMivoSDK::Set_RAWCAN_ADR_DIR_info_t& d, int length);
// Commands 0x28 / 0x2D: the CAN frame the box sends to ask for speed / direction, in the
// layout of the raw CAN data command.
Frame encodeSpeedRequestFrame(const KorvelMivoSDK::can_message_t& m, int length);
Frame encodeDirectionRequestFrame(const KorvelMivoSDK::can_message_t& m, int length);
// Read requests without fields: 0x27 speed source, 0x29 speed request frame, 0x2C direction
// source, 0x2E direction request frame, 0x30 speed and direction in use.
Frame encodeSpeedSourceRead(int length);
Frame encodeSpeedRequestFrameRead(int length);
Frame encodeDirectionSourceRead(int length);
Frame encodeDirectionRequestFrameRead(int length);
Frame encodeSpeedRead(int length);

// Answers mirror their command: each field sits at the same frame byte, and the source answers
// add `enable` after the last field. The request frame answers 0xBA / 0xBD are raw CAN
// messages (mivo::can::decodeMessage).
// Answer 0xB7: port, mode, state.
KorvelMivoSDK::ADR_status_t decodeStatus(const Payload& p);
// Answer 0xB9.
KorvelMivoSDK::Get_RAWCAN_ADR_info_t decodeSpeedSource(const Payload& p);
// Answer 0xBB: speed, direction.
KorvelMivoSDK::speed_data_t decodeSpeed(const Payload& p);
// Answer 0xBC.
KorvelMivoSDK::Get_RAWCAN_ADR_DIR_info_t decodeDirectionSource(const Payload& p);

// The box's side, for the simulated box; each answer is the inverse of its decoder.
Frame encodeStatusAnswer(const KorvelMivoSDK::ADR_status_t& s, int length);
Frame encodeSpeedSourceAnswer(const KorvelMivoSDK::Get_RAWCAN_ADR_info_t& s, int length);
Frame encodeSpeedAnswer(const KorvelMivoSDK::speed_data_t& s, int length);
Frame encodeDirectionSourceAnswer(const KorvelMivoSDK::Get_RAWCAN_ADR_DIR_info_t& d, int length);
// Answers 0xBA / 0xBD: the request frame in the layout of the raw CAN answer.
Frame encodeSpeedRequestFrameAnswer(const KorvelMivoSDK::can_message_t& m, int length);
Frame encodeDirectionRequestFrameAnswer(const KorvelMivoSDK::can_message_t& m, int length);
// Command 0x25 as the box reads it: speed and direction from frame bytes 4 and 5, one byte
// later than in the answer. The other set commands share their answer's layout, so the
// answer decoders read them (the source commands carry no enable: it reads 0).
KorvelMivoSDK::speed_data_t decodeSpeedFeed(const Payload& p);

}  // namespace mivo::adr
