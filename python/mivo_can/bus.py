"""python-can interface for the Mivo box, through libMivoSDK_New.

    bus = can.Bus(interface="mivo", channel="/dev/ttyUSB0", can_port=1, bitrate=500000)
    bus = can.Bus(interface="mivo", channel="/dev/ttyUSB0:1", bitrate=500000)  # the same
    bus = can.Bus(interface="mivo", channel="/dev/ttyUSB0:1@115200")  # line speed 115200
    bus = can.Bus(interface="mivo", channel="simulate")  # starts mivo-simbox
    bus = can.Bus(interface="mivo", channel="simulate:1", j1939=True)  # J1939 messages

The library serves one box per process, so every bus of a process uses the same serial port;
buses on its two CAN ports share the connection, and each bus receives only its port's frames.
"""

import atexit
import collections
import ctypes
import logging
import os
import re
import select
import threading
import time
from typing import Dict, Optional

import can
from can.bus import BusState
from can.exceptions import (CanInitializationError, CanInterfaceNotImplementedError,
                            CanOperationError)

from . import _native
from ._simbox import Simulator, find_simbox, simbox_options

log = logging.getLogger("can.mivo")

SIMULATE = "simulate"
DEFAULT_SERIAL_BAUDRATE = 921600
# The box's bank count is not known here; 14 is what one port of a two-port STM32-style CAN
# controller gets. More filters than banks are filtered on the host only.
DEFAULT_FILTER_BANKS = 14
QUEUE_LIMIT = 10000  # frames kept per port for a reader that falls behind
# The bits of a 29-bit identifier that hold the PGN a J1939 filter of the box names: extended
# data page, data page and PDU format, and for a PDU2 PGN (PDU format 0xF0 and up) the PDU
# specific byte as well; a PDU1 PGN's PDU specific byte is a destination address.
PGN_BITS_PDU1 = 0x03FF0000
PGN_BITS_PDU2 = 0x03FFFF00
REFUSED_BEFORE_SENDING = "value refused before sending"  # the library's words

FirmwareVersion = collections.namedtuple("FirmwareVersion", "main revision beta year week")

# PATH, then optionally ":PORT" (the CAN port) and "@BAUD" (the serial line speed).
_CHANNEL_RE = re.compile(r"^(?P<path>.+?)(?::(?P<port>[0-9]+))?(?:@(?P<baud>[0-9]+))?$")


def speed_code(bitrate):
    """CAN_SPEED_E code of a bit rate; ValueError for a rate the box does not run."""
    try:
        return _native.CAN_SPEEDS[int(bitrate)]
    except (KeyError, TypeError, ValueError):
        rates = ", ".join(str(r) for r in sorted(_native.CAN_SPEEDS))
        raise ValueError(f"bit rate {bitrate!r} not supported by the box (one of {rates})") \
            from None


def _whole(name, value):
    """`value` as an int; config files give numbers as text, so digit strings count too."""
    if isinstance(value, str) and re.fullmatch(r"-?[0-9]+", value.strip()):
        return int(value)
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    return value


def _flag(name, value):
    """`value` as a bool; config files give flags as text."""
    if isinstance(value, str):
        words = {"true": True, "1": True, "yes": True, "false": False, "0": False, "no": False}
        if value.strip().lower() in words:
            return words[value.strip().lower()]
    elif isinstance(value, (bool, int)) and value in (0, 1):
        return bool(value)
    raise ValueError(f"{name} must be True or False, not {value!r}")


def parse_channel(channel, can_port=None, serial_baudrate=None):
    """Splits "PATH[:PORT][@BAUD]" into (PATH, CAN port, line speed or None).

    `can_port` and `serial_baudrate` may say the same as the channel, not something else."""
    if not isinstance(channel, str) or not channel:
        raise ValueError(f"channel must be a serial port path or {SIMULATE!r}, not {channel!r}")
    m = _CHANNEL_RE.match(channel)
    path = m.group("path")
    port = None if m.group("port") is None else int(m.group("port"))
    baud = None if m.group("baud") is None else int(m.group("baud"))
    if port is not None and port not in (0, 1):
        raise ValueError(f"channel {channel!r}: the box has CAN ports 0 and 1, not {port}")
    if can_port is not None:
        can_port = _whole("can_port", can_port)
        if can_port not in (0, 1):
            raise ValueError(f"can_port must be 0 or 1, not {can_port!r}")
        if port is not None and port != can_port:
            raise ValueError(f"channel {channel!r} names CAN port {port}, can_port says {can_port}")
        port = can_port
    if serial_baudrate is not None:
        serial_baudrate = _whole("serial_baudrate", serial_baudrate)
        if baud is not None and baud != serial_baudrate:
            raise ValueError(f"channel {channel!r} names {baud} baud, "
                             f"serial_baudrate says {serial_baudrate}")
        baud = serial_baudrate
    if baud is not None and baud not in _native.SERIAL_BAUDRATES:
        rates = ", ".join(str(r) for r in _native.SERIAL_BAUDRATES)
        raise ValueError(f"serial line speed {baud!r} not spoken by the box (one of {rates})")
    return path, 0 if port is None else port, baud


def _open_failure(lib, handle, port_name, baud):
    """Why KV_VC_Init refused `port_name`: the library's reason, which names the port."""
    reason = _native.failure_reason(lib, handle)
    return reason or f"cannot open {port_name} at {baud} baud"


class _Box:
    """The open library handle for one serial port, shared by the buses of its CAN ports."""

    def __init__(self, path, serial_baudrate, simbox_args, wired):
        self.path = path
        self.wired = wired
        self.simulator = None
        self.handle = None
        self.queues: Dict[int, collections.deque] = {}
        self.j1939_ports = set()  # ports whose bus runs in J1939 mode
        # Records the full queues of the buses pushed out, by stream, under io_lock.
        self.queue_drops = {"rawCan": 0, "j1939": 0}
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
                port_name = self._simulate(serial_baudrate, simbox_args, wired)
            else:
                port_name = path
            self.handle = self.lib.CreateKVSDKClass()
            if not self.handle:
                raise CanInitializationError("the library could not create a handle")
            if not self.lib.KV_VC_Init(self.handle, os.fsencode(port_name), serial_baudrate):
                raise CanInitializationError(
                    _open_failure(self.lib, self.handle, port_name, serial_baudrate))
            # A box at another line speed, or none at all, leaves every command unanswered;
            # asking for the version tells that apart from a box that refuses a setting.
            if not self.lib.KV_VC_GetFWVer(self.handle, ctypes.byref(_native.FirmwareVersion())):
                raise CanInitializationError(
                    f"no answer from a box on {port_name} at {serial_baudrate} baud (no box "
                    "there, or it runs at another line speed: see serial_baudrate)")
        except BaseException:
            self.close()
            raise

    def _simulate(self, serial_baudrate, simbox_args, wired):
        extra = list(simbox_args)
        if wired:
            program = find_simbox()
            if program is not None and "--wired" not in simbox_options(program):
                raise CanInitializationError(f"{program} has no --wired option")
            extra.append("--wired")
        try:
            self.simulator = Simulator(serial_baudrate, extra)
        except OSError as e:
            raise CanInitializationError(str(e)) from e
        return self.simulator.path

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

    def lost(self):
        """Whether the serial port went away (the box unplugged, the simulator ended)."""
        return bool(self.handle and self.lib.KV_VC_IsPortLost(self.handle))

    def _require_port(self):
        if not self.lost():
            return
        if self.simulator is not None:
            raise CanOperationError("the port is lost: the simulated box (mivo-simbox) ended")
        raise CanOperationError(f"the port is lost: {self.path} went away (box unplugged?)")

    def command(self, name, *args):
        """Runs a library call that waits for the box's answer; its boolean result."""
        with self.cmd_lock:
            self._require_open()
            return bool(getattr(self.lib, name)(self.handle, *args))

    def checked_command(self, name, *args):
        """command() that gives the library's reason of a failure: None on success."""
        with self.cmd_lock:
            self._require_open()
            if getattr(self.lib, name)(self.handle, *args):
                return None
            return _native.failure_reason(self.lib, self.handle) or "no reason given"

    def write(self, record, call="KV_VC_CAN_Write"):
        with self.io_lock:
            self._require_open()
            self._require_port()
            if not getattr(self.lib, call)(self.handle, record):
                raise CanOperationError("the library could not queue the frame")

    def take(self, port):
        """The oldest frame received on `port`, or None; moves the library's queue first.
        Raises once the port is lost and nothing received is left."""
        with self.io_lock:
            self._require_open()
            queue = self.queues.get(port)
            if queue is None:
                raise CanOperationError("the bus is shut down")
            if not queue:
                self._pump(port)
            if queue:
                return queue.popleft()
            self._require_port()
            return None

    def ready_fd(self, port):
        """The library's descriptor that polls readable while received records of the stream
        of `port`'s bus (raw CAN or J1939) wait."""
        with self.io_lock:
            self._require_open()
            if port in self.j1939_ports:
                return self.lib.KV_VC_J1939_Get_Fd(self.handle)
            return self.lib.KV_VC_CAN_Get_Fd(self.handle)

    def lost_fd(self):
        """The library's descriptor that polls readable once the port is lost."""
        with self.io_lock:
            self._require_open()
            return self.lib.KV_VC_Port_Get_Fd(self.handle)

    def _pump(self, port):
        # Error reports first (the descriptors do not tell of them; every look takes them),
        # then records out of the library's queue of `port`'s stream until one for `port` came,
        # so that the stream's descriptor stays readable while records are left there.
        error = _native.CanError()
        for _ in range(max(0, self.lib.KV_VC_CAN_Error_Read_Count(self.handle))):
            if not self.lib.KV_VC_CAN_Error_Read(self.handle, ctypes.byref(error)):
                break
            queue = self.queues.get(error.port)
            if queue is not None:
                self._append(error.port, queue, _error_frame(error, time.time()))
        j1939 = port in self.j1939_ports
        if j1939:
            record, read, convert = (_native.J1939Message(), self.lib.KV_VC_J1939_Read_At,
                                     _j1939_to_message)
        else:
            record, read, convert = _native.CanMessage(), self.lib.KV_VC_CAN_Read_At, _to_message
        dwread = ctypes.c_uint32()
        arrival = ctypes.c_uint64()
        while read(self.handle, ctypes.byref(record), ctypes.byref(dwread),
                   ctypes.byref(arrival)):
            queue = self.queues.get(record.port)
            # Records of a port nobody listens to in this stream are dropped: the port has no
            # bus, or its bus runs in the other mode and these came before its switch.
            if queue is not None and (record.port in self.j1939_ports) == j1939:
                self._append(record.port, queue, convert(record, arrival.value / 1e6))
            if record.port == port:
                return

    def _append(self, port, queue, message):
        # A bus that is not read while another one of the box is: its oldest record goes,
        # counted in its stream.
        if len(queue) == queue.maxlen:
            self.queue_drops["j1939" if port in self.j1939_ports else "rawCan"] += 1
        queue.append(message)

    def drop_counters(self):
        with self.io_lock:
            self._require_open()
            counters = _native.DropCounters()
            self.lib.KV_VC_Get_Drop_Counters(self.handle, ctypes.byref(counters))
            dropped = {name: getattr(counters, name) for name in _native.DROP_COUNTER_FIELDS}
            for stream, count in self.queue_drops.items():
                dropped[stream] += count
            dropped["busQueue"] = sum(self.queue_drops.values())
            return dropped


def serial_ports():
    """The serial ports the library lists. A second handle would close the port of the
    process's open one, so while a box is open only its own port is named."""
    with _boxes_lock:
        if _box is not None:
            return [] if _box.path == SIMULATE else [_box.path]
        lib = _native.load()
        handle = lib.CreateKVSDKClass()
        if not handle:
            return []
        try:
            name = ctypes.create_string_buffer(_native.PORT_NAME_MAX)
            return [os.fsdecode(name.value) for i in range(lib.KV_VC_GetCommPortCount(handle))
                    if lib.KV_VC_GetCommPort(handle, i, name)]
        finally:
            lib.DisposeKVSDKClass(handle)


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


def _j1939_to_message(record, timestamp):
    """A J1939 message as a 29-bit data frame: the identifier built from priority, PGN and
    source address."""
    dlc = min(record.dlc, 8)
    return can.Message(
        timestamp=timestamp,
        arbitration_id=((record.p & 0x7) << 26) | ((record.pgn & 0x3FFFF) << 8) | record.sa,
        is_extended_id=True,
        dlc=dlc,
        data=bytes(record.data[:dlc]),
        channel=record.port,
        is_rx=True,
    )


def _j1939_pgn(can_filter):
    """The PGN the box's J1939 list can filter for in place of a python-can filter, or None
    when the filter leaves part of the PGN open (or passes no 29-bit identifier)."""
    if can_filter.get("extended") is False:
        return None
    can_id = int(can_filter["can_id"])
    mask = int(can_filter["can_mask"])
    pdu1 = (can_id >> 16) & 0xFF < 0xF0
    bits = PGN_BITS_PDU1 if pdu1 else PGN_BITS_PDU2
    if mask & bits != bits:
        return None
    return (can_id & bits) >> 8


def _error_frame(record, timestamp):
    """A CAN controller's error report as python-can's error frame: the status word, as the
    box sends it (big-endian), in data."""
    return can.Message(
        timestamp=timestamp,
        is_error_frame=True,
        arbitration_id=0,
        dlc=4,
        data=record.err_status.to_bytes(4, "big"),
        channel=record.port,
        is_rx=True,
    )


_boxes_lock = threading.Lock()
_box: Optional[_Box] = None


def _attach(path, port, serial_baudrate, simbox_args, wired, j1939):
    global _box
    with _boxes_lock:
        if _box is None:
            _box = _Box(path, serial_baudrate, simbox_args, wired)
        elif _box.path != path:
            raise CanInitializationError(
                f"{_box.path} is already open; the library serves one box per process")
        elif _box.wired != wired:
            raise CanInitializationError(
                f"the simulated box of this process runs {'with' if _box.wired else 'without'}"
                " wired=True; every bus on it must say the same")
        elif port in _box.queues:
            raise CanInitializationError(f"CAN port {port} of {path} is already open")
        with _box.io_lock:
            _box.queues[port] = collections.deque(maxlen=QUEUE_LIMIT)
            if j1939:
                _box.j1939_ports.add(port)
        return _box


def _detach(box, port):
    global _box
    with _boxes_lock:
        with box.io_lock:
            box.queues.pop(port, None)
            box.j1939_ports.discard(port)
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
        after a colon ("/dev/ttyUSB0:1") and the line speed after an at sign
        ("/dev/ttyUSB0:1@115200"); "simulate" starts mivo-simbox (found through the
        MIVO_SIMBOX environment variable, in the checkout's build tree or on PATH) and uses
        its pseudo-terminal.
    :param can_port: CAN port of the box, 0 (default) or 1.
    :param bitrate: 1000000, 800000, 500000, 250000, 200000 or 125000; None keeps the port's
        current setting. Other rates raise ValueError.
    :param serial_baudrate: line speed of the serial port, one of 115200, 230400, 460800,
        512000 and 921600 (default); the box answers at the one it is set to.
    :param filter_banks: how many filters go into the box's acceptance banks (0: none).
        Filters are always also checked on the host, so a box that cannot tell standard
        from extended identifiers still gives python-can's results.
    :param poll_interval: accepted for compatibility and otherwise unused: ``recv`` sleeps
        until a frame arrives, the port is lost or its timeout ends. Only where the library
        can make no descriptor to wait on does it bound, in seconds, the waits between looks.
    :param simbox_args: further mivo-simbox arguments for channel "simulate".
    :param wired: for channel "simulate": the simulated box's two CAN ports are wired to one
        bus without vehicle traffic, so a bus on "simulate" and one on "simulate:1" talk to
        each other.
    :param j1939: run the port in the box's J1939 mode: received J1939 messages arrive as
        29-bit frames, and filters that name whole PGNs go into the box's J1939 list.
    """

    def __init__(self, channel, can_port=None, bitrate=None, can_filters=None,
                 serial_baudrate=None, filter_banks=DEFAULT_FILTER_BANKS,
                 poll_interval=0.25, simbox_args=(), wired=False, fd=False,
                 data_bitrate=None, j1939=False, **kwargs):
        if fd:
            raise ValueError("the box speaks classic CAN only: fd=True is not supported")
        if data_bitrate is not None:
            raise ValueError("the box speaks classic CAN only: data_bitrate is not supported")
        path, port, baud = parse_channel(channel, can_port, serial_baudrate)
        baud = DEFAULT_SERIAL_BAUDRATE if baud is None else baud
        speed = None if bitrate is None else speed_code(bitrate)
        filter_banks = _whole("filter_banks", filter_banks)
        if filter_banks < 0:
            raise ValueError(f"filter_banks must be 0 or more, not {filter_banks}")
        if not isinstance(poll_interval, (int, float)) or not poll_interval > 0:
            raise ValueError(f"poll_interval must be a positive number of seconds, "
                             f"not {poll_interval!r}")
        if wired and path != SIMULATE:
            raise ValueError(f"wired=True is for channel {SIMULATE!r} only")
        j1939 = _flag("j1939", j1939)
        self.can_port = port
        self.channel = f"{path}:{port}"
        self.channel_info = f"Mivo box on {path}, CAN port {port}"
        self._filter_banks = filter_banks
        self._poll_interval = float(poll_interval)
        self._speed = speed
        self._state = BusState.ACTIVE
        self._box_filters = ()
        self._shut_down = False
        self.j1939 = j1939
        self._box = _attach(path, port, baud, tuple(simbox_args), bool(wired), j1939)
        try:
            mode, name = ((_native.MODE_J1939, "J1939") if j1939
                          else (_native.MODE_RAW_CAN, "raw CAN"))
            if not self._box.command("KV_VC_ModeActive", port, mode):
                raise CanInitializationError(f"the box refused {name} mode on port {port}")
            if speed is not None:
                cfg = _native.CanConfig(port=port, speed=speed)
                if not self._box.command("KV_VC_CAN_Config", cfg):
                    raise CanInitializationError(
                        f"the box refused {bitrate} bit/s on CAN port {port}")
            elif j1939:
                # The box's J1939 set-up: 250 kbit/s, the rate J1939 buses run at.
                if not self._box.command("KV_VC_J1939Port_Config", port):
                    raise CanInitializationError(
                        f"the box refused the J1939 set-up (250 kbit/s) of CAN port {port}")
                self._speed = _native.CAN_SPEEDS[250000]
            try:
                super().__init__(self.channel, can_filters=can_filters, **kwargs)
            except CanOperationError as e:  # the box refused the filters
                raise CanInitializationError(str(e)) from e
        except BaseException:
            _detach(self._box, port)
            raise

    @staticmethod
    def _detect_available_configs():
        """Both CAN ports of every serial port the library lists, and the simulated box where
        mivo-simbox is found."""
        try:
            paths = serial_ports()
        except OSError:  # no library: nothing can be opened
            return []
        if find_simbox() is not None:
            paths.append(SIMULATE)
        return [{"interface": "mivo", "channel": channel}
                for path in paths for channel in (path, f"{path}:1")]

    @property
    def simulator(self):
        """The mivo-simbox process (subprocess.Popen) behind channel "simulate", else None."""
        sim = self._box.simulator
        return None if sim is None else sim.process

    @property
    def box_filters(self):
        """What the box filters by for this port: the (id, mask) pairs of its acceptance banks,
        or in J1939 mode the PGNs on its J1939 list."""
        return self._box_filters

    @property
    def state(self):
        """BusState.PASSIVE while the port is silent (it listens, acknowledges nothing and
        sends nothing), else BusState.ACTIVE, as last set through this bus."""
        return self._state

    @state.setter
    def state(self, new_state):
        if new_state not in (BusState.ACTIVE, BusState.PASSIVE):
            raise ValueError(f"the box's port can be ACTIVE or PASSIVE, not {new_state}")
        self._require_running()
        if self._speed is None:
            # Speed and silent mode travel in one command: the speed has to be known.
            raise CanOperationError("open the bus with bitrate= to change its state")
        cfg = _native.CanConfig(port=self.can_port, speed=self._speed)
        silent = new_state == BusState.PASSIVE
        if not self._box.command("KV_VC_CAN_Config_Silent", cfg, silent):
            raise CanOperationError(f"the box refused silent mode {'on' if silent else 'off'} "
                                    f"on CAN port {self.can_port}")
        self._state = new_state

    def _require_running(self):
        if self._shut_down:
            raise CanOperationError("the bus is shut down")

    def _filter_command(self, type_, bank=0, can_id=0, mask=0):
        record = _native.CanFilterConfig(type=type_, port=self.can_port, bank=bank, mode=0,
                                         filterId=can_id, filterMask=mask)
        return self._box.command("KV_VC_CAN_Filter_Config", record)

    def _apply_filters(self, filters):
        # Whatever the box holds, BusABC checks every frame against `filters` as well: the
        # banks only spare the serial line and the queues the frames nobody wants.
        self._require_running()
        if self.j1939:
            self._apply_j1939_filters(filters)
            return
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

    def _j1939_filter_command(self, type_, pgn=0):
        """Runs a J1939 filter call; raises with the library's reason when the box refuses
        or does not answer. False when the library refused the value before sending it."""
        reason = self._box.checked_command("KV_VC_J1939Filter_Config", type_, self.can_port, pgn)
        if reason is None:
            return True
        if reason.startswith(REFUSED_BEFORE_SENDING):
            return False
        what = "clear the J1939 filters" if type_ == _native.J1939_FILTER_RESET else \
            f"add PGN 0x{pgn:X} to the J1939 filters"
        raise CanOperationError(f"CAN port {self.can_port}: could not {what}: {reason}")

    def _apply_j1939_filters(self, filters):
        # The box's list passes only the PGNs on it, so it can stand in for the filters only
        # when every one of them names a whole PGN; otherwise the host does all the filtering.
        self._box_filters = ()
        self._j1939_filter_command(_native.J1939_FILTER_RESET)
        if not filters:
            return
        pgns = [_j1939_pgn(f) for f in filters]
        if None in pgns:
            return
        pgns = list(dict.fromkeys(pgns))  # two filters of one PGN (other sources): one entry
        if len(pgns) > self._filter_banks:
            return
        try:
            for pgn in pgns:
                if not self._j1939_filter_command(_native.J1939_FILTER_ADD, pgn):
                    # A PGN the box's table lacks: it cannot filter for it.
                    log.info("CAN port %d: the box cannot filter for PGN 0x%X, filtering on "
                             "the host", self.can_port, pgn)
                    self._j1939_filter_command(_native.J1939_FILTER_RESET)
                    return
        except CanOperationError:
            # The PGNs added so far would go on filtering unseen.
            self._box.command("KV_VC_J1939Filter_Config", _native.J1939_FILTER_RESET,
                              self.can_port, 0)
            raise
        self._box_filters = tuple(pgns)

    def _recv_internal(self, timeout):
        self._require_running()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            msg = self._box.take(self.can_port)
            if msg is not None:
                return msg, False
            left = None
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, False
            # Wakes as soon as a frame is queued or the port is lost (take() then raises).
            fds = [fd for fd in (self._box.ready_fd(self.can_port), self._box.lost_fd())
                   if fd >= 0]
            wait = left
            if len(fds) < 2:
                # Without both descriptors, what has none is seen only at the next look.
                wait = self._poll_interval if left is None else min(self._poll_interval, left)
            if fds:
                select.select(fds, [], [], wait)
            else:
                time.sleep(wait)

    def send(self, msg, timeout=None):
        # The library queues the frame for its transmit thread and never blocks: `timeout`
        # has nothing to wait for.
        self._require_running()
        if msg.is_error_frame or msg.is_fd:
            raise ValueError("the box sends classic CAN data and remote frames only")
        limit = 0x1FFFFFFF if msg.is_extended_id else 0x7FF
        if not 0 <= msg.arbitration_id <= limit:
            raise ValueError(f"identifier 0x{msg.arbitration_id:X} out of range")
        if not 0 <= msg.dlc <= 8 or len(msg.data) > 8:
            raise ValueError("a classic CAN frame carries at most 8 bytes")
        if self.j1939 and msg.is_extended_id and not msg.is_remote_frame:
            # Priority, PGN and source address out of the identifier; the library builds it
            # back from them.
            record = _native.J1939Message(port=self.can_port, p=msg.arbitration_id >> 26,
                                          pgn=(msg.arbitration_id >> 8) & 0x3FFFF,
                                          sa=msg.arbitration_id & 0xFF, dlc=msg.dlc)
            for i, b in enumerate(msg.data):
                record.data[i] = b
            self._box.write(record, "KV_VC_J1939_Write")
            return
        record = _native.CanMessage(port=self.can_port, id=msg.arbitration_id,
                                    mode=1 if msg.is_extended_id else 0,
                                    rtr=1 if msg.is_remote_frame else 0, dlc=msg.dlc)
        if not msg.is_remote_frame:
            for i, b in enumerate(msg.data):
                record.data[i] = b
        self._box.write(record)

    def drop_counters(self):
        """What was lost since the box was opened, as a dict: records the library's queues
        dropped for lack of room ("rawCan", "j1939", "obd2", "j1708", "sensor", "other") and
        what its receiver gave up ("rejectedBytes", "rejectedFrames"). "busQueue" counts the
        frames and error frames that the queue of a bus (QUEUE_LIMIT records) pushed out
        because that bus was not read while another bus of the box was; they are in "rawCan"
        too, or in "j1939" for a bus in J1939 mode. Counts are for the whole box, both CAN ports
        together."""
        self._require_running()
        return self._box.drop_counters()

    def firmware_version(self):
        """The box's FirmwareVersion, or None when it does not answer."""
        self._require_running()
        ver = _native.FirmwareVersion()
        if not self._box.command("KV_VC_GetFWVer", ctypes.byref(ver)):
            return None
        return FirmwareVersion(ver.main, ver.revision, ver.beta, ver.year, ver.week)

    def fileno(self):
        """A descriptor that polls readable while received frames wait (python-can's
        asyncio Notifier watches it); only poll it, never read it."""
        self._require_running()
        return self._box.ready_fd(self.can_port)

    def shutdown(self):
        if self._shut_down:
            return
        try:
            super().shutdown()
            # The banks would go on filtering for whoever opens the port next.
            if self._box_filters and not self._box.lost():
                if self.j1939:
                    cleared = self._box.command("KV_VC_J1939Filter_Config",
                                                _native.J1939_FILTER_RESET, self.can_port, 0)
                else:
                    cleared = self._filter_command(_native.FILTER_RESET)
                if not cleared:
                    log.warning("CAN port %d: the box did not clear its filters", self.can_port)
                self._box_filters = ()
        finally:
            self._shut_down = True
            _detach(self._box, self.can_port)
