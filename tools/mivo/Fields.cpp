#include "Fields.h"

#include <algorithm>

#include "CanLog.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

// The low byte comes first in both values. The length checks cover the highest index read, so a
// shorter message falls through to the empty meaning instead of showing stale bytes. Engine speed
// with data[3] = 0x68 and data[4] = 0x13 is 0x1368 = 4968, times 0.125 = 621 rpm; vehicle speed
// with data[1] = 0x00 and data[2] = 0x50 is 20480 / 256 = 80 km/h.
J1939Meaning j1939Meaning(const J1939_message_t& m) {
    if (m.pgn == 0xF004 && m.dlc >= 5) {
        return {"engine speed", (m.data[4] << 8 | m.data[3]) * 0.125, "rpm"};
    }
    if (m.pgn == 0xFEF1 && m.dlc >= 3) {
        return {"vehicle speed", (m.data[2] << 8 | m.data[1]) / 256.0, "km/h"};
    }
    return {};
}

// The "dlc" field keeps the message's own length even above 8; only the hex dump is capped.
JsonLine& addJ1939Message(JsonLine& line, const J1939_message_t& m) {
    return line.add("interface", interfaceName(m.port))
        .add("port", m.port)
        .add("priority", m.p)
        .add("pgn", m.pgn)
        .add("sa", m.sa)
        .add("dlc", m.dlc)
        .addHex("data", m.data.data(), m.dlc > 8 ? 8 : m.dlc);
}

JsonLine& addJ1939Meaning(JsonLine& line, const J1939_message_t& m) {
    const J1939Meaning meaning = j1939Meaning(m);
    // A null name is the one sign of "no meaning"; value and unit hold defaults then and must not
    // be printed.
    if (!meaning.name) return line.addNull("name").addNull("value").addNull("unit");
    return line.add("name", meaning.name).add("value", meaning.value).add("unit", meaning.unit);
}

const std::vector<Obd2Pid>& obd2Pids() {
    // With a unit: the PIDs whose realdata the library converts into an engineering value.
    static const std::vector<Obd2Pid> pids = {
        {0x00, "PIDs supported 01-20", nullptr},
        {0x04, "engine load", "%"},
        {0x05, "coolant temperature", nullptr},
        {0x0A, "fuel pressure", "kPa"},
        {0x0C, "engine speed", "rpm"},
        {0x0D, "vehicle speed", nullptr},
        {0x0E, "timing advance", "degrees"},
        {0x0F, "intake air temperature", "\u00B0C"},
        {0x10, "air flow rate", "g/s"},
        {0x11, "throttle position", nullptr},
        {0x1F, "run time since engine start", nullptr},
        {0x20, "PIDs supported 21-40", nullptr},
        {0x2F, "fuel level", "%"},
        {0x40, "PIDs supported 41-60", nullptr},
        {0x42, "control module voltage", "V"},
    };
    return pids;
}

const Obd2Pid* convertedPid(uint8_t pid) {
    for (const Obd2Pid& p : obd2Pids()) {
        if (p.pid == pid && p.unit) return &p;
    }
    return nullptr;
}

Obd2Reading obd2Reading(const OBD2_message_t& m) {
    Obd2Reading r;
    // The library's length table gives the supported-PID bitmaps no bytes; they have four.
    r.bitmap = m.service <= 2 && m.pid % 0x20 == 0 && m.pid <= 0xE0;
    r.shown = std::min(r.bitmap ? 4 : static_cast<int>(m.dlc), 8);
    r.converted = convertedPid(m.pid);
    r.raw = !r.converted && !r.bitmap && m.pid > 0 && m.pid < 0x5F && m.dlc > 0;
    if (r.bitmap) {
        for (unsigned bit = 0; bit < 32; ++bit) {
            if (m.data[bit / 8] & (0x80 >> (bit % 8))) r.supported.push_back(m.pid + bit + 1);
        }
    }
    return r;
}

JsonLine& addObd2Answer(JsonLine& line, const OBD2_message_t& m) {
    const Obd2Reading r = obd2Reading(m);
    line.add("interface", interfaceName(m.port))
        .add("port", m.port)
        .add("id", m.id)
        .add("service", m.service)
        .add("pid", m.pid)
        .add("dlc", r.shown)
        .addHex("data", m.data.data(), static_cast<std::size_t>(r.shown));
    if (r.converted) {
        line.add("value", static_cast<double>(m.realdata))
            .add("name", r.converted->name)
            .add("unit", r.converted->unit);
    } else if (r.raw) {
        line.add("value", static_cast<uint64_t>(m.realdata)).addNull("name").addNull("unit");
    } else {
        line.addNull("value").addNull("name").addNull("unit");
    }
    return r.bitmap ? line.add("supported", r.supported) : line.addNull("supported");
}

const char* sensorKind(uint8_t code) {
    return code == 0x8A ? "acc" : code == 0x91 ? "gyro" : nullptr;
}

std::array<uint8_t, 16> sensorBytes(const sensor_ctrl_format_t& s) {
    std::array<uint8_t, 16> bytes{s.dlc_cfg, s.ctrl1, s.ctrl2, s.ctrl3,
                                  s.ctrl4,   s.ctrl5, s.ctrl6, s.ctrl7};
    // The eight named bytes fill the first half, so reserve starts at offset 8 and may hold at
    // most eight bytes; std::copy does not check the room.
    std::copy(s.reserve.begin(), s.reserve.end(), bytes.begin() + 8);
    return bytes;
}

JsonLine& addSensorSample(JsonLine& line, const sensor_ctrl_format_t& s) {
    const char* kind = sensorKind(s.cmd);
    // The null case needs its own branch, since the const char* overload builds a string_view,
    // which must not be given null.
    if (kind) {
        line.add("sensor", kind);
    } else {
        line.addNull("sensor");
    }
    const std::array<uint8_t, 16> bytes = sensorBytes(s);
    return line.add("code", s.cmd).addHex("data", bytes.data(), bytes.size());
}

// The hex is limited to what the data array holds, while "dlc" reports the length as received.
JsonLine& addJ1708Message(JsonLine& line, const J1708_message_t& m) {
    return line.add("mid", m.mid)
        .add("priority", m.p)
        .add("dlc", m.dlc)
        .addHex("data", m.data.data(), std::min<std::size_t>(m.dlc, m.data.size()));
}

JsonLine& addAdrState(JsonLine& line, const ADR_status_t& r) {
    return line.add("port", r.port).add("mode", r.mode).add("state", r.state);
}

// One set of codes serves the CAN ports and J1708 alike. The result is always a string literal,
// never null, so it can go straight to JsonLine.
const char* modeName(uint8_t mode) {
    switch (mode) {
        case ACT_MOD_RAW_CAN:
            return "raw CAN";
        case ACT_MOD_OBDII:
            return "OBD-II";
        case ACT_MOD_J1939:
            return "J1939";
        case ACT_MOD_J1708:
            return "J1708 whole messages";
        case ACT_MOD_CAN2ADR_OBDII:
            return "CAN to dead reckoning (OBD-II)";
        case ACT_MOD_CAN2ADR_J1939:
            return "CAN to dead reckoning (J1939)";
        case ACT_MOD_INTERP_OBDII:
            return "interpreted OBD-II";
        case ACT_MOD_INTERP_J1939:
            return "interpreted J1939";
        case ACT_MOD_J1708_21_BYTES:
            return "J1708 split messages";
        case ACT_MOD_J1708_OFF:
            return "J1708 off";
        case ACT_MOD_CAN2ADR_HONDA_CIVIC:
            return "CAN to dead reckoning (Honda Civic)";
        case ACT_NONE:
            return "none";
        default:
            return "unknown";
    }
}

std::string skuText(const SKU_t& sku) {
    std::string text;
    for (uint8_t b : sku.sku)
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return text;
}

// Modes go out as number and name, so a code shown as "unknown" can still be identified. A null
// sku or fb gives null fields rather than missing keys.
JsonLine& addSettings(JsonLine& line, const setting_info_t& info, const SKU_t* sku,
                      const FB_status_t* fb) {
    line.add("uart_baud_code", info.uart_baudRate)
        .add("port0_speed_code", info.port0_baudRate)
        .add("port1_speed_code", info.port1_baudRate)
        .add("port0_mode", info.port0_mode)
        .add("port0_mode_name", modeName(info.port0_mode))
        .add("port1_mode", info.port1_mode)
        .add("port1_mode_name", modeName(info.port1_mode))
        .add("j1708_mode", info.J1708_mode)
        .add("j1708_mode_name", modeName(info.J1708_mode))
        .add("j1708_retries", info.J1708_retryTimes)
        .add("can_to_adr_period", info.CanToAdr_periodTime);
    if (sku) {
        line.add("sku", skuText(*sku));
    } else {
        line.addNull("sku");
    }
    if (fb) return line.add("fb_flag", fb->EnableFlag).add("fb_calibration", fb->Calibration);
    return line.addNull("fb_flag").addNull("fb_calibration");
}

}  // namespace mivo::cli
