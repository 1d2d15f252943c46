// Each message family adds its commands and traffic here.
#include "SimBox.h"

namespace mivo::sim {

void installFamilies(SimBox& box) {
    (void)box;
}

}  // namespace mivo::sim
