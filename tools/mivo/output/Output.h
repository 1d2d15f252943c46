// How the tool writes: each line of its own whole and flushed, so that it stays readable next
// to the libraries' trace lines on standard output; notes on what it is doing go to standard
// error; the JSON forms of records more than one command prints; and how a command fails.
//
// Exit status, for every subcommand: 0 on success; 2 for a bad command line (CLI11's parse
// errors and BadCommandLine, both told before anything is opened); 1 for every other Failure
// (the port, the box, a lost port, output or a log that cannot be written).
#pragma once

#include <KorvelMivoSDK/records.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "output/Json.h"

namespace mivo::cli {

// Thrown for failures the tool reports as one line on standard error; exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value on the command line that the command refuses; exit status 2.
struct BadCommandLine : Failure {
    using Failure::Failure;
};

// `line` and a line end on standard output in one write, then flushed; Failure when standard
// output cannot take it (a full disk, a closed pipe's reader gone with SIGPIPE ignored).
void printLine(const std::string& line);
// The JSON form when `json`, the text form otherwise.
void printRecord(bool json, const JsonLine& record, const std::string& text);
// "mivo: <text>" on standard error: progress of long operations, warnings.
void note(const std::string& text);
// Flushes standard output; Failure when something written to it, by the tool or by the
// libraries' trace lines, did not get out.
void finishOutput();

// A text file the tool writes line by line (a candump log): created when opened (never through
// a symlink), each line written whole at once. Failure, naming the file and the reason, when
// it cannot be created or a line cannot be written; a line that fitted only in part (a full
// disk) is taken out of the file again, and the Failure says so.
class OutputFile {
  public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void writeLine(const std::string& line);

  private:
    std::string path_;
    int fd_ = -1;
    off_t size_ = 0;  // the whole lines written so far
    uint64_t lines_ = 0;
};

// Microseconds since the epoch: the time stamps of what the tool itself does (records the box
// sent carry their arrival times).
int64_t wallMicros();

// {"interface":"can0","port":0,"id":291,"extended":false,"rtr":false,"dlc":4,"data":"DEADBEEF"}:
// the fields of a CAN frame; callers add their own (a time stamp, a result) before or after.
JsonLine& addCanFrame(JsonLine& line, const KorvelMivoSDK::can_message_t& m);

}  // namespace mivo::cli
