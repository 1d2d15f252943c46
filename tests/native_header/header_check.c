/* The native library's header in a C program of any standard from C99 on. With
 * MIVO_WRONG_LAYOUT a layout check that cannot hold must stop the compile. */
#include <MivoSDK_New/MivoSDK_New.h>

#ifdef MIVO_WRONG_LAYOUT
MIVOSDK_NEW_STATIC_ASSERT(sizeof(can_message_t) == 1, "can_message_t is one byte");
#endif

int main(void) {
    can_message_t m = {0};
    return m.dlc;
}
