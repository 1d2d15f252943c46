#include "Families.h"

namespace mivo::sim {

void installJ1708Family(SimBox& box) {
    (void)box;
}

}  // namespace mivo::sim
