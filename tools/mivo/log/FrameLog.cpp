#include "log/FrameLog.h"

#include "log/AscLog.h"

namespace mivo::cli {

FrameLog::FrameLog(const std::string& path) : file_(path), asc_(isAscPath(path)) {
    if (!asc_) return;
    start_ = wallMicros() / 1000 * 1000;
    for (const std::string& line : ascHeader(start_))
        file_.writeLine(line);
}

FrameLog::~FrameLog() {
    if (!asc_) return;
    try {
        file_.writeLine(ascFooter());
    } catch (const Failure& e) {
        note(e.what());  // the frames before are in the file; readers take it without the end
    }
}

void FrameLog::write(int64_t micros, const KorvelMivoSDK::can_message_t& m) {
    file_.writeLine(asc_ ? ascFrameLine(micros - start_, m) : candumpLogLine(micros, m));
}

void FrameLog::writeError(int64_t micros, const ErrorFrame& f) {
    file_.writeLine(asc_ ? ascErrorLine(micros - start_, f.port) : candumpErrorLogLine(micros, f));
}

}  // namespace mivo::cli
