// Controllers behind the simulated box's CAN ports, on the diagnostics library's protocol
// layers:
// - an engine controller (0x7E0 / 0x7E8, 29-bit address 0x10) and a transmission controller
//   (0x7E1 / 0x7E9, 0x18) answering OBD-II requests over ISO-TP on ports in raw CAN mode:
//   09 00, 09 02 (the VIN), 09 0A (their names), 03 / 07 / 0A (trouble codes; the
//   transmission has none), 04 (clear: stored and pending codes go, permanent ones stay).
//   Every third request a controller answers is first answered "response pending" (0x78),
//   the answer following 300 ms later. Service 1 stays with the OBD-II family (obd2.cpp).
// - J1939 nodes on ports in J1939 mode: the engine (0x00), the transmission (0x03) and the
//   brakes (0x0B). Each sends its DM1 once a second, by BAM when more than one code is
//   active; each answers requests (0xEA00) for its address claim (0xEE00), DM1, DM2 and the
//   vehicle identification (0xFEEC), the multi-packet ones by BAM when asked globally and
//   by RTS/CTS to the asker when asked directly; other PGNs asked directly get a NACK.
// Without --wired the controllers are on; on a wired bus only when asked for (--ecus).
#pragma once

#include "core/records/records.h"

#include <cstdint>
#include <string>
#include <vector>

#include "MivoDiag/J1939Diag.h"
#include "SimBox.h"

namespace mivo::sim {

struct EcuOptions {
    enum class Presence { Auto, On, Off } presence = Presence::Auto;  // Auto: on unless wired
    std::string vin = "1M8GDM9AXKP042788";
    std::vector<uint16_t> dtcs = {0x0301, 0x0420};  // P0301, P0420: stored, pending, permanent
    std::vector<diag::Dtc> j1939Dtcs = {{110, 0, 3, false}, {100, 1, 2, false}};  // the engine's
    int pendingEvery = 3;  // every Nth answer after a 0x78; 0: never
};

// The options the controllers of boxes made from now on get (the simulator program sets
// them from its command line before it makes its box).
void setEcuDefaults(const EcuOptions& options);
// --ecus, --no-ecus, --vin V, --dtc P0301,..., --j1939-dtc SPN:FMI[:OC],..., --pending-every N
// at argv[i]: true when it was one of them (i then at its last word); `error` set for a bad
// value.
bool parseEcuOption(int argc, char** argv, int& i, EcuOptions& options, std::string& error);
// The lines of the simulator's usage about them.
const char* ecuUsage();

// Adds the controllers to `box` (called with the families).
void installEcus(SimBox& box);
// A frame the host put onto the bus of `m.port` (called by the families' 0x01 handlers).
void ecusHear(SimBox& box, const KorvelMivoSDK::can_message_t& m);

}  // namespace mivo::sim
