"""python-can interface for the Mivo box, through libMivoSDK_New.

    bus = can.Bus(interface="mivo", channel="/dev/ttyUSB0", can_port=1, bitrate=500000)
    bus = can.Bus(interface="mivo", channel="/dev/ttyUSB0:1", bitrate=500000)  # the same
    bus = can.Bus(interface="mivo", channel="simulate")  # starts mivo-simbox

The library serves one box per process, so every bus of a process uses the same serial port;
buses on its two CAN ports share the connection, and each bus receives only its port's frames.
"""

import atexit
import collections
import ctypes
import logging
import os
import re
import threading
import time
from typing import Dict, Optional

import can
from can.exceptions import (CanInitializationError, CanInterfaceNotImplementedError,
                            CanOperationError)

from . import _native
from ._simbox import Simulator

log = logging.getLogger("can.mivo")

SIMULATE = "simulate"
DEFAULT_SERIAL_BAUDRATE = 921600
# The box's bank count is not known here; 14 is what one port of a two-port STM32-style CAN
# controller gets. More filters than banks are filtered on the host only.
DEFAULT_FILTER_BANKS = 14
QUEUE_LIMIT = 10000  # frames kept per port for a reader that falls behind

FirmwareVersion = collections.namedtuple("FirmwareVersion", "main revision beta year week")

_CHANNEL_RE = re.compile(r"^(?P<path>.+):(?P<port>[01])$")


def speed_code(bitrate):
    """CAN_SPEED_E code of a bit rate; ValueError for a rate the box does not run."""
    try:
        return _native.CAN_SPEEDS[int(bitrate)]
    except (KeyError, TypeError, ValueError):
        rates = ", ".join(str(r) for r in sorted(_native.CAN_SPEEDS))
        raise ValueError(f"bit rate {bitrate!r} not supported by the box (one of {rates})") \
            from None


def parse_channel(channel, can_port=None):
    """Splits "PATH" or "PATH:N" (N the CAN port, 0 or 1) into (PATH, port)."""
    if not isinstance(channel, str) or not channel:
        raise ValueError(f"channel must be a serial port path or {SIMULATE!r}, not {channel!r}")
    m = _CHANNEL_RE.match(channel)
    path, port = (m.group("path"), int(m.group("port"))) if m else (channel, None)
    if can_port is not None:
        can_port = int(can_port)
        if can_port not in (0, 1):
            raise ValueError(f"can_port must be 0 or 1, not {can_port}")
        if port is not None and port != can_port:
            raise ValueError(f"channel {channel!r} names CAN port {port}, can_port says {can_port}")
        port = can_port
    return path, 0 if port is None else port


class _Box:
    """The open library handle for one serial port, shared by the buses of its CAN ports."""

    def __init__(self, path, serial_baudrate, simbox_args):
        self.path = path
        self.simulator = None
        self.handle = None
        self.queues: Dict[int, collections.deque] = {}
        # io_lock covers the calls that return at once, cmd_lock those that wait for an
        # acknowledgement (up to a second), so a configuration does not stall the readers.
        self.io_lock = threading.Lock()
        self.cmd_lock = threading.Lock()
        try:
            self.lib = _native.load()
        except OSError as e:
            raise CanInterfaceNotImplementedError(str(e)) from e
        try:
            if path == SIMULATE:
                try:
                    self.simulator = Simulator(serial_baudrate, simbox_args)
                except OSError as e:
                    raise CanInitializationError(str(e)) from e
                port_name = self.simulator.path
            else:
                port_name = path
            self.handle = self.lib.CreateKVSDKClass()
            if not self.handle:
                raise CanInitializationError("the library could not create a handle")
            if not self.lib.KV_VC_Init(self.handle, os.fsencode(port_name), serial_baudrate):
                raise CanInitializationError(f"cannot open {port_name} at {serial_baudrate} baud")
        except BaseException:
            self.close()
            raise

    def close(self):
        with self.cmd_lock, self.io_lock:
            if self.handle:
                self.lib.KV_VC_DeInit(self.handle)
                self.lib.DisposeKVSDKClass(self.handle)
                self.handle = None
            self.queues.clear()
        if self.simulator is not None:
            self.simulator.stop()

    def _require_open(self):
        if not self.handle:
            raise CanOperationError("the bus is shut down")

    def command(self, name, *args):
        """Runs a library call that waits for the box's answer; its boolean result."""
        with self.cmd_lock:
            self._require_open()
            return bool(getattr(self.lib, name)(self.handle, *args))

    def write(self, record):
        with self.io_lock:
            self._require_open()
            return bool(self.lib.KV_VC_CAN_Write(self.handle, record))

    def take(self, port):
        """The oldest frame received on `port`, or None; moves the library's queue first."""
        with self.io_lock:
            self._require_open()
            queue = self.queues.get(port)
            if queue is None:
                raise CanOperationError("the bus is shut down")
            if not queue:
                self._pump()
            return queue.popleft() if queue else None

    def _pump(self):
        record = _native.CanMessage()
        dwread = ctypes.c_uint32()
        for _ in range(max(0, self.lib.KV_VC_CAN_Read_Count(self.handle))):
            if not self.lib.KV_VC_CAN_Read(self.handle, ctypes.byref(record),
                                           ctypes.byref(dwread)):
                break
            queue = self.queues.get(record.port)
            if queue is not None:  # frames of a port nobody listens to are dropped
                queue.append(_to_message(record, time.time()))


def _to_message(record, timestamp):
    dlc = min(record.dlc, 8)
    remote = bool(record.rtr)
    return can.Message(
        timestamp=timestamp,
        arbitration_id=record.id,
        is_extended_id=bool(record.mode),
        is_remote_frame=remote,
        dlc=dlc,
        data=b"" if remote else bytes(record.data[:dlc]),
        channel=record.port,
        is_rx=True,
    )


_boxes_lock = threading.Lock()
_box: Optional[_Box] = None


def _attach(path, port, serial_baudrate, simbox_args):
    global _box
    with _boxes_lock:
        if _box is None:
            _box = _Box(path, serial_baudrate, simbox_args)
        elif _box.path != path:
            raise CanInitializationError(
                f"{_box.path} is already open; the library serves one box per process")
        elif port in _box.queues:
            raise CanInitializationError(f"CAN port {port} of {path} is already open")
        _box.queues[port] = collections.deque(maxlen=QUEUE_LIMIT)
        return _box


def _detach(box, port):
    global _box
    with _boxes_lock:
        with box.io_lock:
            box.queues.pop(port, None)
            last = not box.queues
        if last:
            box.close()
            if _box is box:
                _box = None


@atexit.register
def _close_at_exit():
    # A bus left open must not leave a simulator running behind the interpreter.
    global _box
    with _boxes_lock:
        if _box is not None:
            _box.close()
            _box = None


class MivoBus(can.BusABC):
    """A CAN port of the Mivo box.

    :param channel: serial port of the box ("/dev/ttyUSB0"), optionally with the CAN port
        after a colon ("/dev/ttyUSB0:1"); "simulate" starts mivo-simbox (found through the
        MIVO_SIMBOX environment variable or on PATH) and uses its pseudo-terminal.
    :param can_port: CAN port of the box, 0 (default) or 1.
    :param bitrate: 1000000, 800000, 500000, 250000, 200000 or 125000; None keeps the port's
        current setting. Other rates raise ValueError.
    :param serial_baudrate: line speed of the serial port; the box answers at 921600.
    :param filter_banks: how many filters go into the box's acceptance banks (0: none).
        Filters are always also checked on the host, so a box that cannot tell standard
        from extended identifiers still gives python-can's results.
    :param poll_interval: seconds between looks at the receive queue while waiting.
    :param simbox_args: further mivo-simbox arguments for channel "simulate".
    """

    def __init__(self, channel, can_port=None, bitrate=None, can_filters=None,
                 serial_baudrate=DEFAULT_SERIAL_BAUDRATE, filter_banks=DEFAULT_FILTER_BANKS,
                 poll_interval=0.005, simbox_args=(), **kwargs):
        path, port = parse_channel(channel, can_port)
        speed = None if bitrate is None else speed_code(bitrate)
        if poll_interval <= 0:
            raise ValueError("poll_interval must be positive")
        self.can_port = port
        self.channel = f"{path}:{port}"
        self.channel_info = f"Mivo box on {path}, CAN port {port}"
        self._filter_banks = max(0, int(filter_banks))
        self._poll_interval = float(poll_interval)
        self._box_filters = ()
        self._shut_down = False
        self._box = _attach(path, port, int(serial_baudrate), tuple(simbox_args))
        try:
            if not self._box.command("KV_VC_ModeActive", port, _native.MODE_RAW_CAN):
                raise CanInitializationError(f"the box refused raw CAN mode on port {port}")
            if speed is not None:
                cfg = _native.CanConfig(port=port, speed=speed)
                if not self._box.command("KV_VC_CAN_Config", cfg):
                    raise CanInitializationError(
                        f"the box refused {bitrate} bit/s on CAN port {port}")
            super().__init__(self.channel, can_filters=can_filters, **kwargs)
        except BaseException:
            _detach(self._box, port)
            raise

    @property
    def simulator(self):
        """The mivo-simbox process (subprocess.Popen) behind channel "simulate", else None."""
        sim = self._box.simulator
        return None if sim is None else sim.process

    @property
    def box_filters(self):
        """The (id, mask) pairs held in the box's acceptance banks for this port."""
        return self._box_filters

    def _filter_command(self, type_, bank=0, can_id=0, mask=0):
        record = _native.CanFilterConfig(type=type_, port=self.can_port, bank=bank, mode=0,
                                         filterId=can_id, filterMask=mask)
        return self._box.command("KV_VC_CAN_Filter_Config", record)

    def _apply_filters(self, filters):
        # Whatever the box holds, BusABC checks every frame against `filters` as well: the
        # banks only spare the serial line and the queues the frames nobody wants.
        self._box_filters = ()
        if not self._filter_command(_native.FILTER_RESET):
            log.warning("CAN port %d: the box did not clear its filters", self.can_port)
            return
        if not filters or len(filters) > self._filter_banks:
            return
        wanted = []
        for f in filters:
            mask = int(f["can_mask"]) & 0x1FFFFFFF
            wanted.append((int(f["can_id"]) & mask, mask))
        for bank, (can_id, mask) in enumerate(wanted):
            if not self._filter_command(_native.FILTER_SET, bank, can_id, mask):
                log.info("CAN port %d: the box refused filter bank %d, filtering on the host",
                         self.can_port, bank)
                self._filter_command(_native.FILTER_RESET)
                return
        self._box_filters = tuple(wanted)

    def _recv_internal(self, timeout):
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            msg = self._box.take(self.can_port)
            if msg is not None:
                return msg, False
            wait = self._poll_interval
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, False
                wait = min(wait, left)
            time.sleep(wait)

    def send(self, msg, timeout=None):
        # The library queues the frame for its transmit thread and never blocks: `timeout`
        # has nothing to wait for.
        if msg.is_error_frame or msg.is_fd:
            raise ValueError("the box sends classic CAN data and remote frames only")
        limit = 0x1FFFFFFF if msg.is_extended_id else 0x7FF
        if not 0 <= msg.arbitration_id <= limit:
            raise ValueError(f"identifier 0x{msg.arbitration_id:X} out of range")
        if not 0 <= msg.dlc <= 8 or len(msg.data) > 8:
            raise ValueError("a classic CAN frame carries at most 8 bytes")
        record = _native.CanMessage(port=self.can_port, id=msg.arbitration_id,
                                    mode=1 if msg.is_extended_id else 0,
                                    rtr=1 if msg.is_remote_frame else 0, dlc=msg.dlc)
        if not msg.is_remote_frame:
            for i, b in enumerate(msg.data):
                record.data[i] = b
        if not self._box.write(record):
            raise CanOperationError("the library could not queue the frame")

    def firmware_version(self):
        """The box's FirmwareVersion, or None when it does not answer."""
        ver = _native.FirmwareVersion()
        if not self._box.command("KV_VC_GetFWVer", ctypes.byref(ver)):
            return None
        return FirmwareVersion(ver.main, ver.revision, ver.beta, ver.year, ver.week)

    def shutdown(self):
        if self._shut_down:
            return
        self._shut_down = True
        try:
            super().shutdown()
        finally:
            _detach(self._box, self.can_port)
