/*
 * Translates between J1939 bytes and structures for diagnostic messages (lamps and trouble codes),
 * PGN requests, negative acknowledgements and 64-bit NAMEs, and puts their codes into words. The
 * functions keep no state and send nothing: the packet builders go through makePacket and leave
 * sending to the caller. Multi-byte numbers travel lowest byte first, except in the older trouble
 * code layouts. The word lookups return pointers to constant text, and some return null for a
 * value they do not know.
 */
#include "MivoDiag/J1939Diag.h"

#include <algorithm>

namespace mivo::diag {

namespace {

// Status and flash bytes share one layout of four 2-bit fields, so one shift serves both: a status
// of 0x40 at shift 6 gives 1, "on".
Lamp lampAt(uint8_t status, uint8_t flash, int shift) {
    return {static_cast<uint8_t>((status >> shift) & 3),
            static_cast<uint8_t>((flash >> shift) & 3)};
}

uint8_t lampBits(const Lamp& l, int shift, bool flash) {
    return static_cast<uint8_t>(((flash ? l.flash : l.status) & 3) << shift);
}

}  // namespace

// Reads 4 bytes at `b`. The top bit of the last byte tells only that an older SPN layout is used,
// not which one, so the caller names it in `older`; with the bit clear, `older` has no effect.
Dtc decodeDtc(const uint8_t* b, SpnMethod older) {
    Dtc d;
    d.fmi = b[2] & 0x1F;
    d.oldMethod = (b[3] & 0x80) != 0;
    d.occurrences = b[3] & 0x7F;
    const uint32_t low3 = b[2] >> 5;
    // The SPN's 3 highest bits sit above the FMI: 6E 00 23 05 is SPN 0x1006E (65646), FMI 3, seen
    // 5 times.
    if (!d.oldMethod || older == SpnMethod::Version3) {
        d.spn = b[0] | static_cast<uint32_t>(b[1]) << 8 | low3 << 16;
    } else if (older == SpnMethod::Version1) {
        // Here the 3 bits beside the FMI are the SPN's lowest: 00 0D C3 gives 13 * 8 + 6 = 110
        // with FMI 3. The layout below differs only in the order of the first two bytes, 0D 00 C3
        // for the same code.
        d.spn = (static_cast<uint32_t>(b[0]) << 8 | b[1]) << 3 | low3;
    } else {
        d.spn = (static_cast<uint32_t>(b[1]) << 8 | b[0]) << 3 | low3;
    }
    return d;
}

// Writes the current layout with the top bit of the last byte clear, whatever layout the code was
// read in, so decodeDtc gets the SPN back under any `older`. SPN bits above the 19th are cut off.
void encodeDtc(const Dtc& d, uint8_t* b) {
    b[0] = static_cast<uint8_t>(d.spn);
    b[1] = static_cast<uint8_t>(d.spn >> 8);
    b[2] = static_cast<uint8_t>(((d.spn >> 16) & 7) << 5 | (d.fmi & 0x1F));
    b[3] = d.occurrences & 0x7F;
}

// Takes the whole message, joined already if it came in several packets. Less than the two lamp
// bytes gives nothing, while a message with lamps and no codes gives an empty list.
std::optional<DmMessage> decodeDm(const uint8_t* data, std::size_t length, SpnMethod older) {
    if (!data || length < 2) return std::nullopt;
    DmMessage m;
    m.lamps.mil = lampAt(data[0], data[1], 6);
    m.lamps.redStop = lampAt(data[0], data[1], 4);
    m.lamps.amberWarning = lampAt(data[0], data[1], 2);
    m.lamps.protect = lampAt(data[0], data[1], 0);
    // Bytes that do not fill a group of 4 are left out: in an 8-byte message with one code, the
    // two fill bytes at 6 and 7 are not looked at.
    for (std::size_t at = 2; at + 4 <= length; at += 4) {
        const uint8_t* b = data + at;
        if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF) continue;  // padding
        const Dtc d = decodeDtc(b, older);
        // An entry of zeros is how a sender says it has no codes; encodeDm writes the same.
        if (d.spn == 0 && d.fmi == 0) continue;
        m.dtcs.push_back(d);
    }
    return m;
}

std::vector<uint8_t> encodeDm(const DmMessage& dm) {
    // Without codes there is still room for one entry, left at zero to mean "none".
    std::vector<uint8_t> out(2 + 4 * (dm.dtcs.empty() ? 1 : dm.dtcs.size()), 0);
    const Lamps& l = dm.lamps;
    // Byte 0 takes the lamps' status (f = 0) and byte 1 their flash fields (f = 1).
    for (int f = 0; f < 2; ++f) {
        out[f] = lampBits(l.mil, 6, f) | lampBits(l.redStop, 4, f) |
                 lampBits(l.amberWarning, 2, f) | lampBits(l.protect, 0, f);
    }
    for (std::size_t i = 0; i < dm.dtcs.size(); ++i)
        encodeDtc(dm.dtcs[i], out.data() + 2 + 4 * i);
    // One code makes 6 bytes and gets two of fill, completing a single CAN frame. Two codes make
    // 10 bytes, which need the transport protocol.
    while (out.size() < 8)
        out.push_back(0xFF);
    return out;
}

// The mask keeps the index inside the table for any byte.
const char* lampWord(uint8_t status) {
    static const char* const words[] = {"off", "on", "error", "not available"};
    return words[status & 3];
}

const char* fmiWords(uint8_t fmi) {
    static const char* const words[] = {
        "above normal range, most severe",
        "below normal range, most severe",
        "data erratic, intermittent or incorrect",
        "voltage above normal or shorted high",
        "voltage below normal or shorted low",
        "current below normal or open circuit",
        "current above normal or grounded circuit",
        "mechanical system not responding",
        "abnormal frequency, pulse width or period",
        "abnormal update rate",
        "abnormal rate of change",
        "root cause not known",
        "bad intelligent device or component",
        "out of calibration",
        "special instructions",
        "above normal range, least severe",
        "above normal range, moderately severe",
        "below normal range, least severe",
        "below normal range, moderately severe",
        "received network data in error",
        "data drifted high",
        "data drifted low",
    };
    // The table covers 0 to 21; of the values after it only 31 has a meaning, and 22 to 30 are
    // reserved.
    if (fmi < sizeof words / sizeof words[0]) return words[fmi];
    return fmi == 31 ? "condition exists" : "reserved";
}

// The PGN goes lowest byte first: asking for DM1 (0xFECA) sends CA FE 00. The packet has a dlc of
// 3, unlike the 8-byte ones built below.
J1939Packet requestPacket(uint32_t pgn, uint8_t sa, uint8_t da) {
    const uint8_t d[] = {static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8),
                         static_cast<uint8_t>((pgn >> 16) & 0x03)};
    return makePacket(6, kPgnRequest, sa, da, d, 3);
}

// Reverses requestPacket. Bits above the PGN's 18 are masked off, so a sender that fills them does
// not spoil the comparison with known PGNs.
std::optional<uint32_t> requestedPgn(const J1939Packet& p) {
    if (p.pgn != kPgnRequest || p.dlc < 3) return std::nullopt;
    return p.data[0] | static_cast<uint32_t>(p.data[1]) << 8 |
           static_cast<uint32_t>(p.data[2] & 0x03) << 16;
}

// The fields follow one another from the lowest bit up. Bit 48, between function and vehicle
// system, is reserved and not kept, so a NAME with that bit set does not come back the same from
// encodeName.
J1939Name decodeName(uint64_t v) {
    J1939Name n;
    n.identity = static_cast<uint32_t>(v & 0x1FFFFF);
    n.manufacturer = static_cast<uint16_t>((v >> 21) & 0x7FF);
    n.ecuInstance = static_cast<uint8_t>((v >> 32) & 0x7);
    n.functionInstance = static_cast<uint8_t>((v >> 35) & 0x1F);
    n.function = static_cast<uint8_t>(v >> 40);
    n.vehicleSystem = static_cast<uint8_t>((v >> 49) & 0x7F);
    n.vehicleSystemInstance = static_cast<uint8_t>((v >> 56) & 0x0F);
    n.industryGroup = static_cast<uint8_t>((v >> 60) & 0x7);
    n.arbitraryAddress = (v >> 63) != 0;
    return n;
}

// Each field is masked to its width, so an oversized value loses its top bits instead of running
// into its neighbour. Widening to 64 bits comes before the shift, as a shift by 32 or more on a
// 32-bit value is undefined.
uint64_t encodeName(const J1939Name& n) {
    return static_cast<uint64_t>(n.identity & 0x1FFFFF) |
           static_cast<uint64_t>(n.manufacturer & 0x7FF) << 21 |
           static_cast<uint64_t>(n.ecuInstance & 0x7) << 32 |
           static_cast<uint64_t>(n.functionInstance & 0x1F) << 35 |
           static_cast<uint64_t>(n.function) << 40 |
           static_cast<uint64_t>(n.vehicleSystem & 0x7F) << 49 |
           static_cast<uint64_t>(n.vehicleSystemInstance & 0x0F) << 56 |
           static_cast<uint64_t>(n.industryGroup & 0x7) << 60 |
           static_cast<uint64_t>(n.arbitraryAddress ? 1 : 0) << 63;
}

// `b` must hold 8 bytes, lowest first. The loop starts at the last one, so that b[7] ends in the
// top bits; addressClaimPacket writes the same order.
uint64_t nameOfBytes(const uint8_t* b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

J1939Packet addressClaimPacket(uint8_t sa, uint64_t name) {
    uint8_t d[8];
    for (int i = 0; i < 8; ++i)
        d[i] = static_cast<uint8_t>(name >> (8 * i));
    return makePacket(6, kPgnAddressClaim, sa, kGlobal, d, 8);
}

// The leading 1 is the control byte for a negative acknowledgement. The packet goes to everyone,
// so `to` inside the data is what tells the requester that the answer is meant for it.
J1939Packet nackPacket(uint32_t pgn, uint8_t sa, uint8_t to) {
    const uint8_t d[] = {1,
                         0xFF,
                         0xFF,
                         0xFF,
                         to,
                         static_cast<uint8_t>(pgn),
                         static_cast<uint8_t>(pgn >> 8),
                         static_cast<uint8_t>((pgn >> 16) & 0x03)};
    return makePacket(6, kPgnAcknowledgement, sa, kGlobal, d, 8);
}

const char* industryWords(uint8_t group) {
    static const char* const words[] = {"global",       "on-highway", "agricultural and forestry",
                                        "construction", "marine",     "industrial process",
                                        "reserved",     "reserved"};
    return words[group & 7];
}

// Null for a function without words here, so the caller must test the result before printing it.
const char* functionWords(uint8_t function) {
    switch (function) {
        case 0:
            return "engine";
        case 1:
            return "auxiliary power unit";
        case 3:
            return "transmission";
        case 9:
            return "brakes - system controller";
        default:
            return nullptr;
    }
}

namespace {

// Ascending by PGN, looked up by halving.
constexpr PgnName kPgnNames[] = {
    {0x00000, "TSC1", "Torque/Speed Control 1"},
    {0x00100, "TC1", "Transmission Control 1"},
    {0x00400, "XBR", "External Brake Request"},
    {0x0D800, "DM15", "Memory Access Response"},
    {0x0D900, "DM14", "Memory Access Request"},
    {0x0E800, "ACKM", "Acknowledgement"},
    {0x0EA00, "RQST", "Request"},
    {0x0EB00, "TP.DT", "Transport Protocol - Data Transfer"},
    {0x0EC00, "TP.CM", "Transport Protocol - Connection Management"},
    {0x0EE00, "AC", "Address Claimed"},
    {0x0EF00, "PropA", "Proprietary A"},
    {0x0F000, "ERC1", "Electronic Retarder Controller 1"},
    {0x0F001, "EBC1", "Electronic Brake Controller 1"},
    {0x0F002, "ETC1", "Electronic Transmission Controller 1"},
    {0x0F003, "EEC2", "Electronic Engine Controller 2"},
    {0x0F004, "EEC1", "Electronic Engine Controller 1"},
    {0x0F005, "ETC2", "Electronic Transmission Controller 2"},
    {0x0F006, "EAC1", "Electronic Axle Controller 1"},
    {0x0FE6B, "DI", "Driver's Identification"},
    {0x0FE6C, "TCO1", "Tachograph"},
    {0x0FEBF, "EBC2", "Wheel Speed Information"},
    {0x0FEC0, "SERV", "Service Information"},
    {0x0FEC1, "VDHR", "High Resolution Vehicle Distance"},
    {0x0FECA, "DM1", "Active Diagnostic Trouble Codes"},
    {0x0FECB, "DM2", "Previously Active Diagnostic Trouble Codes"},
    {0x0FECC, "DM3", "Diagnostic Data Clear/Reset of Previously Active DTCs"},
    {0x0FECD, "DM4", "Freeze Frame Parameters"},
    {0x0FECE, "DM5", "Diagnostic Readiness 1"},
    {0x0FECF, "DM6", "Pending DTCs"},
    {0x0FED3, "DM11", "Diagnostic Data Clear/Reset for Active DTCs"},
    {0x0FED4, "DM12", "Emissions-Related Active DTCs"},
    {0x0FED8, "CA", "Commanded Address"},
    {0x0FEDA, "SOFT", "Software Identification"},
    {0x0FEDF, "EEC3", "Electronic Engine Controller 3"},
    {0x0FEE0, "VD", "Vehicle Distance"},
    {0x0FEE3, "EC1", "Engine Configuration 1"},
    {0x0FEE4, "SHUTDN", "Shutdown"},
    {0x0FEE5, "HOURS", "Engine Hours, Revolutions"},
    {0x0FEE6, "TD", "Time/Date"},
    {0x0FEE7, "VH", "Vehicle Hours"},
    {0x0FEE8, "VDS", "Vehicle Direction/Speed"},
    {0x0FEE9, "LFC", "Fuel Consumption (Liquid)"},
    {0x0FEEA, "VW", "Vehicle Weight"},
    {0x0FEEB, "CI", "Component Identification"},
    {0x0FEEC, "VI", "Vehicle Identification"},
    {0x0FEED, "CCSS", "Cruise Control/Vehicle Speed Setup"},
    {0x0FEEE, "ET1", "Engine Temperature 1"},
    {0x0FEEF, "EFL/P1", "Engine Fluid Level/Pressure 1"},
    {0x0FEF0, "PTO", "Power Takeoff Information"},
    {0x0FEF1, "CCVS", "Cruise Control/Vehicle Speed"},
    {0x0FEF2, "LFE", "Fuel Economy (Liquid)"},
    {0x0FEF3, "VP", "Vehicle Position"},
    {0x0FEF4, "TIRE", "Tire Condition"},
    {0x0FEF5, "AMB", "Ambient Conditions"},
    {0x0FEF6, "IC1", "Inlet/Exhaust Conditions 1"},
    {0x0FEF7, "VEP1", "Vehicle Electrical Power 1"},
    {0x0FEF8, "TRF1", "Transmission Fluids 1"},
    {0x0FEF9, "AI", "Axle Information"},
    {0x0FEFA, "B", "Brakes"},
    {0x0FEFB, "RF", "Retarder Fluids"},
    {0x0FEFC, "DD", "Dash Display"},
    {0x0FEFD, "A1", "Alternate Fuel 1"},
    {0x0FEFE, "AWPP", "Auxiliary Water Pump Pressure"},
    {0x0FEFF, "WFI", "Water in Fuel Indicator"},
    {0x0FF00, "PropB", "Proprietary B"},  // 0xFF00 to 0xFFFF
    {0x1EF00, "PropA2", "Proprietary A2"},
};

}  // namespace

// The table is constant and lives as long as the program, so the caller must not free it. Its
// entries come in ascending PGN order.
const PgnName* pgnNames(std::size_t& count) {
    count = sizeof kPgnNames / sizeof kPgnNames[0];
    return kPgnNames;
}

// Null for an unlisted PGN. A PDU1 group may arrive with a destination in its low byte, which is
// cleared first: 0xEA21 is found as 0xEA00, "RQST".
const PgnName* pgnName(uint32_t pgn) {
    pgn &= 0x3FFFF;
    if (isPdu1(pgn)) pgn &= 0x3FF00;
    // The 256 groups from 0xFF00 to 0xFFFF share one entry, so 0xFF12 is looked up as 0xFF00.
    if ((pgn & 0x3FF00) == 0x0FF00) pgn = 0x0FF00;
    const PgnName* end = kPgnNames + sizeof kPgnNames / sizeof kPgnNames[0];
    const PgnName* it = std::lower_bound(kPgnNames, end, pgn,
                                         [](const PgnName& n, uint32_t p) { return n.pgn < p; });
    // lower_bound gives the first entry not below `pgn`, which need not be equal: 0xFEC9 lands on
    // 0xFECA, and only this comparison keeps it from being called "DM1".
    return it != end && it->pgn == pgn ? it : nullptr;
}

}  // namespace mivo::diag
