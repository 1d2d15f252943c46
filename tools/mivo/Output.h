// How the tool writes: each line of its own whole and flushed, so that it stays readable next
// to the libraries' trace lines on standard output; notes on what it is doing go to standard
// error; and the JSON forms of records more than one command prints.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <cstdint>
#include <string>

#include "Json.h"

namespace mivo::cli {

// `line` and a line end on standard output in one write, then flushed.
void printLine(const std::string& line);
// The JSON form when `json`, the text form otherwise.
void printRecord(bool json, const JsonLine& record, const std::string& text);
// "mivo: <text>" on standard error: progress of long operations, warnings.
void note(const std::string& text);

// Microseconds since the epoch: the time stamps of dumps and logs.
int64_t wallMicros();

// {"interface":"can0","port":0,"id":291,"extended":false,"rtr":false,"dlc":4,"data":"DEADBEEF"}:
// the fields of a CAN frame; callers add their own (a time stamp, a result) before or after.
JsonLine& addCanFrame(JsonLine& line, const KorvelMivoSDK::can_message_t& m);

}  // namespace mivo::cli
