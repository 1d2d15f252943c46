/* Uses MivoSDK_New the way another language's foreign-function interface does: no header, no
 * link-time dependency; the library is loaded at run time and every function is looked up by
 * its plain name, with the record layouts declared here on their own.
 *
 *   native_dlopen PORT [LIBRARY]
 *
 * LIBRARY defaults to $MIVOSDK_NEW_LIB, then to "libMivoSDK_New.so" on the loader's search
 * path. Opens PORT at 921600 baud, prints the firmware version, sends one raw CAN frame and
 * closes again; exits with 1 naming the step that failed. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The records as an FFI binding would spell them; the sizes are the library's ABI. */
typedef struct {
    uint8_t port;
    uint32_t id;
    uint8_t mode;
    uint8_t rtr;
    uint8_t dlc;
    uint8_t data[8];
} can_message;
_Static_assert(sizeof(can_message) == 20, "can_message_t is 20 bytes");

typedef struct {
    uint8_t main, revision, beta, year, week;
} fw_version;
_Static_assert(sizeof(fw_version) == 5, "can_fw_ver_t is 5 bytes");

typedef void* handle;

struct api {
    handle (*create)(void);
    void (*dispose)(handle);
    int (*port_count)(handle);
    bool (*port_name)(handle, int, char*);
    bool (*init)(handle, const char*, int);
    bool (*deinit)(handle);
    bool (*fw_ver)(handle, fw_version*);
    bool (*can_write)(handle, can_message);
};

/* ISO C has no conversion from an object pointer to a function pointer; copying the bits is
 * what POSIX guarantees to work for dlsym results. */
#define BIND(lib, field, name)                                                     \
    do {                                                                           \
        void* sym_ = dlsym(lib, name);                                             \
        if (sym_ == NULL) {                                                        \
            fprintf(stderr, "native_dlopen: no symbol %s: %s\n", name, dlerror()); \
            return false;                                                          \
        }                                                                          \
        _Static_assert(sizeof(field) == sizeof sym_, "function pointer size");     \
        memcpy(&(field), &sym_, sizeof sym_);                                      \
    } while (0)

static bool bind_api(void* lib, struct api* a) {
    BIND(lib, a->create, "CreateKVSDKClass");
    BIND(lib, a->dispose, "DisposeKVSDKClass");
    BIND(lib, a->port_count, "KV_VC_GetCommPortCount");
    BIND(lib, a->port_name, "KV_VC_GetCommPort");
    BIND(lib, a->init, "KV_VC_Init");
    BIND(lib, a->deinit, "KV_VC_DeInit");
    BIND(lib, a->fw_ver, "KV_VC_GetFWVer");
    BIND(lib, a->can_write, "KV_VC_CAN_Write");
    return true;
}

static int fail(const char* step) {
    fprintf(stderr, "native_dlopen: %s failed\n", step);
    return 1;
}

static int run(const struct api* a, const char* port) {
    handle h = a->create();
    if (h == NULL) return fail("CreateKVSDKClass");

    int rc = 1;
    const int count = a->port_count(h);
    printf("%d serial port(s)\n", count);
    for (int i = 0; i < count; ++i) {
        char name[256]; /* the header's MIVOSDK_PORT_NAME_MAX */
        if (a->port_name(h, i, name)) printf("  %s\n", name);
    }

    if (!a->init(h, port, 921600)) {
        fail("KV_VC_Init");
        goto dispose;
    }
    fw_version ver;
    if (!a->fw_ver(h, &ver)) {
        fail("KV_VC_GetFWVer");
        goto close;
    }
    printf("firmware %u.%u.%u (year %u, week %u)\n", ver.main, ver.revision, ver.beta, ver.year,
           ver.week);

    /* Passed by value: the binding has to get the record's size and alignment right. */
    can_message msg = {.port = 0, .id = 0x18FEF100u, .mode = 1, .dlc = 8};
    for (int i = 0; i < 8; ++i)
        msg.data[i] = (uint8_t)i;
    if (!a->can_write(h, msg)) {
        fail("KV_VC_CAN_Write");
        goto close;
    }
    printf("CAN sent id 0x%08X\n", (unsigned)msg.id);
    rc = 0;

close:
    if (!a->deinit(h) && rc == 0) rc = fail("KV_VC_DeInit");
dispose:
    a->dispose(h);
    return rc;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s PORT [LIBRARY]\n", argv[0]);
        return 2;
    }
    const char* path = argc > 2 ? argv[2] : getenv("MIVOSDK_NEW_LIB");
    if (path == NULL || *path == '\0') path = "libMivoSDK_New.so";

    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "native_dlopen: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    /* No dlclose, as with most FFIs: the library keeps process-wide state (the shared port
     * object) for the life of the process, and unloading it would only strand that. */
    struct api a;
    return bind_api(lib, &a) ? run(&a, argv[1]) : 1;
}
