#include "output/Fields.h"

#include <MivoDiag/J1939Diag.h>
#include <MivoDiag/SdkBus.h>

#include <algorithm>
#include <cstdio>

#include "log/CanLog.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

J1939Meaning j1939Meaning(const J1939_message_t& m) {
    if (m.pgn == 0xF004 && m.dlc >= 5) {
        return {"engine speed", (m.data[4] << 8 | m.data[3]) * 0.125, "rpm"};
    }
    if (m.pgn == 0xFEF1 && m.dlc >= 3) {
        return {"vehicle speed", (m.data[2] << 8 | m.data[1]) / 256.0, "km/h"};
    }
    return {};
}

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
    if (!meaning.name) {
        line.addNull("name").addNull("value").addNull("unit");
    } else {
        line.add("name", meaning.name).add("value", meaning.value).add("unit", meaning.unit);
    }
    return addPgnName(line, diag::packetOf(m).pgn);
}

JsonLine& addPgnName(JsonLine& line, uint32_t pgn) {
    if (const diag::PgnName* n = diag::pgnName(pgn))
        return line.add("pgn_name", n->acronym).add("pgn_title", n->title);
    return line.addNull("pgn_name").addNull("pgn_title");
}

Obd2Reading obd2Reading(const OBD2_message_t& m) {
    Obd2Reading r;
    const bool standard = m.service == 1 || m.service == 2;
    // The library's length table gives the supported-PID bitmaps no bytes; they have four.
    r.bitmap = standard && isObd2Bitmap(m.pid);
    r.shown = std::min(r.bitmap ? 4 : static_cast<int>(m.dlc), 8);
    if (r.bitmap) {
        for (unsigned bit = 0; bit < 32; ++bit) {
            if (m.data[bit / 8] & (0x80 >> (bit % 8))) r.supported.push_back(m.pid + bit + 1);
        }
        return r;
    }
    if (!standard) return r;
    // realdata is the library's figure: a conversion for a few PIDs, the raw number for the
    // rest. The data bytes give every PID the table knows its J1979 value.
    if (const auto value = decodeObd2(m.pid, m.data.data(), static_cast<std::size_t>(r.shown))) {
        r.pid = findObd2Pid(m.pid);
        r.value = *value;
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
    if (r.pid) {
        line.add("value", r.value)
            .add("name", r.pid->name)
            .add("unit", r.pid->unit)
            .add("conversion", "tool");
    } else {
        line.addNull("value").addNull("name").addNull("unit").addNull("conversion");
    }
    return r.bitmap ? line.add("supported", r.supported) : line.addNull("supported");
}

const char* sensorKind(uint8_t code) {
    return code == 0x8A ? "acc" : code == 0x91 ? "gyro" : nullptr;
}

std::array<uint8_t, 16> sensorBytes(const sensor_ctrl_format_t& s) {
    std::array<uint8_t, 16> bytes{s.dlc_cfg, s.ctrl1, s.ctrl2, s.ctrl3,
                                  s.ctrl4,   s.ctrl5, s.ctrl6, s.ctrl7};
    std::copy(s.reserve.begin(), s.reserve.end(), bytes.begin() + 8);
    return bytes;
}

JsonLine& addSensorSample(JsonLine& line, const sensor_ctrl_format_t& s) {
    const char* kind = sensorKind(s.cmd);
    if (kind) {
        line.add("sensor", kind);
    } else {
        line.addNull("sensor");
    }
    const std::array<uint8_t, 16> bytes = sensorBytes(s);
    return line.add("code", s.cmd).addHex("data", bytes.data(), bytes.size());
}

namespace {

// Signed 16-bit value, high byte first.
double axis(uint8_t high, uint8_t low) {
    return static_cast<int16_t>(static_cast<uint16_t>(high << 8 | low));
}

}  // namespace

std::optional<SensorAxes> sensorAxes(const sensor_ctrl_format_t& s) {
    const char* kind = sensorKind(s.cmd);
    if (!kind) return std::nullopt;
    SensorAxes a;
    a.x = axis(s.ctrl1, s.ctrl2);
    a.y = axis(s.ctrl3, s.ctrl4);
    a.z = axis(s.ctrl5, s.ctrl6);
    a.sample = s.ctrl7;
    if (s.cmd == 0x91) {
        a.x /= 100;
        a.y /= 100;
        a.z /= 100;
        a.unit = "\u00B0/s";
        a.decimals = 2;
    } else {
        a.unit = "mg";
    }
    return a;
}

JsonLine& addSensorAxes(JsonLine& line, const sensor_ctrl_format_t& s) {
    const auto a = sensorAxes(s);
    if (!a) return line.addNull("x").addNull("y").addNull("z").addNull("unit").addNull("sample");
    return line.add("x", a->x)
        .add("y", a->y)
        .add("z", a->z)
        .add("unit", a->unit)
        .add("sample", a->sample);
}

JsonLine& addJ1708Message(JsonLine& line, const J1708_message_t& m) {
    return line.add("mid", m.mid)
        .add("priority", m.p)
        .add("dlc", m.dlc)
        .addHex("data", m.data.data(), std::min<std::size_t>(m.dlc, m.data.size()));
}

JsonLine& addAdrState(JsonLine& line, const ADR_status_t& r) {
    return line.add("port", r.port).add("mode", r.mode).add("state", r.state);
}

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

JsonLine& addCanError(JsonLine& line, const can_error_t& e) {
    return line.add("interface", interfaceName(e.port))
        .add("port", e.port)
        .add("status", e.err_status)
        .add("mailbox", e.mailbox_buffer);
}
}  // namespace mivo::cli
