#include "Families.h"

namespace mivo::sim {

void installAdrFamily(SimBox& box) {
    (void)box;
}

}  // namespace mivo::sim
