// The tool's Vector ASC log reader: any text, line by line, through one reader as a replay
// reads a file. Every frame it takes, written back as the tool writes ASC logs and read by a
// fresh reader, must give the same frame, port and time from the start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SameCanFrame.h"
#include "log/AscLog.h"

namespace {

using KorvelMivoSDK::can_message_t;
using mivo::cli::AscReader;

void checkFrame(const mivo::cli::CanLogLine& line) {
    using namespace mivo::cli;
    const auto port = portOfInterface(line.interface);
    if (!port) return;  // a channel beyond the box's two
    // Times beyond what the tool writes (from 0 to 10 digits of seconds) are not written back.
    const int64_t micros = line.micros < 0 ? 0 : line.micros % 1000000000000000;
    AscReader fresh;
    if (line.error) {
        const auto again = fresh.read(ascErrorLine(micros, *port));
        if (!again || !again->frame.error || again->frame.micros != micros ||
            again->frame.interface != line.interface)
            std::abort();
        return;
    }
    can_message_t frame = line.frame;
    frame.port = *port;
    const auto again = fresh.read(ascFrameLine(micros, frame));
    if (!again || again->kind != AscReader::Kind::Frame || again->frame.micros != micros ||
        again->frame.interface != line.interface || !sameCanFrame(again->frame.frame, line.frame))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    AscReader reader;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const auto line = reader.read(text.substr(start, end - start));
        if (line && line->kind == AscReader::Kind::Frame) checkFrame(line->frame);
        start = end + 1;
    }
    return 0;
}
