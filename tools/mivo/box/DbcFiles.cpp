#include "box/DbcFiles.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "log/CanLog.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

CLI::Option* addDbcOption(CLI::App* cmd, std::vector<std::string>& files) {
    return cmd
        ->add_option("--dbc", files,
                     "decode with this DBC file (repeatable; 0:FILE or 1:FILE for one "
                     "CAN port only)")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

DbcFiles::DbcFiles(const std::vector<std::string>& given) {
    for (const std::string& arg : given) {
        int port = -1;
        std::string path = arg;
        if (arg.size() > 2 && (arg[0] == '0' || arg[0] == '1') && arg[1] == ':') {
            port = arg[0] - '0';
            path = arg.substr(2);
        }
        try {
            files_.emplace_back(port, dbc::Database::load(path));
        } catch (const std::exception& e) {
            throw BadCommandLine(e.what());
        }
        for (const std::string& warning : files_.back().second.warnings)
            note(warning + " (left out)");
    }
    for (const auto& file : files_) {
        for (const dbc::Message& m : file.second.messages) {
            for (const dbc::Signal& s : m.signals)
                quoted_[&s] = {jsonString(s.name), jsonString(s.unit)};
        }
    }
}

bool DbcFiles::decode(uint8_t port, uint32_t id, bool extended, const uint8_t* data,
                      std::size_t size, dbc::Decoded& out) const {
    for (const auto& [forPort, db] : files_) {
        if (forPort >= 0 && forPort != port) continue;
        if (db.decode(id, extended, data, size, out)) return true;
    }
    out.message = nullptr;
    out.values.clear();
    return false;
}

bool DbcFiles::decode(const can_message_t& m, dbc::Decoded& out) const {
    if (m.rtr) {
        out.message = nullptr;
        out.values.clear();
        return false;
    }
    return decode(m.port, m.mode ? m.id & 0x1FFFFFFF : m.id & 0x7FF, m.mode != 0, m.data.data(),
                  m.dlc > 8 ? 8 : m.dlc, out);
}

bool DbcFiles::decode(const J1939_message_t& m, dbc::Decoded& out) const {
    return decode(m.port, m.id & 0x1FFFFFFF, true, m.data.data(), m.dlc > 8 ? 8 : m.dlc, out);
}

const dbc::Message* DbcFiles::message(uint8_t port, const std::string& name,
                                      const dbc::Database** db) const {
    for (const auto& [forPort, file] : files_) {
        if (forPort >= 0 && forPort != port) continue;
        if (const dbc::Message* m = file.find(name)) {
            *db = &file;
            return m;
        }
    }
    return nullptr;
}

namespace {

void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace

std::string numberText(double value) {
    std::string out;
    appendNumber(out, value);
    return out;
}

std::string signalsText(const dbc::Decoded& d) {
    std::string out;
    if (!d.message) return out;
    out.reserve(d.message->name.size() + 32 * d.values.size());
    out += d.message->name;
    for (const dbc::SignalValue& v : d.values) {
        out += ' ';
        out += v.signal->name;
        out += '=';
        appendNumber(out, v.value);
        if (!v.signal->unit.empty()) {
            out += ' ';
            out += v.signal->unit;
        }
        if (v.label) {
            out += " (";
            out += *v.label;
            out += ')';
        }
    }
    return out;
}

void DbcFiles::appendJson(std::string& out, const dbc::Decoded& d) const {
    out += ",\"message\":";
    out += d.message ? jsonString(d.message->name) : std::string("null");
    out += ",\"signals\":{";
    const char* comma = "";
    for (const dbc::SignalValue& v : d.values) {
        out += comma;
        comma = ",";
        out += quoted_.at(v.signal).name;
        out += ':';
        appendNumber(out, v.value);
    }
    out += "},\"labels\":{";
    comma = "";
    for (const dbc::SignalValue& v : d.values) {
        if (!v.label) continue;
        out += comma;
        comma = ",";
        out += quoted_.at(v.signal).name;
        out += ':';
        out += jsonString(*v.label);
    }
    out += "},\"units\":{";
    comma = "";
    for (const dbc::SignalValue& v : d.values) {
        if (v.signal->unit.empty()) continue;
        const Quoted& q = quoted_.at(v.signal);
        out += comma;
        comma = ",";
        out += q.name;
        out += ':';
        out += q.unit;
    }
    out += '}';
}

JsonLine& addSignals(JsonLine& record, const dbc::Decoded& d) {
    if (d.message) {
        record.add("message", d.message->name);
    } else {
        record.addNull("message");
    }
    JsonLine signals, labels, units;
    for (const dbc::SignalValue& v : d.values) {
        signals.add(v.signal->name, v.value);
        if (v.label) labels.add(v.signal->name, *v.label);
        if (!v.signal->unit.empty()) units.add(v.signal->name, v.signal->unit);
    }
    return record.add("signals", std::move(signals))
        .add("labels", std::move(labels))
        .add("units", std::move(units));
}

can_message_t dbcFrame(const DbcFiles& files, const std::vector<std::string>& words, uint8_t port) {
    if (words.empty()) throw BadCommandLine("no message: give MESSAGE SIG=VALUE ...");
    const dbc::Database* db = nullptr;
    const dbc::Message* m = files.message(port, words[0], &db);
    if (!m) {
        throw BadCommandLine("no message " + words[0] + " in the DBC files for " +
                             interfaceName(port));
    }
    if (m->size > 8) {
        throw BadCommandLine(m->name + " is a" + (m->j1939 ? " multi-packet J1939" : " CAN FD") +
                             " message of " + std::to_string(m->size) +
                             " bytes; the box sends frames of up to 8");
    }
    std::vector<dbc::Setting> settings;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) {
            throw BadCommandLine("expected SIGNAL=VALUE, found '" + word + "'");
        }
        dbc::Setting s;
        s.signal = word.substr(0, eq);
        const std::string value = word.substr(eq + 1);
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (!value.empty() && end && *end == 0) {
            s.physical = number;
        } else {
            s.label = value;
        }
        settings.push_back(s);
    }
    std::vector<uint8_t> bytes;
    try {
        bytes = db->encode(*m, settings);
    } catch (const dbc::EncodeError& e) {
        throw BadCommandLine(std::string(e.what()) + "; nothing sent");
    }
    can_message_t frame;
    frame.port = port;
    frame.id = m->id;
    frame.mode = m->extended ? 1 : 0;
    frame.dlc = static_cast<uint8_t>(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        frame.data[i] = bytes[i];
    return frame;
}

}  // namespace mivo::cli
