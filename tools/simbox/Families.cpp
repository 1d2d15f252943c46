/*
 * Adds the command families and then the ECUs to one box, when SimBox's constructor is told to.
 */
#include "families/Families.h"
#include "ecus/Ecus.h"

namespace mivo::sim {

void installFamilies(SimBox& box) {
    installCanFamily(box);
    installJ1939Family(box);
    installObd2Family(box);
    installSensorFamily(box);
    installSettingsFamily(box);
    installAdrFamily(box);
    installJ1708Family(box);
    installEcus(box);
}

}  // namespace mivo::sim
