// The tool's DBC files: the --dbc option of the commands that show or send CAN traffic, the
// databases it loads (for both ports, or one with "0:FILE"), and the text and JSON forms of a
// decoded frame.
#pragma once

#include <KorvelMivoSDK/records.h>
#include <MivoDbc/Dbc.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "box/CliTypes.h"
#include "output/Json.h"

namespace mivo::cli {

// Adds --dbc FILE (repeatable; "0:FILE" or "1:FILE" for one port only) to `cmd`.
CLI::Option* addDbcOption(CLI::App* cmd, std::vector<std::string>& files);

class DbcFiles {
  public:
    // Loads every file of `files`; BadCommandLine naming the file, line and what was expected
    // for a malformed one. References the files make to undefined messages are told on
    // standard error.
    explicit DbcFiles(const std::vector<std::string>& files);

    bool empty() const { return files_.empty(); }
    // The frame decoded by the first file (for `port`, or for both ports) with a message for
    // it; false, with out.message null, when none has.
    bool decode(uint8_t port, uint32_t id, bool extended, const uint8_t* data, std::size_t size,
                dbc::Decoded& out) const;
    bool decode(const KorvelMivoSDK::can_message_t& m, dbc::Decoded& out) const;
    // A single-frame J1939 message (its first 8 bytes).
    bool decode(const KorvelMivoSDK::J1939_message_t& m, dbc::Decoded& out) const;
    // The message of that name in the files for `port`, with the file it is in; null when none.
    const dbc::Message* message(uint8_t port, const std::string& name,
                                const dbc::Database** db) const;
    const std::vector<std::pair<int, dbc::Database>>& files() const { return files_; }

    // "message" (null without one), "signals" {name: physical value}, "labels" {name: text}
    // and "units" {name: unit, for the signals that have one}, appended to `out` as JSON
    // members (each after a comma), for a frame these files decoded.
    void appendJson(std::string& out, const dbc::Decoded& d) const;

  private:
    std::vector<std::pair<int, dbc::Database>> files_;  // port (-1: both), database
    // Each signal's name and unit as JSON strings, made once.
    struct Quoted {
        std::string name, unit;
    };
    std::unordered_map<const dbc::Signal*, Quoted> quoted_;
};

// The shortest text that reads back as `value`: 1234.5, 300, 1e+20.
std::string numberText(double value);
// "EEC1 EngineSpeed=1234.5 rpm Gear=3 (Drive)"; empty when the frame has no message.
std::string signalsText(const dbc::Decoded& d);
// The members of DbcFiles::appendJson added to a record.
JsonLine& addSignals(JsonLine& record, const dbc::Decoded& d);

// The frame `words` describe, MESSAGE then SIG=VALUE ... (a value or a label of the signal's
// value table), for sending on `port`; BadCommandLine with the reason for anything that
// cannot be sent.
KorvelMivoSDK::can_message_t dbcFrame(const DbcFiles& files, const std::vector<std::string>& words,
                                      uint8_t port);

}  // namespace mivo::cli
