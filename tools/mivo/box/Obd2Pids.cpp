/*
 * Holds a table of OBD-II PIDs with their names, units and scaling functions, and turns the raw
 * bytes of an answer into a physical value. Lookups go through findObd2Pid, a binary search over
 * the table, and decodeObd2 checks the answer's length before it calls the entry's function.
 * Entries for the "PIDs supported" bitmaps have a name but no function, so they can be found but
 * not decoded. The scaling functions check nothing themselves and rely on that length test.
 */
#include "box/Obd2Pids.h"

#include <algorithm>
#include <cstdio>

namespace mivo::cli {

namespace {

// The scalings, b[0] being the answer's byte A.
double a(const uint8_t* b) {
    return b[0];
}
// Big-endian pair, high byte first: 0x1A 0xF8 is 26 * 256 + 248 = 6904, which the engine speed
// entry divides by 4 to get 1726 rpm.
double ab(const uint8_t* b) {
    return b[0] * 256.0 + b[1];
}
double signedAb(const uint8_t* b) {
    // The pair is joined as 16 unsigned bits and then reinterpreted as two's complement, so 0xFF
    // 0x38 gives -200 and not 65336. Widening straight to double would lose the sign.
    return static_cast<int16_t>(static_cast<uint16_t>(b[0] << 8 | b[1]));
}
double percent(const uint8_t* b) {
    // The full byte range maps to 0 to 100, so 255 is exactly 100 and 128 is about 50.2.
    return b[0] * 100.0 / 255.0;
}
double celsius(const uint8_t* b) {
    // The offset lets an unsigned byte carry temperatures from -40 (byte 0) to 215 (byte 255).
    return b[0] - 40.0;
}
double trim(const uint8_t* b) {
    // Centred on 128, which means no correction: 0 gives -100 and 255 gives about 99.2, so the
    // range is not quite symmetric.
    return (b[0] - 128.0) * 100.0 / 128.0;
}
double oxygenVolts(const uint8_t* b) {
    // Steps of 5 mV: 90 gives 0.45 V, and 255 gives the largest value, 1.275 V.
    return b[0] / 200.0;
}
double lambda(const uint8_t* b) {
    // 0x8000 gives exactly 1.0, and the largest pair, 0xFFFF, stays just below 2.
    return ab(b) * 2.0 / 65536.0;
}
double catalystCelsius(const uint8_t* b) {
    // Tenths of a degree with the same -40 offset as celsius: 0x17 0x70 is 6000, which gives 560.
    return ab(b) / 10.0 - 40.0;
}
double torquePercent(const uint8_t* b) {
    // 125 stands for zero torque, so the range runs from -125 to 130 and negative values are
    // valid.
    return b[0] - 125.0;
}

constexpr const char* kCelsius = "\u00B0C";

}  // namespace

// Entries must stay in ascending PID order, because findObd2Pid searches by halves and could miss
// one that is out of place. The byte count of an entry must cover the highest byte its function
// reads, as decodeObd2 has no other bound. The table is built on the first call and lives until
// the program ends, so pointers to its entries stay valid.
const std::vector<Obd2Pid>& obd2Pids() {
    static const std::vector<Obd2Pid> pids = {
        {0x00, "PIDs supported 01-20", nullptr, 0, 0, nullptr},
        {0x01, "confirmed trouble codes", "", 1, 0,
         [](const uint8_t* b) { return static_cast<double>(b[0] & 0x7F); }},
        {0x04, "engine load", "%", 1, 1, percent},
        {0x05, "coolant temperature", kCelsius, 1, 0, celsius},
        {0x06, "short-term fuel trim bank 1", "%", 1, 1, trim},
        {0x07, "long-term fuel trim bank 1", "%", 1, 1, trim},
        {0x08, "short-term fuel trim bank 2", "%", 1, 1, trim},
        {0x09, "long-term fuel trim bank 2", "%", 1, 1, trim},
        {0x0A, "fuel pressure", "kPa", 1, 0, [](const uint8_t* b) { return b[0] * 3.0; }},
        {0x0B, "intake manifold pressure", "kPa", 1, 0, a},
        {0x0C, "engine speed", "rpm", 2, 1, [](const uint8_t* b) { return ab(b) / 4.0; }},
        {0x0D, "vehicle speed", "km/h", 1, 0, a},
        {0x0E, "timing advance", "\u00B0 before TDC", 1, 1,
         [](const uint8_t* b) { return b[0] / 2.0 - 64.0; }},
        {0x0F, "intake air temperature", kCelsius, 1, 0, celsius},
        {0x10, "air flow rate", "g/s", 2, 2, [](const uint8_t* b) { return ab(b) / 100.0; }},
        {0x11, "throttle position", "%", 1, 1, percent},
        {0x14, "oxygen sensor 1 voltage", "V", 1, 3, oxygenVolts},
        {0x15, "oxygen sensor 2 voltage", "V", 1, 3, oxygenVolts},
        {0x16, "oxygen sensor 3 voltage", "V", 1, 3, oxygenVolts},
        {0x17, "oxygen sensor 4 voltage", "V", 1, 3, oxygenVolts},
        {0x18, "oxygen sensor 5 voltage", "V", 1, 3, oxygenVolts},
        {0x19, "oxygen sensor 6 voltage", "V", 1, 3, oxygenVolts},
        {0x1A, "oxygen sensor 7 voltage", "V", 1, 3, oxygenVolts},
        {0x1B, "oxygen sensor 8 voltage", "V", 1, 3, oxygenVolts},
        {0x1C, "OBD standard (code)", "", 1, 0, a},
        {0x1F, "run time since engine start", "s", 2, 0, ab},
        {0x20, "PIDs supported 21-40", nullptr, 0, 0, nullptr},
        {0x21, "distance with the MIL on", "km", 2, 0, ab},
        {0x22, "fuel rail pressure (to manifold)", "kPa", 2, 3,
         [](const uint8_t* b) { return ab(b) * 0.079; }},
        {0x23, "fuel rail gauge pressure", "kPa", 2, 0,
         [](const uint8_t* b) { return ab(b) * 10.0; }},
        {0x24, "oxygen sensor 1 equivalence ratio", "", 2, 3, lambda},
        {0x25, "oxygen sensor 2 equivalence ratio", "", 2, 3, lambda},
        {0x26, "oxygen sensor 3 equivalence ratio", "", 2, 3, lambda},
        {0x27, "oxygen sensor 4 equivalence ratio", "", 2, 3, lambda},
        {0x28, "oxygen sensor 5 equivalence ratio", "", 2, 3, lambda},
        {0x29, "oxygen sensor 6 equivalence ratio", "", 2, 3, lambda},
        {0x2A, "oxygen sensor 7 equivalence ratio", "", 2, 3, lambda},
        {0x2B, "oxygen sensor 8 equivalence ratio", "", 2, 3, lambda},
        {0x2C, "commanded EGR", "%", 1, 1, percent},
        {0x2D, "EGR error", "%", 1, 1, trim},
        {0x2E, "commanded evaporative purge", "%", 1, 1, percent},
        {0x2F, "fuel level", "%", 1, 1, percent},
        {0x30, "warm-ups since codes cleared", "", 1, 0, a},
        {0x31, "distance since codes cleared", "km", 2, 0, ab},
        {0x32, "evaporative system vapour pressure", "Pa", 2, 2,
         [](const uint8_t* b) { return signedAb(b) / 4.0; }},
        {0x33, "barometric pressure", "kPa", 1, 0, a},
        {0x3C, "catalyst temperature bank 1 sensor 1", kCelsius, 2, 1, catalystCelsius},
        {0x3D, "catalyst temperature bank 2 sensor 1", kCelsius, 2, 1, catalystCelsius},
        {0x3E, "catalyst temperature bank 1 sensor 2", kCelsius, 2, 1, catalystCelsius},
        {0x3F, "catalyst temperature bank 2 sensor 2", kCelsius, 2, 1, catalystCelsius},
        {0x40, "PIDs supported 41-60", nullptr, 0, 0, nullptr},
        {0x42, "control module voltage", "V", 2, 3,
         [](const uint8_t* b) { return ab(b) / 1000.0; }},
        {0x43, "absolute load", "%", 2, 1, [](const uint8_t* b) { return ab(b) * 100.0 / 255.0; }},
        {0x44, "commanded equivalence ratio", "", 2, 3, lambda},
        {0x45, "relative throttle position", "%", 1, 1, percent},
        {0x46, "ambient air temperature", kCelsius, 1, 0, celsius},
        {0x47, "absolute throttle position B", "%", 1, 1, percent},
        {0x48, "absolute throttle position C", "%", 1, 1, percent},
        {0x49, "accelerator pedal position D", "%", 1, 1, percent},
        {0x4A, "accelerator pedal position E", "%", 1, 1, percent},
        {0x4B, "accelerator pedal position F", "%", 1, 1, percent},
        {0x4C, "commanded throttle actuator", "%", 1, 1, percent},
        {0x4D, "time run with the MIL on", "min", 2, 0, ab},
        {0x4E, "time since codes cleared", "min", 2, 0, ab},
        {0x50, "maximum air flow rate", "g/s", 1, 0, [](const uint8_t* b) { return b[0] * 10.0; }},
        {0x51, "fuel type (code)", "", 1, 0, a},
        {0x52, "ethanol fuel", "%", 1, 1, percent},
        {0x53, "absolute evaporative system vapour pressure", "kPa", 2, 3,
         [](const uint8_t* b) { return ab(b) / 200.0; }},
        {0x54, "evaporative system vapour pressure", "Pa", 2, 0, signedAb},
        {0x55, "short-term secondary oxygen sensor trim bank 1", "%", 1, 1, trim},
        {0x56, "long-term secondary oxygen sensor trim bank 1", "%", 1, 1, trim},
        {0x57, "short-term secondary oxygen sensor trim bank 2", "%", 1, 1, trim},
        {0x58, "long-term secondary oxygen sensor trim bank 2", "%", 1, 1, trim},
        {0x59, "fuel rail absolute pressure", "kPa", 2, 0,
         [](const uint8_t* b) { return ab(b) * 10.0; }},
        {0x5A, "relative accelerator pedal position", "%", 1, 1, percent},
        {0x5B, "hybrid battery pack remaining life", "%", 1, 1, percent},
        {0x5C, "engine oil temperature", kCelsius, 1, 0, celsius},
        {0x5D, "fuel injection timing", "\u00B0", 2, 2,
         [](const uint8_t* b) { return ab(b) / 128.0 - 210.0; }},
        {0x5E, "engine fuel rate", "L/h", 2, 2, [](const uint8_t* b) { return ab(b) / 20.0; }},
        {0x60, "PIDs supported 61-80", nullptr, 0, 0, nullptr},
        {0x61, "driver's demand engine torque", "%", 1, 0, torquePercent},
        {0x62, "actual engine torque", "%", 1, 0, torquePercent},
        {0x63, "engine reference torque", "N\u00B7m", 2, 0, ab},
        {0x80, "PIDs supported 81-A0", nullptr, 0, 0, nullptr},
        {0xA0, "PIDs supported A1-C0", nullptr, 0, 0, nullptr},
        {0xA6, "odometer", "km", 4, 1,
         [](const uint8_t* b) {
             // Four bytes, high byte first, in tenths of a kilometre: 00 01 E2 40 is 65536 + 57920
             // = 123456, so 12345.6 km. Working in double keeps a large first byte from
             // overflowing a signed int.
             return (static_cast<double>(b[0]) * 16777216.0 + b[1] * 65536.0 + ab(b + 2)) / 10.0;
         }},
        {0xC0, "PIDs supported C1-E0", nullptr, 0, 0, nullptr},
        {0xE0, "PIDs supported E1-FF", nullptr, 0, 0, nullptr},
    };
    return pids;
}

const Obd2Pid* findObd2Pid(uint8_t pid) {
    const std::vector<Obd2Pid>& pids = obd2Pids();
    const auto at = std::lower_bound(pids.begin(), pids.end(), pid,
                                     [](const Obd2Pid& p, uint8_t v) { return p.pid < v; });
    // lower_bound stops at the first PID not below the one sought, so a gap needs the second test:
    // 0x02 lands on 0x04 and gives null. The end test must come first, since 0xFF is past the last
    // entry and there is nothing to dereference.
    return at != pids.end() && at->pid == pid ? &*at : nullptr;
}

// Gives no value for a PID that is not in the table, for a bitmap PID and for an answer that is
// too short, such as one byte for 0x0C, which needs two. Longer answers are accepted and the bytes
// beyond the entry's count are ignored. `data` must start at the answer's byte A, not at the
// service or PID byte before it.
std::optional<double> decodeObd2(uint8_t pid, const uint8_t* data, std::size_t count) {
    const Obd2Pid* p = findObd2Pid(pid);
    if (!p || !p->decode || count < p->bytes) return std::nullopt;
    return p->decode(data);
}

// Lists the PIDs that decodeObd2 can turn into a number, in table order as two-digit upper-case
// hex, so the text begins "01 04 05". The bitmap entries are left out because they have no
// function.
std::string obd2PidCodes() {
    std::string list;
    for (const Obd2Pid& p : obd2Pids()) {
        if (!p.decode) continue;
        char code[4];
        std::snprintf(code, sizeof code, "%02X", p.pid);
        list += (list.empty() ? "" : " ") + std::string(code);
    }
    return list;
}

// True for 0x00, 0x20, 0x40 and so on up to 0xE0, the same PIDs that stand in the table without a
// function. decodeObd2 answers alike for these and for unknown PIDs, so this test is what tells
// them apart.
bool isObd2Bitmap(uint8_t pid) {
    return pid % 0x20 == 0;
}

}  // namespace mivo::cli
