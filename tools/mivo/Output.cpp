#include "Output.h"

#include <chrono>
#include <cstdio>

#include "CanLog.h"

namespace mivo::cli {

namespace {

void writeWhole(std::FILE* stream, const std::string& text) {
    // One locked write: a trace line from another thread cannot land inside it.
    flockfile(stream);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    funlockfile(stream);
}

}  // namespace

void printLine(const std::string& line) {
    writeWhole(stdout, line + '\n');
}

void printRecord(bool json, const JsonLine& record, const std::string& text) {
    printLine(json ? record.str() : text);
}

void note(const std::string& text) {
    writeWhole(stderr, "mivo: " + text + '\n');
}

int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

JsonLine& addCanFrame(JsonLine& line, const KorvelMivoSDK::can_message_t& m) {
    const std::size_t shown = m.dlc > 8 ? 8 : m.dlc;
    return line.add("interface", interfaceName(m.port))
        .add("port", m.port)
        .add("id", m.mode == 0 ? m.id & 0x7FF : m.id & 0x1FFFFFFF)
        .add("extended", m.mode != 0)
        .add("rtr", m.rtr != 0)
        .add("dlc", m.dlc)
        .addHex("data", m.data.data(), m.rtr ? 0 : shown);
}

}  // namespace mivo::cli
