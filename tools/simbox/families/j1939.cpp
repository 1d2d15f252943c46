#include "Families.h"

namespace mivo::sim {

void installJ1939Family(SimBox& box) {
    (void)box;
}

}  // namespace mivo::sim
