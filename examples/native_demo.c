/* Opens the box on the given port at 921600 baud, prints its firmware version, sends one raw
 * CAN frame and reads one back. Exits with 1 on any failure. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdio.h>
#include <time.h>

#include <MivoSDK_New/MivoSDK_New.h>

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <serial port>\n", argv[0]);
        return 2;
    }
    MivoSDK_B* h = CreateKVSDKClass();
    if (h == NULL) return 1;
    int rc = 1;
    if (!KV_VC_Init(h, argv[1], 921600)) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        goto done;
    }

    can_fw_ver_t ver;
    if (!KV_VC_GetFWVer(h, &ver)) {
        fprintf(stderr, "no firmware version from the box\n");
        goto close;
    }
    printf("firmware %u.%u.%u (year %u, week %u)\n", ver.main, ver.revision, ver.beta, ver.year,
           ver.week);

    can_message_t out = {0};
    out.port = 0;
    out.id = 0x7DF;
    out.mode = 0;
    out.dlc = 8;
    out.data[0] = 0x02;
    out.data[1] = 0x01;
    out.data[2] = 0x0C;
    if (!KV_VC_CAN_Write(h, out)) {
        fprintf(stderr, "CAN frame not queued\n");
        goto close;
    }

    /* Bus traffic is not awaited by the library: poll for up to a second. */
    can_message_t in;
    uint32_t dwread = 0;
    bool got = false;
    for (int i = 0; i < 500 && !got; ++i) {
        sleep_ms(2);
        got = KV_VC_CAN_Read(h, &in, &dwread);
    }
    if (!got) {
        fprintf(stderr, "no CAN frame received\n");
        goto close;
    }
    printf("CAN port %u id 0x%X dlc %u:", in.port, (unsigned)in.id, in.dlc);
    for (int i = 0; i < 8; ++i)
        printf(" %02X", in.data[i]);
    printf("\n");
    rc = 0;

close:
    KV_VC_DeInit(h);
done:
    DisposeKVSDKClass(h);
    return rc;
}
