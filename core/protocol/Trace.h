// Trace lines: whole lines on standard output, flushed as they are written.
#pragma once

#include <string_view>

namespace mivo {

void trace(std::string_view line);

}  // namespace mivo
