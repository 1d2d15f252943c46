// Text helpers of the DBC reader.
#pragma once

#include <string>
#include <string_view>

namespace mivo::dbc {

// The file's text as UTF-8: kept when it already is valid UTF-8 (a leading byte order mark
// dropped), read as cp1252 otherwise.
std::string toUtf8(std::string_view bytes);

}  // namespace mivo::dbc
