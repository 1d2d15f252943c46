#include "Families.h"

namespace mivo::sim {

void installSettingsFamily(SimBox& box) {
    (void)box;
}

}  // namespace mivo::sim
