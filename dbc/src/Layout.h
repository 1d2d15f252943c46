// How a signal's bits are found in a frame, worked out once at load.
#pragma once

#include <string>

#include "MivoDbc/Dbc.h"

namespace mivo::dbc {

// Fills s.layout from the start bit, length and byte order; false when the signal does not
// fit in the largest message (a J1939 one of kMaxJ1939Size bytes).
bool compileLayout(Signal& s);

// Orders the message's multiplexors (each after the one selecting it) and gives each its slot;
// false, with the reason, for a loop of multiplexors or too many of them.
bool orderSignals(Message& m, std::string& error);

}  // namespace mivo::dbc
