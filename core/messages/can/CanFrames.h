// Raw CAN on the wire: data frames, port settings, acceptance filters and error reports.
#pragma once

#include <cstdint>

#include "core/protocol/Frame.h"
#include "core/records/records.h"

namespace mivo::can {

// Payload bytes 1-16 of a CAN frame: port, identifier (big-endian), mode, rtr, dlc as given and
// all eight data bytes. Shared by the data command and the dead-reckoning request frames.
void putMessage(Frame& f, const KorvelMivoSDK::can_message_t& m);

// Whether the wire can carry `m` as it is: mode and rtr 0 or 1, an identifier that fits the
// mode's 11 or 29 bits, a dlc that fits its four bits.
bool carriable(const KorvelMivoSDK::can_message_t& m);
// Whether `speed` is a member of CAN_SPEED_E.
bool definedSpeed(int32_t speed);

// Command 0x01; an invalid frame (sent by nobody) for a message the wire cannot carry.
Frame encodeRawCan(const KorvelMivoSDK::can_message_t& m, int length);
// Command 0x02: port, the low byte of the speed and of the silent mode; an invalid frame for a
// speed or silent mode outside their enumerations.
Frame encodeConfig(const KorvelMivoSDK::can_config_t& cfg, int length);
// Commands 0x03 / 0x04 / 0x05 chosen by type: 0 and 1 set a filter, 3 resets them all and every
// other type resets one bank (type 2's frame); type 2 and above send neither id nor mask, and
// type 3 puts 0x01 in payload byte 3.
Frame encodeFilterConfig(const KorvelMivoSDK::can_filter_config_t& f, int length);
// Command 0x05: removes one bank, or with `all` every filter of the port (CAN banks and
// J1939 filters); bank then carries what the caller puts there.
struct FilterRemoval {
    uint8_t port = 0;
    uint8_t bank = 0;
    bool all = false;
};
Frame encodeFilterRemoval(const FilterRemoval& r, int length);
// Command 0x07: port and bank.
Frame encodeFilterRead(uint8_t port, uint8_t bank, int length);

// Answer 0x81 (and the dead-reckoning request frames 0xBA, 0xBD): dlc above 8 is kept as 8.
KorvelMivoSDK::can_message_t decodeMessage(const Payload& p);
// Answer 0xA2; type stays 0.
KorvelMivoSDK::can_filter_config_t decodeFilter(const Payload& p);
// Answer 0xB8; the mailbox keeps the low byte of its 32-bit value.
KorvelMivoSDK::can_error_t decodeError(const Payload& p);

// ---- The box's side: commands read back and answers built (used by the simulated box) ------

// Command 0x01 read back: its fields sit where answer 0x81 has them.
inline KorvelMivoSDK::can_message_t decodeRawCan(const Payload& p) {
    return decodeMessage(p);
}
// Command 0x02 read back; speed and silent mode are the bytes as sent.
KorvelMivoSDK::can_config_t decodeConfig(const Payload& p);
// Commands 0x03 / 0x04 read back (type 0 / 1): the fields sit where answer 0xA2 has them.
KorvelMivoSDK::can_filter_config_t decodeFilterConfig(const Payload& p);
// Command 0x05 read back.
FilterRemoval decodeFilterRemoval(const Payload& p);
// Answer 0x81: the same field layout as the data command.
Frame encodeMessageAnswer(const KorvelMivoSDK::can_message_t& m, int length);
// Answer 0xA2: port, bank, mode, identifier and mask.
Frame encodeFilterAnswer(const KorvelMivoSDK::can_filter_config_t& f, int length);
// Answer 0xB8: port, error status and the whole 32-bit mailbox value.
Frame encodeErrorAnswer(uint8_t port, uint32_t status, uint32_t mailbox, int length);

}  // namespace mivo::can
