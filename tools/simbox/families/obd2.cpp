#include "Families.h"

namespace mivo::sim {

void installObd2Family(SimBox& box) {
    (void)box;
}

}  // namespace mivo::sim
