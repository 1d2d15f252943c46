#include "Families.h"

namespace mivo::sim {

void installCanFamily(SimBox& box) {
    (void)box;
}

}  // namespace mivo::sim
