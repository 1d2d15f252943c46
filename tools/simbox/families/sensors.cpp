#include "Families.h"

namespace mivo::sim {

void installSensorFamily(SimBox& box) {
    (void)box;
}

}  // namespace mivo::sim
