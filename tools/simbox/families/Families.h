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

}  // namespace mivo::sim
