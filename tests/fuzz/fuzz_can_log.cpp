// The tool's candump log reader: any text, line by line. Every line it takes, written back as
// the tool writes logs and read again, must give the same time stamp and frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SameCanFrame.h"
#include "log/CanLog.h"

namespace {

using KorvelMivoSDK::can_message_t;

void checkLine(const std::string& line) {
    using namespace mivo::cli;
    const auto first = parseLogLine(line);
    if (!first) return;
    if (first->error) {
        ErrorFrame e = *first->error;
        e.port = portOfInterface(first->interface).value_or(0);
        const auto again = parseLogLine(candumpErrorLogLine(first->micros, e));
        if (!again || !again->error || again->micros != first->micros ||
            again->error->canId != e.canId || again->error->dlc != e.dlc ||
            again->error->data != e.data)
            std::abort();
        return;
    }
    can_message_t frame = first->frame;
    const auto port = portOfInterface(first->interface);
    frame.port = port.value_or(0);
    const auto again = parseLogLine(candumpLogLine(first->micros, frame));
    if (!again || again->micros != first->micros || !sameCanFrame(again->frame, first->frame))
        std::abort();
    if (port && portOfInterface(again->interface) != port) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        checkLine(text.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
