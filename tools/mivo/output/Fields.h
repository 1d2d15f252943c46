// The fields of the records the tool shows, shared by the commands' --json output and the web
// console's stream: what a J1939 message, an OBD-II answer, a sensor sample, a J1708 message or
// the box's settings look like as JSON, and the names and units the tool knows.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "box/Obd2Pids.h"
#include "output/Json.h"

namespace mivo::cli {

// ---- J1939 --------------------------------------------------------------------------------

// The engine speed and vehicle speed the tool spells out; others stay bytes.
struct J1939Meaning {
    const char* name = nullptr;  // none for other PGNs
    double value = 0;
    const char* unit = "";
};
J1939Meaning j1939Meaning(const KorvelMivoSDK::J1939_message_t& m);
// "interface","port","priority","pgn","sa","dlc","data" (at most 8 bytes).
JsonLine& addJ1939Message(JsonLine& line, const KorvelMivoSDK::J1939_message_t& m);
// "name","value","unit", null for a PGN without a meaning; then addPgnName's members.
JsonLine& addJ1939Meaning(JsonLine& line, const KorvelMivoSDK::J1939_message_t& m);
// "pgn_name" ("EEC1") and "pgn_title" ("Electronic Engine Controller 1") of a PGN (without its
// destination) the tool has a name for, else null.
JsonLine& addPgnName(JsonLine& line, uint32_t pgn);

// ---- OBD-II -------------------------------------------------------------------------------

// What an answer holds: its data bytes, and its value in the unit of its entry in obd2Pids()
// or a supported-PID bitmap.
struct Obd2Reading {
    int shown = 0;                 // data bytes that count
    const Obd2Pid* pid = nullptr;  // set when the value is known (another service, an unknown
                                   // PID or too few bytes leave it null)
    double value = 0;
    bool bitmap = false;
    std::vector<unsigned> supported;  // the PIDs a bitmap lists
};
Obd2Reading obd2Reading(const KorvelMivoSDK::OBD2_message_t& m);
// "interface","port","id","service","pid","dlc","data","value","name","unit","conversion"
// ("tool": decoded from the data bytes),"supported"; null for what the answer does not have.
JsonLine& addObd2Answer(JsonLine& line, const KorvelMivoSDK::OBD2_message_t& m);

// ---- Motion sensors -----------------------------------------------------------------------

// "acc" for 0x8A, "gyro" for 0x91, null otherwise.
const char* sensorKind(uint8_t code);
// The 16 bytes after the code, as the box sent them.
std::array<uint8_t, 16> sensorBytes(const KorvelMivoSDK::sensor_ctrl_format_t& s);
// "sensor","code","data".
JsonLine& addSensorSample(JsonLine& line, const KorvelMivoSDK::sensor_ctrl_format_t& s);
// A sample's axes: signed 16-bit values, high byte first, in ctrl1 .. ctrl6, and a sample
// counter in ctrl7. They are scaled as the simulated box sends them: the accelerometer in mg,
// the gyroscope in 0.01 degree/s (given here in degree/s).
struct SensorAxes {
    double x = 0, y = 0, z = 0;
    const char* unit = "";  // "mg" or "°/s"
    int decimals = 0;       // worth showing in text
    unsigned sample = 0;
};
// None for a code that is neither 0x8A nor 0x91.
std::optional<SensorAxes> sensorAxes(const KorvelMivoSDK::sensor_ctrl_format_t& s);
// "x","y","z","unit","sample"; null for a sample of an unknown kind.
JsonLine& addSensorAxes(JsonLine& line, const KorvelMivoSDK::sensor_ctrl_format_t& s);

// ---- J1708 and dead reckoning -------------------------------------------------------------

// "mid","priority","dlc","data".
JsonLine& addJ1708Message(JsonLine& line, const KorvelMivoSDK::J1708_message_t& m);
// "port","mode","state".
JsonLine& addAdrState(JsonLine& line, const KorvelMivoSDK::ADR_status_t& r);

// ---- CAN errors ---------------------------------------------------------------------------

// "interface","port","status","mailbox": a CAN error report.
JsonLine& addCanError(JsonLine& line, const KorvelMivoSDK::can_error_t& e);

// ---- Settings -----------------------------------------------------------------------------

const char* modeName(uint8_t mode);
// The SKU's bytes as text, '.' for what does not print.
std::string skuText(const KorvelMivoSDK::SKU_t& sku);

}  // namespace mivo::cli
