// Trace lines: whole lines, each written at once. By default they go to standard output and
// are flushed as they are written; the sink can send them to standard error, to nowhere, or
// to a function. The sink is process-wide within one library.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mivo {

enum class TraceSink { Stdout, Stderr, None };

void trace(std::string_view line);

// Where the following lines go.
void setTraceSink(TraceSink sink);
// Every following line is handed to `sink` (without its line end) on the thread that writes
// it; an empty function sends lines nowhere. Lines written from inside `sink` are dropped,
// and anything `sink` throws is swallowed.
void setTraceSink(std::function<void(const std::string&)> sink);

}  // namespace mivo
