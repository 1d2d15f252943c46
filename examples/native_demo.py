#!/usr/bin/env python3
"""The native library MivoSDK_New from Python, with ctypes only.

    native_demo.py [--lib PATH] PORT        the tour of native_demo.c against PORT
    native_demo.py --layout-only            only check the record layouts

The library is loaded from --lib, else from $MIVOSDK_NEW_LIB, else as "libMivoSDK_New.so" on
the loader's search path. Before anything is called, the ctypes records are checked against
the library's C layout (sizes and every field offset): a binding whose records drift from it
would pass garbage by value without any error. Exits with 1 naming the first failed step.
"""

import argparse
import ctypes
import os
import sys
import time

u8 = ctypes.c_uint8
u32 = ctypes.c_uint32


class can_message_t(ctypes.Structure):
    _fields_ = [("port", u8), ("id", u32), ("mode", u8), ("rtr", u8), ("dlc", u8),
                ("data", u8 * 8)]


class can_config_t(ctypes.Structure):
    _fields_ = [("port", u8), ("speed", ctypes.c_int32)]


class can_filter_config_t(ctypes.Structure):
    _fields_ = [("type", u8), ("port", u8), ("bank", u8), ("mode", u8), ("filterId", u32),
                ("filterMask", u32)]


class J1939_message_t(ctypes.Structure):
    _fields_ = [("port", u8), ("id", u32), ("p", u8), ("dp", u8), ("pf", u8), ("ps", u8),
                ("sa", u8), ("pgn", u32), ("dlc", u8), ("data", u8 * 8)]


class OBD2_message_t(ctypes.Structure):
    _fields_ = [("port", u8), ("id", u32), ("service", u8), ("pid", u8), ("mode", u8),
                ("dlc", u8), ("data", u8 * 8), ("realdata", ctypes.c_float)]


class J1708_message_t(ctypes.Structure):
    _fields_ = [("mid", u8), ("p", u8), ("dlc", u8), ("data", u8 * 19)]


class can_fw_ver_t(ctypes.Structure):
    _fields_ = [("main", u8), ("revision", u8), ("beta", u8), ("year", u8), ("week", u8)]


class sensor_ctrl_format_t(ctypes.Structure):
    _fields_ = [("cmd", u8), ("dlc_cfg", u8)] + [("ctrl%d" % i, u8) for i in range(1, 8)] + [
        ("reserve", u8 * 8)]


# The C layout of MivoSDK_New.h: size, then (field, offset) in declaration order.
C_LAYOUT = {
    can_message_t: (20, [("port", 0), ("id", 4), ("mode", 8), ("rtr", 9), ("dlc", 10),
                         ("data", 11)]),
    can_config_t: (8, [("port", 0), ("speed", 4)]),
    can_filter_config_t: (12, [("type", 0), ("port", 1), ("bank", 2), ("mode", 3),
                               ("filterId", 4), ("filterMask", 8)]),
    J1939_message_t: (32, [("port", 0), ("id", 4), ("p", 8), ("dp", 9), ("pf", 10), ("ps", 11),
                           ("sa", 12), ("pgn", 16), ("dlc", 20), ("data", 21)]),
    OBD2_message_t: (24, [("port", 0), ("id", 4), ("service", 8), ("pid", 9), ("mode", 10),
                          ("dlc", 11), ("data", 12), ("realdata", 20)]),
    J1708_message_t: (22, [("mid", 0), ("p", 1), ("dlc", 2), ("data", 3)]),
    can_fw_ver_t: (5, [("main", 0), ("revision", 1), ("beta", 2), ("year", 3), ("week", 4)]),
    sensor_ctrl_format_t: (17, [("cmd", 0), ("dlc_cfg", 1)] +
                           [("ctrl%d" % i, 1 + i) for i in range(1, 8)] + [("reserve", 9)]),
}


def layout_errors():
    """Every difference between the ctypes records and the C layout, as text."""
    errors = []
    for record, (size, fields) in C_LAYOUT.items():
        name = record.__name__
        if ctypes.sizeof(record) != size:
            errors.append("%s: size %d, C has %d" % (name, ctypes.sizeof(record), size))
        declared = [f[0] for f in record._fields_]
        if declared != [f for f, _ in fields]:
            errors.append("%s: fields %s, C has %s" % (name, declared, [f for f, _ in fields]))
        for field, offset in fields:
            if field in declared and getattr(record, field).offset != offset:
                errors.append("%s.%s: offset %d, C has %d"
                              % (name, field, getattr(record, field).offset, offset))
    return errors


Handle = ctypes.c_void_p
P = ctypes.POINTER

# name: (restype, argtypes). Everything here takes the handle first except CreateKVSDKClass.
FUNCTIONS = {
    "CreateKVSDKClass": (Handle, []),
    "DisposeKVSDKClass": (None, [Handle]),
    "KV_VC_GetCommPortCount": (ctypes.c_int, [Handle]),
    "KV_VC_GetCommPort": (ctypes.c_bool, [Handle, ctypes.c_int, ctypes.c_char_p]),
    "KV_VC_Init": (ctypes.c_bool, [Handle, ctypes.c_char_p, ctypes.c_int]),
    "KV_VC_DeInit": (ctypes.c_bool, [Handle]),
    "KV_VC_GetFWVer": (ctypes.c_bool, [Handle, P(can_fw_ver_t)]),
    "KV_VC_ModeActive": (ctypes.c_bool, [Handle, u8, u8]),
    "KV_VC_CAN_Write": (ctypes.c_bool, [Handle, can_message_t]),
    "KV_VC_CAN_Read": (ctypes.c_bool, [Handle, P(can_message_t), P(u32)]),
    "KV_VC_CAN_Read_Count": (ctypes.c_int, [Handle]),
    "KV_VC_J1939Port_Config": (ctypes.c_bool, [Handle, u8]),
    "KV_VC_J1939_Write": (ctypes.c_bool, [Handle, J1939_message_t]),
    "KV_VC_J1939_Read": (ctypes.c_bool, [Handle, P(J1939_message_t), P(u32)]),
    "KV_VC_J1939_Read_Count": (ctypes.c_int, [Handle]),
    "KV_VC_OBD2_Write": (ctypes.c_bool, [Handle, u32, OBD2_message_t]),
    "KV_VC_OBD2_Read": (ctypes.c_bool, [Handle, P(OBD2_message_t), P(u32)]),
    "KV_VC_OBD2_Read_Count": (ctypes.c_int, [Handle]),
    "KV_VC_GetACCData": (ctypes.c_bool, [Handle]),
    "KV_VC_Sensor_Read": (ctypes.c_bool, [Handle, P(sensor_ctrl_format_t), P(u32)]),
    "KV_VC_Sensor_Read_Count": (ctypes.c_int, [Handle]),
}

PORT_NAME_MAX = 256  # MIVOSDK_PORT_NAME_MAX
MODE_RAW_CAN, MODE_OBDII, MODE_J1939 = 0, 1, 2
TRAFFIC_WAIT_S = 5.0


class StepFailed(Exception):
    pass


def load(path):
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in FUNCTIONS.items():
        fn = getattr(lib, name)  # AttributeError names the missing symbol
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def check(ok, step):
    if not ok:
        raise StepFailed(step)


def wait_queued(count, h):
    # The read functions never wait: poll the queue's count against a deadline.
    deadline = time.monotonic() + TRAFFIC_WAIT_S
    while count(h) <= 0:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
    return True


def hexbytes(data):
    return " ".join("%02X" % b for b in data)


def tour(lib, h, port):
    count = lib.KV_VC_GetCommPortCount(h)
    print("%d serial port(s)" % count)
    name = ctypes.create_string_buffer(PORT_NAME_MAX)
    for i in range(count):
        if lib.KV_VC_GetCommPort(h, i, name):
            print("  " + name.value.decode("latin-1"))

    check(lib.KV_VC_Init(h, port.encode(), 921600), "opening the port")
    try:
        ver = can_fw_ver_t()
        check(lib.KV_VC_GetFWVer(h, ctypes.byref(ver)), "firmware version")
        print("firmware %d.%d.%d (year %d, week %d)"
              % (ver.main, ver.revision, ver.beta, ver.year, ver.week))
        dwread = u32(0xFFFFFFFF)

        check(lib.KV_VC_ModeActive(h, 0, MODE_RAW_CAN), "raw CAN mode")
        out = can_message_t(port=0, id=0x123, mode=0, rtr=0, dlc=8)
        out.data[:] = [0x11 * (i + 1) for i in range(8)]
        check(lib.KV_VC_CAN_Write(h, out), "CAN write")
        check(wait_queued(lib.KV_VC_CAN_Read_Count, h), "CAN receive")
        msg = can_message_t()
        check(lib.KV_VC_CAN_Read(h, ctypes.byref(msg), ctypes.byref(dwread)), "CAN read")
        check(dwread.value == 0, "CAN read clearing dwread")
        print("CAN received port %d id 0x%X dlc %d: %s"
              % (msg.port, msg.id, msg.dlc, hexbytes(msg.data)))

        check(lib.KV_VC_ModeActive(h, 0, MODE_J1939), "J1939 mode")
        check(lib.KV_VC_J1939Port_Config(h, 0), "J1939 port configuration")
        req = J1939_message_t(port=0, p=6, pgn=0xEAFF, sa=0xF9, dlc=3)
        req.data[:3] = [0xEC, 0xFE, 0x00]
        check(lib.KV_VC_J1939_Write(h, req), "J1939 write")
        check(wait_queued(lib.KV_VC_J1939_Read_Count, h), "J1939 receive")
        jm = J1939_message_t()
        check(lib.KV_VC_J1939_Read(h, ctypes.byref(jm), ctypes.byref(dwread)), "J1939 read")
        print("J1939 received port %d PGN 0x%05X priority %d from 0x%02X: %s"
              % (jm.port, jm.pgn, jm.p, jm.sa, hexbytes(jm.data)))

        check(lib.KV_VC_ModeActive(h, 0, MODE_OBDII), "OBD-II mode")
        obd = OBD2_message_t(port=0, mode=0, service=0x01, pid=0x0C)
        check(lib.KV_VC_OBD2_Write(h, 0x7DF, obd), "OBD-II request")
        check(wait_queued(lib.KV_VC_OBD2_Read_Count, h), "OBD-II answer")
        ans = OBD2_message_t()
        check(lib.KV_VC_OBD2_Read(h, ctypes.byref(ans), None), "OBD-II read")
        # Engine speed is (A * 256 + B) / 4 of the first two data bytes: a realdata that
        # disagrees means the record crossed the interface at the wrong offsets.
        check(ans.service == 0x01 and ans.pid == 0x0C, "OBD-II answer for service 1 PID 0x0C")
        check(ans.realdata == (ans.data[0] << 8 | ans.data[1]) // 4, "OBD-II engine speed")
        print("OBD-II answer from 0x%X service 0x%02X PID 0x%02X: %.2f%s"
              % (ans.id, ans.service, ans.pid, ans.realdata, " rpm" if ans.pid == 0x0C else ""))

        check(lib.KV_VC_GetACCData(h), "accelerometer request")
        check(wait_queued(lib.KV_VC_Sensor_Read_Count, h), "sensor sample")
        s = sensor_ctrl_format_t()
        check(lib.KV_VC_Sensor_Read(h, ctypes.byref(s), None), "sensor read")
        print("sensor sample 0x%02X: %s" % (s.cmd, hexbytes(bytes(s)[1:])))
    finally:
        lib.KV_VC_DeInit(h)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", nargs="?", help="serial port of the box")
    parser.add_argument("--lib", default=os.environ.get("MIVOSDK_NEW_LIB") or "libMivoSDK_New.so")
    parser.add_argument("--layout-only", action="store_true",
                        help="check the record layouts and stop")
    args = parser.parse_args()
    if not args.layout_only and not args.port:
        parser.error("PORT is required")

    errors = layout_errors()
    for e in errors:
        print("native_demo.py: layout: " + e, file=sys.stderr)
    if errors:
        return 1
    print("record layouts match the C header")
    if args.layout_only:
        return 0

    try:
        lib = load(args.lib)
    except (OSError, AttributeError) as e:
        print("native_demo.py: loading %s failed: %s" % (args.lib, e), file=sys.stderr)
        return 1
    h = lib.CreateKVSDKClass()
    if not h:
        print("native_demo.py: creating the handle failed", file=sys.stderr)
        return 1
    try:
        tour(lib, h, args.port)
    except StepFailed as e:
        sys.stdout.flush()
        print("native_demo.py: %s failed" % e, file=sys.stderr)
        return 1
    finally:
        lib.DisposeKVSDKClass(h)  # h must not be used afterwards
    return 0


if __name__ == "__main__":
    sys.exit(main())
