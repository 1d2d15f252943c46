// Raw CAN on the simulated box: port settings, CAN filter banks, the shared filter commands
// 0x05 and 0x07, and the vehicle's raw traffic. The rules for what the host leaves open are
// in CanBus.h.
#include <cmath>

#include "CanBus.h"
#include "Families.h"
#include "core/messages/can/CanFrames.h"
#include "core/messages/j1939/J1939Frames.h"
#include "ecus/Ecus.h"

namespace mivo::sim {

using KorvelMivoSDK::can_filter_config_t;
using KorvelMivoSDK::can_message_t;

namespace {

constexpr double kPi = 3.14159265358979323846;

// 0 .. 1 and back over `period` seconds, starting at 0.
double swell(double t, double period) {
    // Half a cosine wave lifted to stay within 0 and 1: with a period of 40, t = 10 gives 0.5, t =
    // 20 gives 1 and t = 40 is back at 0.
    return 0.5 - 0.5 * std::cos(2 * kPi * t / period);
}

uint16_t clamp16(double v) {
    // The limits are applied before the cast, because a larger value would wrap: 70000 becomes
    // 65535 here, not 4464.
    return static_cast<uint16_t>(std::lround(std::fmax(0.0, std::fmin(v, 65535.0))));
}

// Receive errors at 128 (error passive), last error code 1 (stuff error), warning and passive
// flags.
constexpr uint32_t kWrongRateStatus = 0x80000013;

// Refusals a box of this kind would give: status 1 for a field it cannot take.
uint8_t statusFor(SimBox& box, bool acceptable) {
    const uint8_t status = box.ackStatus();
    // A status the box already refuses with is kept; the field check only turns an accepting 0
    // into 1.
    return status == 0 && !acceptable ? 1 : status;
}

can_message_t frame(uint8_t port, uint32_t id, bool ext, uint8_t dlc,
                    const std::array<uint8_t, 8>& data) {
    can_message_t m;
    m.port = port;
    m.id = id;
    m.mode = ext ? 1 : 0;
    m.dlc = dlc;
    m.data = data;
    return m;
}

// One round of the vehicle's raw traffic on each port that carries it.
void rawTraffic(SimBox& box, CanBus& bus, uint32_t round) {
    // Read once per round, so the frames on both ports describe the same moment.
    const VehicleState v = bus.vehicle();
    if (bus.carries(box, 0, KorvelMivoSDK::ACT_MOD_RAW_CAN)) {
        // Hundredths of a km/h, sent high byte first below: 95 km/h is 9500 = 0x251C, sent as
        // 0x25, 0x1C.
        const uint16_t speed = clamp16(v.speedKmh * 100);
        forwardRawFrame(box, bus, frame(0, 0x0CF00400, true, 8, eec1Data(v)));
        forwardRawFrame(box, bus, frame(0, 0x18FEF100, true, 8, ccvsData(v)));
        forwardRawFrame(box, bus,
                        frame(0, 0x123, false, 4,
                              {static_cast<uint8_t>(round >> 24), static_cast<uint8_t>(round >> 16),
                               static_cast<uint8_t>(round >> 8), static_cast<uint8_t>(round)}));
        forwardRawFrame(box, bus,
                        frame(0, 0x2A0, false, 2,
                              {static_cast<uint8_t>(speed >> 8), static_cast<uint8_t>(speed)}));
    }
    if (bus.carries(box, 1, KorvelMivoSDK::ACT_MOD_RAW_CAN)) {
        // Offset of 40 degrees: a cold 20 °C is sent as 60.
        const auto coolant = static_cast<uint8_t>(std::lround(v.coolantC + 40));
        forwardRawFrame(
            box, bus,
            frame(1, 0x18FEEE00, true, 8, {coolant, 0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
        forwardRawFrame(box, bus,
                        frame(1, 0x3E9, false, 3,
                              {static_cast<uint8_t>(std::lround(v.moduleVolts * 10)),
                               static_cast<uint8_t>(std::lround(v.fuelLevelPercent)),
                               static_cast<uint8_t>(round)}));
        forwardRawFrame(box, bus, frame(1, 0x7FF, false, 0, {}));  // a keep-alive without data
    }
}

}  // namespace

VehicleState vehicleAt(double t) {
    VehicleState v;
    const double drive = swell(t, 40);  // one trip of 40 s: pull away, cruise, slow down
    v.engineRpm = 750 + 1850 * drive + 40 * std::sin(2 * kPi * t / 1.7);
    // Road speed follows the engine by two seconds; fmax holds it at 0 until then instead of
    // running the curve backwards.
    v.speedKmh = 95 * swell(std::fmax(0.0, t - 2), 40);
    // Warms from 20 °C towards 90 °C, which it approaches but does not pass; after 120 s it is at
    // about 64 °C.
    v.coolantC = 90 - 70 * std::exp(-t / 120);
    v.intakeC = 30 + 5 * std::sin(2 * kPi * t / 60);
    v.loadPercent = 15 + 65 * drive;
    v.throttlePercent = 0.9 * v.loadPercent;
    // Grows with both engine speed and load: 2600 rpm at 80 % load gives 2 + 2.6 * 8 = 22.8.
    v.mafGs = 2 + v.engineRpm / 1000 * v.loadPercent / 10;
    v.fuelPressureKpa = 350 + 50 * std::sin(2 * kPi * t / 25);
    v.timingDeg = 15 + 10 * std::sin(2 * kPi * t / 30);
    // Loses one percent every ten minutes and stays at 5 once 12.5 hours have passed.
    v.fuelLevelPercent = std::fmax(5.0, 80 - t / 600);
    v.moduleVolts = 14.1 + 0.3 * std::sin(2 * kPi * t / 17);
    v.runSeconds = 120 + t;  // the engine was started before the box came up
    return v;
}

std::array<uint8_t, 8> eec1Data(const VehicleState& v) {
    // Steps of 0.125 rpm, low byte first: 750 rpm is 6000 = 0x1770, sent as 0x70, 0x17.
    const uint16_t rpm = clamp16(v.engineRpm / 0.125);
    const auto torque = static_cast<uint8_t>(125 + std::lround(v.loadPercent));  // -125 % offset
    return {0xF0, torque, torque, static_cast<uint8_t>(rpm), static_cast<uint8_t>(rpm >> 8),
            0x00, 0xFF,   0xFF};
}

std::array<uint8_t, 8> ccvsData(const VehicleState& v) {
    // Steps of 1/256 km/h, low byte first: 50.5 km/h is 12928 = 0x3280, sent as 0x80, 0x32. This
    // differs from the scale and byte order of raw frame 0x2A0.
    const uint16_t speed = clamp16(v.speedKmh * 256);
    return {
        0xFF, static_cast<uint8_t>(speed), static_cast<uint8_t>(speed >> 8), 0x00, 0x00, 0x00, 0xFF,
        0xFF};
}

// Both ports start at a rate that fits their bus, so traffic can flow before the host sends any
// port settings. Wired ports both get 500K, since they must agree with each other.
CanBus::CanBus(const Options& options) : start_(std::chrono::steady_clock::now()) {
    for (uint8_t p = 0; p < 2; ++p) {
        ports[p].config.port = p;
        const int bus = options.busSpeeds[p];
        ports[p].config.speed = static_cast<KorvelMivoSDK::CAN_SPEED_E>(
            bus == Options::kAnyRate || options.wired ? KorvelMivoSDK::CAN_SPEED_500K : bus);
    }
}

// Reads the port settings without locking, so the caller must hold the bus mutex.
bool CanBus::atBusRate(const SimBox& box, uint8_t port) const {
    const int32_t speed = ports[port & 1].config.speed;
    // Tested first, because two wired ports that are both off would otherwise count as having
    // equal rates.
    if (speed == KorvelMivoSDK::CAN_OFF) return false;
    if (box.options().wired) return speed == ports[(port & 1) ^ 1].config.speed;
    const int bus = box.options().busSpeeds[port & 1];
    return bus == Options::kAnyRate || speed == bus;
}

VehicleState CanBus::vehicle() const {
    return vehicleAt(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

// Takes the bus mutex itself, so it must not be called with that mutex held; std::mutex cannot be
// locked twice by one thread.
bool CanBus::carries(SimBox& box, uint8_t port, uint8_t mode) {
    if (!box.modeChosen(port) || box.mode(port) != mode) return false;
    std::lock_guard<std::mutex> lock(mutex);
    return atBusRate(box, port);
}

// The port's mode plays no part here: only the rate and the silent setting decide. Locks the bus
// mutex like carries().
bool CanBus::transmits(SimBox& box, uint8_t port) {
    std::lock_guard<std::mutex> lock(mutex);
    const KorvelMivoSDK::can_config_t& c = ports[port & 1].config;
    return atBusRate(box, port) && c.canSilent != KorvelMivoSDK::CAN_SILENT_ON;
}

// The caller holds the bus mutex. One matching bank is enough, and only bits set in the mask
// count: id 0x120 with mask 0x7F0 passes 0x123 but not 0x2A0. A mask of 0 passes every id.
bool CanBus::passesBanks(const CanPort& port, uint32_t id) {
    if (port.banks.empty()) return true;
    for (const auto& entry : port.banks) {
        const can_filter_config_t& f = entry.second;
        if ((id & f.filterMask) == (f.filterId & f.filterMask)) return true;
    }
    return false;
}

// Gives the CAN and J1939 families of one box the same bus, whichever asks first. The registry
// holds weak pointers only, so the bus lives as long as a caller or a handler keeps the returned
// pointer.
std::shared_ptr<CanBus> canBusOf(SimBox& box) {
    static std::mutex registryMutex;
    static std::map<const SimBox*, std::weak_ptr<CanBus>> registry;
    std::lock_guard<std::mutex> lock(registryMutex);
    for (auto it = registry.begin(); it != registry.end();) {
        // Drops entries whose bus is gone, so the map does not grow with each box created.
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
    if (auto bus = registry[&box].lock()) return bus;
    auto bus = std::make_shared<CanBus>(box.options());
    registry[&box] = bus;
    return bus;
}

void forwardRawFrame(SimBox& box, CanBus& bus, const can_message_t& m) {
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        // The banks are checked under the lock, which is released before the frame is sent.
        if (!CanBus::passesBanks(bus.ports[m.port & 1], m.id)) return;
    }
    box.send(can::encodeMessageAnswer(m, kShortFrame));
}

void sendCanError(SimBox& box, uint8_t port, uint32_t status, uint32_t mailbox) {
    box.send(can::encodeErrorAnswer(port, status, mailbox, kShortFrame));
}

// Connects the host's commands to the bus state: the set commands store port settings and banks,
// which the periodic jobs and the forwarding path then read. Each handler captures the shared
// pointer and so keeps the bus alive after this function returns.
void installCanFamily(SimBox& box) {
    const std::shared_ptr<CanBus> bus = canBusOf(box);

    box.onCommand(0x02, [bus](SimBox& b, const Command& cmd) {
        const KorvelMivoSDK::can_config_t cfg = can::decodeConfig(cmd.payload());
        // The port test also guards the array index below, so the settings may only be stored when
        // the status is 0.
        const uint8_t status = statusFor(b, cfg.port < 2 && can::definedSpeed(cfg.speed) &&
                                                cfg.canSilent <= KorvelMivoSDK::CAN_SILENT_ON);
        if (status == 0) {
            std::lock_guard<std::mutex> lock(bus->mutex);
            bus->ports[cfg.port].config = cfg;
        }
        b.sendAck(status);
    });

    const auto setBank = [bus](SimBox& b, const Command& cmd) {
        const can_filter_config_t f = can::decodeFilterConfig(cmd.payload());
        const uint8_t status = statusFor(b, f.port < 2 && f.bank < kCanBanks);
        if (status == 0) {
            std::lock_guard<std::mutex> lock(bus->mutex);
            // Setting a bank again replaces its earlier filter.
            bus->ports[f.port].banks[f.bank] = f;
        }
        b.sendAck(status);
    };
    box.onCommand(0x03, setBank);
    box.onCommand(0x04, setBank);

    box.onCommand(0x05, [bus](SimBox& b, const Command& cmd) {
        const can::FilterRemoval r = can::decodeFilterRemoval(cmd.payload());
        const uint8_t status = statusFor(b, r.port < 2);
        if (status == 0) {
            std::lock_guard<std::mutex> lock(bus->mutex);
            CanPort& p = bus->ports[r.port];
            // Removing everything also empties the J1939 list. An empty list filters nothing, so
            // the port then forwards all ids and PGNs; erasing the last single bank opens the raw
            // side in the same way.
            if (r.all) {
                p.banks.clear();
                p.j1939Rows.clear();
            } else {
                // Erasing a bank that was not set changes nothing and is still acknowledged with
                // the same status.
                p.banks.erase(r.bank);
            }
        }
        b.sendAck(status);
    });

    box.onCommand(0x07, [bus](SimBox& b, const Command& cmd) {
        const j1939::FilterRead read = j1939::decodeFilterRead(cmd.payload());
        if (read.port > 1) return;
        // Both kinds of read share this code. A nonzero index means the J1939 list and a nonzero
        // bank with index 0 means a CAN bank; when both are 0, the port's mode decides.
        const bool j1939Read =
            read.index != 0 || (read.bank == 0 && b.modeChosen(read.port) &&
                                b.mode(read.port) == KorvelMivoSDK::ACT_MOD_J1939);
        if (j1939Read) {
            // Called before the lock below is taken, because it locks the bus mutex itself.
            answerJ1939FilterRead(b, *bus, read.port, read.index);
            return;
        }
        // A bank that is not set reads as all zeros.
        can_filter_config_t f;
        f.port = read.port;
        f.bank = read.bank;
        {
            std::lock_guard<std::mutex> lock(bus->mutex);
            const auto& banks = bus->ports[read.port].banks;
            const auto it = banks.find(read.bank);
            if (it != banks.end()) f = it->second;
        }
        b.send(can::encodeFilterAnswer(f, kShortFrame));
    });

    if (box.options().wired) {
        // The host's frames cross to the other port; the sender does not get its own back.
        box.onCommand(0x01, [bus](SimBox& b, const Command& cmd) {
            can_message_t m = can::decodeRawCan(cmd.payload());
            // Dropped without an answer. In wired mode transmits() also requires both ports to run
            // at the same rate.
            if (m.port > 1 || m.dlc > 8 || !bus->transmits(b, m.port)) return;
            // The ECUs get the frame with the sending port still in it, so this comes before the
            // port is swapped.
            ecusHear(b, m);
            m.port = static_cast<uint8_t>(1 - m.port);
            if (bus->carries(b, m.port, KorvelMivoSDK::ACT_MOD_RAW_CAN))
                forwardRawFrame(b, *bus, m);
        });
    }
    // A controller set to another rate than its bus runs at sees nothing but errors: receive
    // errors past the error-passive limit, the last one a stuff error.
    box.every(std::chrono::milliseconds(100), [bus](SimBox& b) {
        for (uint8_t port = 0; port < 2; ++port) {
            if (!b.modeChosen(port)) continue;
            bool wrongRate;
            {
                std::lock_guard<std::mutex> lock(bus->mutex);
                // An off port is ruled out explicitly, since atBusRate() returns false for it too
                // and it would report errors.
                wrongRate = bus->ports[port].config.speed != KorvelMivoSDK::CAN_OFF &&
                            !bus->atBusRate(b, port);
            }
            if (wrongRate) sendCanError(b, port, kWrongRateStatus);
        }
    });

    // A wired box carries no made-up vehicle traffic, and a period of 0 or less turns it off.
    if (box.options().canPeriodMs > 0 && !box.options().wired) {
        auto round = std::make_shared<uint32_t>(0);  // only the ticker thread touches it
        box.every(std::chrono::milliseconds(box.options().canPeriodMs),
                  [bus, round](SimBox& b) { rawTraffic(b, *bus, (*round)++); });
    }
}

}  // namespace mivo::sim
