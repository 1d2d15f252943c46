"""ctypes binding of the raw CAN and J1939 parts of libMivoSDK_New.

Only the functions the bus needs are declared. The record layouts mirror
native/include/MivoSDK_New/MivoSDK_New.h; ctypes' natural alignment gives the same offsets,
and the size checks below catch a header change that would silently shift fields.
"""

import atexit
import ctypes
import ctypes.util
import logging
import os
import threading

from ._paths import build_tree_files

LIBRARY_ENV = "MIVOSDK_NEW_LIB"

# Line speeds of the box's serial link.
SERIAL_BAUDRATES = (115200, 230400, 460800, 512000, 921600)

# CAN_SPEED_E codes of the box, by bit rate in bit/s.
CAN_SPEEDS = {
    1000000: 0,
    800000: 1,
    500000: 2,
    250000: 3,
    200000: 4,
    125000: 5,
}
CAN_OFF = 8

MODE_RAW_CAN = 0  # bus modes of KV_VC_ModeActive
MODE_J1939 = 2

# can_filter_config_t.type values
FILTER_SET = 0  # set one bank (id and mask)
FILTER_RESET = 3  # clear every filter of the port

# KV_VC_J1939Filter_Config types
J1939_FILTER_ADD = 1  # add one PGN to the port's list
J1939_FILTER_RESET = 3  # clear the port's list


class CanMessage(ctypes.Structure):
    _fields_ = [
        ("port", ctypes.c_uint8),
        ("id", ctypes.c_uint32),
        ("mode", ctypes.c_uint8),
        ("rtr", ctypes.c_uint8),
        ("dlc", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
    ]


class J1939Message(ctypes.Structure):
    _fields_ = [
        ("port", ctypes.c_uint8),
        ("id", ctypes.c_uint32),
        ("p", ctypes.c_uint8),
        ("dp", ctypes.c_uint8),
        ("pf", ctypes.c_uint8),
        ("ps", ctypes.c_uint8),
        ("sa", ctypes.c_uint8),
        ("pgn", ctypes.c_uint32),
        ("dlc", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
    ]


class CanConfig(ctypes.Structure):
    _fields_ = [("port", ctypes.c_uint8), ("speed", ctypes.c_int32)]


class CanFilterConfig(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_uint8),
        ("port", ctypes.c_uint8),
        ("bank", ctypes.c_uint8),
        ("mode", ctypes.c_uint8),
        ("filterId", ctypes.c_uint32),
        ("filterMask", ctypes.c_uint32),
    ]


class CanError(ctypes.Structure):
    _fields_ = [
        ("port", ctypes.c_uint8),
        ("err_status", ctypes.c_uint32),
        ("mailbox_buffer", ctypes.c_uint8),
    ]


DROP_COUNTER_FIELDS = ("rawCan", "j1939", "obd2", "j1708", "sensor", "other", "rejectedBytes",
                       "rejectedFrames")


class DropCounters(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in DROP_COUNTER_FIELDS]


class FirmwareVersion(ctypes.Structure):
    _fields_ = [
        ("main", ctypes.c_uint8),
        ("revision", ctypes.c_uint8),
        ("beta", ctypes.c_uint8),
        ("year", ctypes.c_uint8),
        ("week", ctypes.c_uint8),
    ]


def _check_layouts():
    expected = [
        (CanMessage, 20, {"port": 0, "id": 4, "mode": 8, "rtr": 9, "dlc": 10, "data": 11}),
        (J1939Message, 32, {"port": 0, "id": 4, "p": 8, "sa": 12, "pgn": 16, "dlc": 20,
                            "data": 21}),
        (CanConfig, 8, {"port": 0, "speed": 4}),
        (CanFilterConfig, 12,
         {"type": 0, "port": 1, "bank": 2, "mode": 3, "filterId": 4, "filterMask": 8}),
        (FirmwareVersion, 5, {"main": 0, "revision": 1, "beta": 2, "year": 3, "week": 4}),
        (CanError, 12, {"port": 0, "err_status": 4, "mailbox_buffer": 8}),
        (DropCounters, 64, {"rawCan": 0, "other": 40, "rejectedFrames": 56}),
    ]
    for record, size, offsets in expected:
        if ctypes.sizeof(record) != size:
            raise ImportError(f"{record.__name__} is {ctypes.sizeof(record)} bytes, not {size}")
        for field, offset in offsets.items():
            if getattr(record, field).offset != offset:
                raise ImportError(f"{record.__name__}.{field} is not at offset {offset}")


_check_layouts()

_H = ctypes.c_void_p
TRACE_NONE = 2  # mivosdk_trace_mode values
TRACE_CALLBACK = 3
_TRACE_FN = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
_SIGNATURES = {
    "CreateKVSDKClass": (_H, []),
    "DisposeKVSDKClass": (None, [_H]),
    "KV_VC_Init": (ctypes.c_bool, [_H, ctypes.c_char_p, ctypes.c_int]),
    "KV_VC_DeInit": (ctypes.c_bool, [_H]),
    "KV_VC_GetLastError": (ctypes.c_int, [_H, ctypes.c_char_p, ctypes.c_int]),
    "KV_VC_SetTraceSink": (ctypes.c_bool, [ctypes.c_int, _TRACE_FN, ctypes.c_void_p]),
    "KV_VC_GetFWVer": (ctypes.c_bool, [_H, ctypes.POINTER(FirmwareVersion)]),
    "KV_VC_ModeActive": (ctypes.c_bool, [_H, ctypes.c_uint8, ctypes.c_uint8]),
    "KV_VC_CAN_Read": (ctypes.c_bool,
                       [_H, ctypes.POINTER(CanMessage), ctypes.POINTER(ctypes.c_uint32)]),
    "KV_VC_CAN_Read_At": (ctypes.c_bool,
                          [_H, ctypes.POINTER(CanMessage), ctypes.POINTER(ctypes.c_uint32),
                           ctypes.POINTER(ctypes.c_uint64)]),
    "KV_VC_CAN_Get_Fd": (ctypes.c_int, [_H]),
    "KV_VC_CAN_Read_Count": (ctypes.c_int, [_H]),
    "KV_VC_CAN_Error_Read": (ctypes.c_bool, [_H, ctypes.POINTER(CanError)]),
    "KV_VC_CAN_Error_Read_Count": (ctypes.c_int, [_H]),
    "KV_VC_Get_Drop_Counters": (ctypes.c_bool, [_H, ctypes.POINTER(DropCounters)]),
    "KV_VC_CAN_Write": (ctypes.c_bool, [_H, CanMessage]),
    "KV_VC_CAN_Config": (ctypes.c_bool, [_H, CanConfig]),
    "KV_VC_CAN_Filter_Config": (ctypes.c_bool, [_H, CanFilterConfig]),
    "KV_VC_CAN_Filter_Get": (ctypes.c_bool, [_H, ctypes.POINTER(CanFilterConfig)]),
    "KV_VC_GetCommPortCount": (ctypes.c_int, [_H]),
    "KV_VC_GetCommPort": (ctypes.c_bool, [_H, ctypes.c_int, ctypes.c_char_p]),
    "KV_VC_IsPortLost": (ctypes.c_bool, [_H]),
    "KV_VC_Port_Get_Fd": (ctypes.c_int, [_H]),
    "KV_VC_CAN_Config_Silent": (ctypes.c_bool, [_H, CanConfig, ctypes.c_bool]),
    "KV_VC_J1939_Read_At": (ctypes.c_bool,
                            [_H, ctypes.POINTER(J1939Message), ctypes.POINTER(ctypes.c_uint32),
                             ctypes.POINTER(ctypes.c_uint64)]),
    "KV_VC_J1939_Get_Fd": (ctypes.c_int, [_H]),
    "KV_VC_J1939_Write": (ctypes.c_bool, [_H, J1939Message]),
    "KV_VC_J1939Port_Config": (ctypes.c_bool, [_H, ctypes.c_uint8]),
    "KV_VC_J1939Filter_Config": (ctypes.c_bool,
                                 [_H, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint32]),
    "KV_VC_J1939_Filter_Count": (ctypes.c_bool,
                                 [_H, ctypes.c_uint8, ctypes.POINTER(ctypes.c_int)]),
}
PORT_NAME_MAX = 256  # MIVOSDK_PORT_NAME_MAX

_logger = logging.getLogger("can.mivo")


def _log_trace(line, _user):
    _logger.debug("%s", line.decode("utf-8", "replace"))


# Kept alive for as long as the library may call it.
_trace_callback = _TRACE_FN(_log_trace)

_LIB_NAMES = ("libMivoSDK_New.so", "libMivoSDK_New.so.1")
_lock = threading.Lock()
_loaded = None


def _candidates():
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        # An explicit choice is not second-guessed: a wrong path should fail loudly.
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    paths = [os.path.join(d, n) for d in (here, os.path.dirname(here)) for n in _LIB_NAMES]
    found = [p for p in paths if os.path.exists(p)]
    found += build_tree_files(os.path.join("native", _LIB_NAMES[0]))
    system = ctypes.util.find_library("MivoSDK_New")
    if system:
        found.append(system)
    return found


def library_path():
    """The path load() would use, or None when no library is found."""
    candidates = _candidates()
    return candidates[0] if candidates else None


def load():
    """Loads the library once per process and declares the functions used here."""
    global _loaded
    with _lock:
        if _loaded is not None:
            return _loaded
        path = library_path()
        if path is None:
            raise OSError(
                f"libMivoSDK_New not found: set {LIBRARY_ENV}, put the library next to the "
                "mivo_can package, build it in this checkout, or install it where the dynamic "
                "loader finds it")
        lib = ctypes.CDLL(path)
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        # The library's trace lines become debug records of "can.mivo" instead of standard
        # output; they stop before the interpreter goes away.
        lib.KV_VC_SetTraceSink(TRACE_CALLBACK, _trace_callback, None)
        atexit.register(lib.KV_VC_SetTraceSink, TRACE_NONE, _TRACE_FN(), None)
        _loaded = lib
        return lib


def failure_reason(lib, handle):
    """The library's own words on why its last open failed, or None where it has none.

    The bus words its errors from what it can see itself; a reason from the library, once it
    gives one, is used instead."""
    size = lib.KV_VC_GetLastError(handle, None, 0)
    if size <= 0:
        return None
    buffer = ctypes.create_string_buffer(size + 1)
    lib.KV_VC_GetLastError(handle, buffer, size + 1)
    return buffer.value.decode("utf-8", "replace")
