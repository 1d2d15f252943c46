// What the raw CAN, J1939 and OBD-II behaviour of the simulated box share: the settings and
// filter tables of the two CAN ports, and the small vehicle whose traffic they carry.
//
// How this box behaves where the host leaves it open:
// - The buses are quiet until the host chooses a bus mode for a port (command 0x11); then the
//   port carries what that mode forwards: raw CAN mode (0) the vehicle's frames as 0x81, J1939
//   mode (2) its J1939 messages as 0x83 / 0x89, OBD-II mode (1) only answers to requests. A
//   port configured CAN_OFF carries nothing, nor does one configured to another bit rate than
//   its bus runs at (Options::busSpeeds; wired, the other port's rate): that one reports bus
//   errors (0xB8) every 100 ms.
// - Both ports start at 500 kbit/s.
// - Frames the host sends with 0x01 go onto the bus and are not echoed back (a CAN controller
//   does not receive its own frames); OBD-II requests among them are answered by the vehicle's
//   engine controller (see obd2.cpp). A silent port (listen only) sends nothing onto the bus.
// - Wired (Options::wired), the two ports share one bus without a vehicle: a frame sent on
//   one port is received on the other when that one is in raw CAN mode.
// - Command 0x05 with byte 5 = 0x01 clears the port's whole filter table: its CAN banks and its
//   J1939 list (the priority group in byte 4 is not used). With byte 5 = 0x00 it clears the
//   CAN bank named in byte 4.
// - Command 0x07 is a J1939 filter read when its index (bytes 5-6) is not 0, a CAN filter read
//   when byte 4 (the bank) is not 0, and when both are 0 a J1939 read of index 0 if the port is
//   in J1939 mode, else a read of CAN bank 0.
#pragma once

#include "core/records/records.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "SimBox.h"

namespace mivo::sim {

// The vehicle at one moment. Every value follows a smooth curve in time, so two readings a
// few hundred milliseconds apart differ.
struct VehicleState {
    double engineRpm = 0;         // idles near 750, revs up to about 2600
    double speedKmh = 0;          // 0 .. about 95
    double coolantC = 0;          // warms from 20 towards 90
    double intakeC = 0;           // 25 .. 35
    double loadPercent = 0;       // 15 .. 80
    double throttlePercent = 0;   // follows the load
    double mafGs = 0;             // grows with speed and load
    double fuelPressureKpa = 0;   // about 300 .. 400
    double timingDeg = 0;         // 5 .. 25 before top dead centre
    double fuelLevelPercent = 0;  // slowly falls from 80
    double moduleVolts = 0;       // 13.8 .. 14.4 with the alternator running
    double runSeconds = 0;        // since the engine started
};
VehicleState vehicleAt(double seconds);

struct CanPort {
    KorvelMivoSDK::can_config_t config;                           // port number filled in by CanBus
    std::map<uint8_t, KorvelMivoSDK::can_filter_config_t> banks;  // the banks that are set
    std::vector<int> j1939Rows;  // J1939 filter list (table rows), in the order added
};

constexpr int kCanBanks = 28;              // banks 0 .. 27
constexpr std::size_t kJ1939Filters = 64;  // per port

class CanBus {
  public:
    explicit CanBus(const Options& options);

    // Guards `ports`: commands are handled on one thread, traffic is made on another.
    std::mutex mutex;
    std::array<CanPort, 2> ports;

    VehicleState vehicle() const;

    // Whether the port, under `mode`, forwards traffic now (a mode chosen, port not off, at
    // its bus's bit rate). Takes `mutex`.
    bool carries(SimBox& box, uint8_t port, uint8_t mode);
    // Whether a frame the host sends on the port reaches its bus: the port is at its bus's
    // bit rate and not silent. Takes `mutex`.
    bool transmits(SimBox& box, uint8_t port);
    // Whether the port is set to the rate its bus runs at (off is no rate). Call with `mutex`
    // held.
    bool atBusRate(const SimBox& box, uint8_t port) const;
    // Whether a frame with `id` passes the port's CAN banks: with no bank set everything does,
    // otherwise a frame whose identifier matches some bank under its mask (mask bit 1 = must
    // match; the mode byte is kept but not used). Call with `mutex` held.
    static bool passesBanks(const CanPort& port, uint32_t id);

  private:
    std::chrono::steady_clock::time_point start_;
};

// The one CanBus of `box`, made on first use; the families that share it all get this one.
std::shared_ptr<CanBus> canBusOf(SimBox& box);

// Data bytes of the engine controller's EEC1 (PGN 0xF004: engine speed in bytes 3-4 at
// 0.125 rpm per bit) and CCVS (PGN 0xFEF1: vehicle speed in bytes 1-2 at 1/256 km/h per bit),
// little-endian as J1939 has them; raw CAN mode and J1939 mode forward the same bytes.
std::array<uint8_t, 8> eec1Data(const VehicleState& v);
std::array<uint8_t, 8> ccvsData(const VehicleState& v);

// Sends a raw CAN frame of the vehicle as an 0x81 when the port's banks let it pass. Call
// without holding the bus mutex.
void forwardRawFrame(SimBox& box, CanBus& bus, const KorvelMivoSDK::can_message_t& m);

// Whether the port's J1939 filter list lets `pgn` through (an empty list lets all through);
// call with the bus mutex held. Defined with the J1939 behaviour.
bool j1939Listed(const CanPort& port, uint32_t pgn);

// The J1939 side of command 0x07 (see above); defined with the J1939 behaviour.
void answerJ1939FilterRead(SimBox& box, CanBus& bus, uint8_t port, uint16_t index);

}  // namespace mivo::sim
