// The log file of a dump (--log): candump's log lines, or Vector's ASC when the name ends in
// ".asc".
#pragma once

#include <KorvelMivoSDK/records.h>

#include <cstdint>
#include <string>

#include "log/CanLog.h"
#include "output/Output.h"

namespace mivo::cli {

class FrameLog {
  public:
    // Creates the file (Failure as OutputFile's); an ASC log's measurement starts now.
    explicit FrameLog(const std::string& path);
    // An ASC log gets its closing line.
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    // One frame that came at `micros` since the epoch.
    void write(int64_t micros, const KorvelMivoSDK::can_message_t& m);
    // One CAN error report.
    void writeError(int64_t micros, const ErrorFrame& f);

  private:
    OutputFile file_;
    bool asc_;
    int64_t start_ = 0;  // an ASC log's start of measurement, whole milliseconds
};

}  // namespace mivo::cli
