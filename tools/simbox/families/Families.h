// The behaviour of each message family on the simulated box.
#pragma once

#include "SimBox.h"

namespace mivo::sim {

void installCanFamily(SimBox& box);  // raw CAN traffic, port settings, CAN filter banks
void installJ1939Family(SimBox& box);
void installObd2Family(SimBox& box);
void installSensorFamily(SimBox& box);
void installSettingsFamily(SimBox& box);
void installAdrFamily(SimBox& box);
void installJ1708Family(SimBox& box);

// The J1708 mode the box runs, following the bus modes: whole messages (3), split messages
// (8) or off (9); port 0's choice first.
inline uint8_t j1708Mode(const SimBox& box) {
    for (uint8_t port = 0; port < 2; ++port) {
        const uint8_t m = box.mode(port);
        if (m == 3 || m == 8 || m == 9) return m;
    }
    return 9;
}

}  // namespace mivo::sim
