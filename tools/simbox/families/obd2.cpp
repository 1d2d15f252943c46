// OBD-II on the simulated box: the vehicle's engine controller answers service 1 requests.
//
// A data command 0x01 is an OBD-II request when its data bytes are a single frame 02 01 <pid>
// and its identifier addresses the engine controller: 0x7DF (functional) or 0x7E0 with an
// 11-bit identifier, 0x18DB33F1 or 0x18DA10F1 with a 29-bit one. The controller answers from
// 0x7E8 or 0x18DAF110. On a port in OBD-II mode the box forwards the answer split up as 0x82;
// on a port in raw CAN mode it arrives as the controller's raw frame (0x81, 03 41 <pid> ...);
// in other modes, and for PIDs the controller does not support, nothing comes back, nor to a
// request sent on a silent port or one not at its bus's bit rate.
#include <cmath>
#include <optional>

#include "CanBus.h"
#include "Families.h"
#include "core/messages/can/CanFrames.h"
#include "core/messages/obd2/Obd2Frames.h"
#include "ecus/Ecus.h"

namespace mivo::sim {

using KorvelMivoSDK::OBD2_message_t;

namespace {

struct Pid {
    uint8_t pid;
    uint32_t (*value)(const VehicleState&);
};

uint32_t round32(double v) {
    return static_cast<uint32_t>(std::lround(std::fmax(0.0, v)));
}

// Encoded as SAE J1979 defines them; the bitmaps (0x00, 0x20, 0x40) are filled in below.
constexpr Pid kPids[] = {
    {0x00, nullptr},
    {0x04, [](const VehicleState& v) { return round32(v.loadPercent * 255 / 100); }},
    {0x05, [](const VehicleState& v) { return round32(v.coolantC + 40); }},
    {0x0A, [](const VehicleState& v) { return round32(v.fuelPressureKpa / 3); }},
    {0x0C, [](const VehicleState& v) { return round32(v.engineRpm * 4); }},
    {0x0D, [](const VehicleState& v) { return round32(v.speedKmh); }},
    {0x0E, [](const VehicleState& v) { return round32((v.timingDeg + 64) * 2); }},
    {0x0F, [](const VehicleState& v) { return round32(v.intakeC + 40); }},
    {0x10, [](const VehicleState& v) { return round32(v.mafGs * 100); }},
    {0x11, [](const VehicleState& v) { return round32(v.throttlePercent * 255 / 100); }},
    {0x1F, [](const VehicleState& v) { return round32(v.runSeconds); }},
    {0x20, nullptr},
    {0x2F, [](const VehicleState& v) { return round32(v.fuelLevelPercent * 255 / 100); }},
    {0x40, nullptr},
    {0x42, [](const VehicleState& v) { return round32(v.moduleVolts * 1000); }},
};

bool isBitmap(uint8_t pid) {
    return pid % 0x20 == 0;
}

// The supported-PID bitmap after `base`: PID base+1 in the top bit, base+0x20 in the lowest.
uint32_t supportedAfter(uint8_t base) {
    uint32_t bits = 0;
    for (const Pid& p : kPids) {
        if (p.pid > base && p.pid <= base + 0x20) bits |= 1u << (0x20 - (p.pid - base));
    }
    return bits;
}

// The controller's answer to service 1, `pid`: value bytes first; nothing when unsupported.
std::optional<OBD2_message_t> answerFor(uint8_t pid, const VehicleState& v) {
    for (const Pid& p : kPids) {
        if (p.pid != pid) continue;
        OBD2_message_t m;
        m.service = 1;
        m.pid = pid;
        m.dlc = isBitmap(pid) ? 4 : static_cast<uint8_t>(obd2::Service1_2_PidLen[pid]);
        const uint32_t value = isBitmap(pid) ? supportedAfter(pid) : p.value(v);
        for (uint8_t i = 0; i < m.dlc; ++i)
            m.data[i] = static_cast<uint8_t>(value >> (8 * (m.dlc - 1 - i)));
        return m;
    }
    return std::nullopt;
}

bool addressesEngine(const obd2::Request& r) {
    if (r.mode == 1) return r.id == 0x18DB33F1 || r.id == 0x18DA10F1;
    return r.mode == 0 && (r.id == 0x7DF || r.id == 0x7E0);
}

}  // namespace

void installObd2Family(SimBox& box) {
    if (box.options().wired) return;  // no vehicle on a wired bus
    const std::shared_ptr<CanBus> bus = canBusOf(box);

    box.onCommand(0x01, [bus](SimBox& b, const Command& cmd) {
        ecusHear(b, can::decodeRawCan(cmd.payload()));  // the controllers of ecus/ hear it too
        const std::optional<obd2::Request> req = obd2::decodeRequest(cmd.payload());
        if (!req || req->port > 1 || req->service != 1 || !addressesEngine(*req)) return;
        if (!bus->transmits(b, req->port)) return;  // the request never reached the bus
        std::optional<OBD2_message_t> answer = answerFor(req->pid, bus->vehicle());
        if (!answer) return;
        answer->port = req->port;
        answer->mode = req->mode;
        answer->id = req->mode == 1 ? 0x18DAF110 : 0x7E8;

        if (bus->carries(b, req->port, KorvelMivoSDK::ACT_MOD_OBDII)) {
            b.send(obd2::encodeAnswer(*answer, kShortFrame));
        } else if (bus->carries(b, req->port, KorvelMivoSDK::ACT_MOD_RAW_CAN)) {
            // The controller's single frame as it is on the bus: length, 0x41, PID, value.
            KorvelMivoSDK::can_message_t raw;
            raw.port = answer->port;
            raw.id = answer->id;
            raw.mode = answer->mode;
            raw.dlc = 8;
            raw.data[0] = static_cast<uint8_t>(answer->dlc + 2);
            raw.data[1] = 0x41;
            raw.data[2] = answer->pid;
            for (uint8_t i = 0; i < answer->dlc && i + 3 < 8; ++i)
                raw.data[i + 3u] = answer->data[i];
            forwardRawFrame(b, *bus, raw);
        }
    });
}

}  // namespace mivo::sim
