/* Compiled as C11 with every warning: the public header must stay valid C, and the record
 * layouts are checked by the header's own static assertions in this language too. */
#include "MivoSDK_New/MivoSDK_New.h"

_Static_assert(sizeof(can_config_t) == 8, "enum can_speed is 32 bits in C as well");

int mivo_native_c_header_check(void);
int mivo_native_c_header_check(void) {
    can_config_t cfg = {0, CAN_SPEED_250K};
    return (int)cfg.speed;
}
