/* A tour of the native library MivoSDK_New, written as a native application would use it.
 *
 *   native_demo [PORT [BAUD]]
 *
 * Lists the serial ports, opens PORT (the first listed port when none is given) at BAUD
 * (921600 by default), prints the box's firmware version, then goes through the families one
 * by one: raw CAN, J1939, OBD-II and the accelerometer. Each step prints what it sent or got;
 * the first step that fails is named on stderr and the program exits with 1.
 *
 * Build against the installed library:
 *   cc -std=c11 native_demo.c $(pkg-config --cflags --libs MivoSDK_New)
 * Try it without a box: start mivo-simbox and pass the path it prints. */
#define _POSIX_C_SOURCE 200809L /* nanosleep, clock_gettime */

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <MivoSDK_New/MivoSDK_New.h>

/* Bus modes of KV_VC_ModeActive. The box may only pass a family's traffic while its mode is
 * active, so each section below switches to its mode first. */
enum { MODE_RAW_CAN = 0, MODE_OBDII = 1, MODE_J1939 = 2 };

/* How long to wait for traffic that the box sends without being asked for it. */
#define TRAFFIC_WAIT_MS 5000L

static int fail(const char* step) {
    fprintf(stderr, "native_demo: %s failed\n", step);
    return 1;
}

static long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Received messages are queued by the library and the read functions never wait, so poll a
 * queue's count until something is there or the deadline passes. */
static bool wait_queued(MivoSDK_B* h, int (*count)(MivoSDK_B*), long timeout_ms) {
    const long deadline = now_ms() + timeout_ms;
    while (count(h) <= 0) {
        if (now_ms() >= deadline) return false;
        sleep_ms(5);
    }
    return true;
}

static void print_bytes(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i)
        printf(" %02X", p[i]);
    printf("\n");
}

static int list_ports(MivoSDK_B* h) {
    const int count = KV_VC_GetCommPortCount(h);
    printf("%d serial port(s)\n", count);
    for (int i = 0; i < count; ++i) {
        char name[MIVOSDK_PORT_NAME_MAX];
        if (KV_VC_GetCommPort(h, i, name)) printf("  %s\n", name);
    }
    return count;
}

static int raw_can(MivoSDK_B* h) {
    if (!KV_VC_ModeActive(h, 0, MODE_RAW_CAN)) return fail("raw CAN mode");

    /* Every field is sent; all eight data bytes travel whatever dlc says. */
    can_message_t out = {0};
    out.port = 0;
    out.id = 0x123;
    out.mode = 0; /* 11-bit identifier */
    out.rtr = 0;
    out.dlc = 8;
    for (int i = 0; i < 8; ++i)
        out.data[i] = (uint8_t)(0x11 * (i + 1));
    if (!KV_VC_CAN_Write(h, out)) return fail("CAN write");
    printf("CAN sent id 0x%03" PRIX32 "\n", out.id);

    if (!wait_queued(h, KV_VC_CAN_Read_Count, TRAFFIC_WAIT_MS)) return fail("CAN receive");
    can_message_t in;
    uint32_t dwread = 0;
    if (!KV_VC_CAN_Read(h, &in, &dwread)) return fail("CAN read");
    printf("CAN received port %u id 0x%" PRIX32 " (%s) dlc %u:", in.port, in.id,
           in.mode ? "29-bit" : "11-bit", in.dlc);
    print_bytes(in.data, 8);
    return 0;
}

static int j1939(MivoSDK_B* h) {
    if (!KV_VC_ModeActive(h, 0, MODE_J1939)) return fail("J1939 mode");
    /* J1939 runs at 250 kbit/s; this sets the port to it. */
    if (!KV_VC_J1939Port_Config(h, 0)) return fail("J1939 port configuration");

    /* The identifier is built from p, pgn and sa; id, dp, pf and ps are not read. A request
     * (PGN 0xEA00) carries its destination in the low byte of pgn: here global (0xFF). */
    J1939_message_t out = {0};
    out.port = 0;
    out.p = 6;
    out.pgn = 0xEAFF;
    out.sa = 0xF9;
    out.dlc = 3;
    out.data[0] = 0xEC; /* requested PGN 0xFEEC (vehicle identification), low byte first */
    out.data[1] = 0xFE;
    out.data[2] = 0x00;
    if (!KV_VC_J1939_Write(h, out)) return fail("J1939 write");
    printf("J1939 sent PGN 0x%05" PRIX32 " from 0x%02X\n", out.pgn, out.sa);

    if (!wait_queued(h, KV_VC_J1939_Read_Count, TRAFFIC_WAIT_MS)) return fail("J1939 receive");
    J1939_message_t in;
    uint32_t dwread = 0;
    if (!KV_VC_J1939_Read(h, &in, &dwread)) return fail("J1939 read");
    printf("J1939 received port %u PGN 0x%05" PRIX32 " priority %u from 0x%02X dlc %u:", in.port,
           in.pgn, in.p, in.sa, in.dlc);
    print_bytes(in.data, 8);
    return 0;
}

static int obd2(MivoSDK_B* h) {
    if (!KV_VC_ModeActive(h, 0, MODE_OBDII)) return fail("OBD-II mode");

    /* Only port, mode, service and pid are sent; 0x7DF is the functional (broadcast) address. */
    OBD2_message_t req = {0};
    req.port = 0;
    req.mode = 0; /* 11-bit identifier */
    req.service = 0x01;
    req.pid = 0x0C; /* engine speed */
    if (!KV_VC_OBD2_Write(h, 0x7DF, req)) return fail("OBD-II request");
    printf("OBD-II asked service 0x%02X PID 0x%02X\n", req.service, req.pid);

    if (!wait_queued(h, KV_VC_OBD2_Read_Count, TRAFFIC_WAIT_MS)) return fail("OBD-II answer");
    OBD2_message_t ans;
    if (!KV_VC_OBD2_Read(h, &ans, NULL)) return fail("OBD-II read");
    /* Answers are not paired with requests; make sure this is the one asked for. */
    if (ans.service != req.service || ans.pid != req.pid) return fail("OBD-II answer match");
    /* realdata is already in engineering units: rpm for PID 0x0C. */
    printf("OBD-II answer from 0x%" PRIX32 " service 0x%02X PID 0x%02X: %.2f%s\n", ans.id,
           ans.service, ans.pid, (double)ans.realdata, ans.pid == 0x0C ? " rpm" : "");
    return 0;
}

static int accelerometer(MivoSDK_B* h) {
    /* The request does not wait; samples arrive in the sensor queue. */
    if (!KV_VC_GetACCData(h)) return fail("accelerometer request");
    if (!wait_queued(h, KV_VC_Sensor_Read_Count, TRAFFIC_WAIT_MS)) return fail("sensor sample");
    sensor_ctrl_format_t s;
    if (!KV_VC_Sensor_Read(h, &s, NULL)) return fail("sensor read");
    /* The bytes are the box's, relayed unchanged; cmd tells which answer they came from. */
    uint8_t raw[sizeof s];
    memcpy(raw, &s, sizeof s);
    printf("sensor sample 0x%02X:", s.cmd);
    print_bytes(raw + 1, (int)sizeof s - 1);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 3) {
        fprintf(stderr, "usage: %s [PORT [BAUD]]\n", argv[0]);
        return 2;
    }
    const int baud = argc > 2 ? atoi(argv[2]) : 921600;

    /* The handle lists the ports when it is created. */
    MivoSDK_B* h = CreateKVSDKClass();
    if (h == NULL) return fail("creating the handle");

    int rc = 1;
    char port[MIVOSDK_PORT_NAME_MAX];
    const int count = list_ports(h);
    if (argc > 1) {
        snprintf(port, sizeof port, "%s", argv[1]);
    } else if (count == 0 || !KV_VC_GetCommPort(h, 0, port)) {
        fail("finding a serial port");
        goto dispose;
    }

    if (!KV_VC_Init(h, port, baud)) {
        fail("opening the port");
        goto dispose;
    }
    can_fw_ver_t ver;
    if (!KV_VC_GetFWVer(h, &ver)) {
        fail("firmware version");
        goto close;
    }
    printf("firmware %u.%u.%u (year %u, week %u)\n", ver.main, ver.revision, ver.beta, ver.year,
           ver.week);

    if (raw_can(h) || j1939(h) || obd2(h) || accelerometer(h)) goto close;
    rc = 0;

close:
    KV_VC_DeInit(h);
dispose:
    /* Closes the port if still open and frees the handle; h must not be used afterwards. */
    DisposeKVSDKClass(h);
    return rc;
}
