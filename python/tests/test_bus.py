"""Tests of the "mivo" python-can interface against the simulated box.

Needs the "mivo" entry point on the path (see python/CMakeLists.txt), MIVOSDK_NEW_LIB and
MIVO_SIMBOX; the tests that need a box are skipped without the last two. Run as a script,
the file exits with 77 (skipped) when python-can is not importable.
"""

import asyncio
import contextlib
import fcntl
import io
import importlib.metadata
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from unittest import mock

try:
    import can
except ImportError:
    can = None

if can is not None:
    import mivo_can
    import mivo_can.bus as mivo_bus
    from can.bus import BusState
    from mivo_can import _simbox

# Traffic of the simulated vehicle on each port.
PORT0_IDS = {0x0CF00400, 0x18FEF100, 0x123, 0x2A0}
PORT1_IDS = {0x18FEEE00, 0x3E9, 0x7FF}
EXTENDED_IDS = {0x0CF00400, 0x18FEF100, 0x18FEEE00}

MAX_FRAMES = 400  # bound on frames looked at while waiting for something
RECV_TIMEOUT = 2.0


def have_box():
    return bool(os.environ.get("MIVOSDK_NEW_LIB") and os.environ.get("MIVO_SIMBOX"))


def frames(read, count=MAX_FRAMES):
    """Up to `count` frames from read(timeout); stops at the first timeout."""
    for _ in range(count):
        msg = read(RECV_TIMEOUT)
        if msg is None:
            return
        yield msg


def raw_frames(bus, count=MAX_FRAMES):
    """What the bus hands to python-can's filtering, before it."""
    return frames(lambda t: bus._recv_internal(t)[0], count)


def until(read, done):
    """Frames read until done(frames so far) holds (bounded)."""
    got = []
    for msg in frames(read):
        got.append(msg)
        if done(got):
            break
    return got


def until_ids(read, wanted):
    """Frames read until every id in `wanted` has been seen (bounded)."""
    return until(read, lambda got: wanted <= {m.arbitration_id for m in got})


class QuietListener(can.Listener if can is not None else object):
    """Takes the notifier's errors so that its thread ends without a traceback."""

    def on_message_received(self, msg):
        pass

    def on_error(self, exc):
        pass


def receive_in_event_loop(test, bus, count):
    """`count` messages through an asyncio Notifier, which watches bus.fileno() in the loop."""
    async def receive():
        reader = can.AsyncBufferedReader()
        notifier = can.Notifier(bus, [reader], loop=asyncio.get_running_loop())
        try:
            # The loop watches the descriptor: no reader thread was started.
            test.assertEqual(notifier._readers, [bus.fileno()])
            return [await asyncio.wait_for(reader.get_message(), RECV_TIMEOUT)
                    for _ in range(count)]
        finally:
            notifier.stop()

    return asyncio.run(receive())


def small_bus_queues(test):
    """Each bus keeps 20 records during the test."""
    test.addCleanup(setattr, mivo_bus, "QUEUE_LIMIT", mivo_bus.QUEUE_LIMIT)
    mivo_bus.QUEUE_LIMIT = 20


def unread_bus_drops(test, reader, idle):
    """Reads `reader` until the queue of `idle`, a bus of the same box nobody reads, has pushed
    records out; checks that `idle` kept its newest 20 (see small_bus_queues) and gives the
    drop counters, which are the box's."""
    test.assertEqual(reader.drop_counters()["busQueue"], 0)
    deadline = time.monotonic() + 10
    while reader.drop_counters()["busQueue"] == 0 and time.monotonic() < deadline:
        reader.recv(RECV_TIMEOUT)
    dropped = reader.drop_counters()
    test.assertGreater(dropped["busQueue"], 0)
    test.assertEqual(idle.drop_counters()["busQueue"], dropped["busQueue"])
    kept = [idle.recv(0) for _ in range(25)]
    test.assertEqual(sum(m is not None for m in kept[:20]), 20)
    return dropped


def obd_request(can_id, extended, pid=0x0D):
    return can.Message(arbitration_id=can_id, is_extended_id=extended,
                       data=[0x02, 0x01, pid, 0, 0, 0, 0, 0])


def frame_fields(msg):
    return (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.dlc,
            bytes(msg.data))


def has_wired_simbox():
    program = _simbox.find_simbox() if can is not None else None
    return program is not None and "--wired" in _simbox.simbox_options(program)


def wait_pid_gone(pid, timeout):
    """Waits (on a pidfd, no polling) until process `pid` has ended; False on timeout."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], timeout)[0])
    finally:
        os.close(fd)


def subprocess_env(drop=()):
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    return env


@unittest.skipIf(can is None, "python-can is not importable")
class ChannelAndBitrateTest(unittest.TestCase):
    def test_entry_point_registers_the_interface(self):
        self.assertEqual(can.interfaces.BACKENDS.get("mivo"), ("mivo_can.bus", "MivoBus"))
        self.assertIs(can.interface._get_class_for_interface("mivo"), mivo_can.MivoBus)
        # The metadata pip would show tells the licence.
        meta = importlib.metadata.metadata("mivo_can")
        self.assertEqual(meta["License"], "MIT")
        self.assertIn("License :: OSI Approved :: MIT License", meta.get_all("Classifier"))

    def test_channel_spellings(self):
        parse = mivo_bus.parse_channel
        for args, expected in [
                (("/dev/ttyUSB0",), ("/dev/ttyUSB0", 0, None)),
                (("/dev/ttyUSB0:1",), ("/dev/ttyUSB0", 1, None)),
                (("/dev/ttyUSB0@115200",), ("/dev/ttyUSB0", 0, 115200)),
                (("/dev/ttyUSB0:1@460800",), ("/dev/ttyUSB0", 1, 460800)),
                (("/dev/ttyUSB0:0", 0), ("/dev/ttyUSB0", 0, None)),
                (("/dev/ttyUSB0", 1), ("/dev/ttyUSB0", 1, None)),
                (("/dev/ttyUSB0@512000", None, 512000), ("/dev/ttyUSB0", 0, 512000)),
                # As a config file gives them.
                (("/dev/ttyUSB0", "1", "230400"), ("/dev/ttyUSB0", 1, 230400)),
                (("simulate:1",), ("simulate", 1, None)),
                # Only digits after the last colon name a CAN port.
                (("/dev/odd:name",), ("/dev/odd:name", 0, None))]:
            with self.subTest(args=args):
                self.assertEqual(parse(*args), expected)

    def test_refused_arguments(self):
        # Each is refused before a simulator starts or a port is touched, with a message that
        # names what is wrong.
        cases = [
            (dict(fd=True), "fd=True"),
            (dict(data_bitrate=2000000), "data_bitrate"),
            (dict(filter_banks=-1), "filter_banks"),
            (dict(filter_banks="many"), "filter_banks"),
            (dict(filter_banks=True), "filter_banks"),
            (dict(can_port=1.5), "can_port"),
            (dict(bitrate=33333), "bit rate 33333"),
            (dict(channel="simulate:2"), "CAN ports 0 and 1, not 2"),
            (dict(channel="/dev/ttyUSB0:7"), "CAN ports 0 and 1, not 7"),
            (dict(can_port=2), "can_port must be 0 or 1"),
            (dict(channel="simulate:1", can_port=0), "names CAN port 1"),
            (dict(serial_baudrate=12345), "serial line speed 12345"),
            (dict(channel="simulate@9600"), "serial line speed 9600"),
            (dict(channel="simulate@115200", serial_baudrate=921600), "names 115200 baud"),
            (dict(channel="/dev/ttyUSB0", wired=True), "wired=True"),
            (dict(poll_interval=0), "poll_interval"),
            (dict(j1939="maybe"), "j1939 must be True or False"),
            (dict(j1939=2), "j1939 must be True or False"),
            (dict(channel=""), "channel"),
            (dict(channel=3), "channel"),
        ]
        with mock.patch.object(mivo_bus, "Simulator") as simulator:
            for kwargs, words in cases:
                kwargs.setdefault("channel", "simulate")
                with self.subTest(**kwargs):
                    with self.assertRaises(ValueError) as caught:
                        can.Bus(interface="mivo", **kwargs)
                    self.assertIn(words, str(caught.exception))
            simulator.assert_not_called()
        self.assertIsNone(mivo_bus._box)

    def test_bitrates_map_to_speed_codes(self):
        expected = {1000000: 0, 800000: 1, 500000: 2, 250000: 3, 200000: 4, 125000: 5}
        self.assertEqual({r: mivo_bus.speed_code(r) for r in expected}, expected)
        for bad in (100000, 0, 500001, None, "fast"):
            with self.subTest(bitrate=bad), self.assertRaises(ValueError):
                mivo_bus.speed_code(bad)


@unittest.skipIf(can is None, "python-can is not importable")
@unittest.skipUnless(have_box(), "MIVOSDK_NEW_LIB and MIVO_SIMBOX not set")
class SimulatedBoxTest(unittest.TestCase):
    def open(self, **kwargs):
        kwargs.setdefault("channel", "simulate")
        bus = can.Bus(interface="mivo", **kwargs)
        self.addCleanup(bus.shutdown)
        return bus

    def setUp(self):
        # Registered first, so it runs after the buses' shutdowns: every test leaves the
        # process without a box, as the next one expects.
        self.addCleanup(lambda: self.assertIsNone(mivo_bus._box))

    def simulator(self, baudrate=921600):
        """A simulated box that the test runs itself: its pseudo-terminal is opened as any
        serial port would be."""
        sim = mivo_bus.Simulator(baudrate)
        self.addCleanup(sim.stop)
        return sim

    def read_bank(self, bus, port, bank):
        """(id, mask) of a CAN filter bank as the box reports it (a whole one-second wait)."""
        record = mivo_bus._native.CanFilterConfig(port=port, bank=bank)
        self.assertTrue(bus._box.command("KV_VC_CAN_Filter_Get", mivo_bus.ctypes.byref(record)))
        return record.filterId, record.filterMask

    def test_notifier_delivers_the_vehicle_traffic(self):
        started = time.time()  # before the open: frames queue from the open on
        bus = self.open(bitrate=500000)
        self.assertIsInstance(bus, mivo_can.MivoBus)
        printed = io.StringIO()
        reader = can.BufferedReader()
        notifier = can.Notifier(bus, [can.Printer(file=printed), reader], timeout=0.1)
        try:
            got = until(reader.get_message, lambda got: PORT0_IDS <= {
                m.arbitration_id for m in got} and [m.arbitration_id for m in got].count(0x123) > 2)
            printed = printed.getvalue()  # the notifier closes the file when it stops
        finally:
            notifier.stop()
        ids = {m.arbitration_id for m in got}
        self.assertEqual(ids, PORT0_IDS)
        for m in got:
            self.assertEqual(m.channel, 0)
            self.assertEqual(m.is_extended_id, m.arbitration_id in EXTENDED_IDS)
            self.assertFalse(m.is_remote_frame)
            self.assertEqual(len(m.data), m.dlc)
            self.assertTrue(started <= m.timestamp <= time.time())
        dlcs = {m.arbitration_id: m.dlc for m in got}
        self.assertEqual(dlcs, {0x0CF00400: 8, 0x18FEF100: 8, 0x123: 4, 0x2A0: 2})
        # 0x123 counts the simulator's rounds: none lost or doubled between queue and reader.
        rounds = [int.from_bytes(m.data, "big") for m in got if m.arbitration_id == 0x123]
        self.assertGreater(len(rounds), 1)
        self.assertEqual(rounds, list(range(rounds[0], rounds[0] + len(rounds))))
        self.assertIn("18fef100", printed)
        self.assertIn("0123", printed)

    def test_asyncio_notifier_watches_the_descriptor(self):
        started = time.time()
        bus = self.open()
        self.assertGreaterEqual(bus.fileno(), 0)
        got = receive_in_event_loop(self, bus, 12)
        self.assertLessEqual({m.arbitration_id for m in got}, PORT0_IDS)
        stamps = [m.timestamp for m in got]
        self.assertEqual(stamps, sorted(stamps))
        self.assertTrue(started <= stamps[0] and stamps[-1] <= time.time())
        rounds = [int.from_bytes(m.data, "big") for m in got if m.arbitration_id == 0x123]
        if rounds:  # 0x123 counts the simulator's rounds: none lost or doubled
            self.assertEqual(rounds, list(range(rounds[0], rounds[0] + len(rounds))))

    def test_each_port_receives_only_its_frames(self):
        bus1 = self.open(channel="simulate:1")
        got = until_ids(bus1.recv, PORT1_IDS)
        self.assertEqual({m.arbitration_id for m in got}, PORT1_IDS)
        self.assertEqual({m.channel for m in got}, {1})
        keepalive = next(m for m in got if m.arbitration_id == 0x7FF)
        self.assertEqual((keepalive.dlc, keepalive.data), (0, bytearray()))

        # A second bus on the other port shares the box; the two streams stay apart.
        bus0 = self.open(channel="simulate", can_port=0, bitrate=500000)
        self.assertEqual({m.arbitration_id for m in until_ids(bus0.recv, PORT0_IDS)}, PORT0_IDS)
        self.assertEqual({m.arbitration_id for m in until_ids(bus1.recv, PORT1_IDS)}, PORT1_IDS)
        self.assertIs(bus0.simulator, bus1.simulator)

        with self.assertRaises(can.CanInitializationError):
            can.Bus(interface="mivo", channel="simulate", can_port=1)
        with self.assertRaises(can.CanInitializationError):  # one box per process
            can.Bus(interface="mivo", channel="/dev/ttyUSB9")

    def test_sent_requests_reach_the_vehicle(self):
        # The simulated engine controller answers OBD-II requests on the port they came from,
        # so an answer proves that identifier, format, data and port arrived.
        answers = [{"can_id": 0x7E8, "can_mask": 0x7FF, "extended": False},
                   {"can_id": 0x18DAF110, "can_mask": 0x1FFFFFFF, "extended": True}]
        for port in (0, 1):
            bus = self.open(can_port=port, can_filters=answers)
            for request, extended, answer in [(0x7DF, False, 0x7E8), (0x7E0, False, 0x7E8),
                                              (0x18DB33F1, True, 0x18DAF110)]:
                with self.subTest(port=port, request=hex(request)):
                    bus.send(obd_request(request, extended, pid=0x0C))
                    msg = bus.recv(RECV_TIMEOUT)
                    self.assertIsNotNone(msg)
                    self.assertEqual((msg.arbitration_id, msg.is_extended_id, msg.channel),
                                     (answer, extended, port))
                    self.assertEqual(bytes(msg.data[:3]), b"\x04\x41\x0c")
            bus.shutdown()

    def test_send_refuses_what_the_box_cannot_carry(self):
        bus = self.open()
        bus.send(can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True,
                             dlc=8))
        bus.send(can.Message(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=b""))
        for bad in [can.Message(arbitration_id=0x800, is_extended_id=False),
                    can.Message(arbitration_id=0x20000000, is_extended_id=True),
                    can.Message(arbitration_id=1, is_fd=True, data=bytes(12)),
                    can.Message(arbitration_id=1, is_error_frame=True)]:
            with self.subTest(msg=str(bad)), self.assertRaises(ValueError):
                bus.send(bad)

    def test_every_bitrate_is_accepted_by_the_box(self):
        anchor = self.open(can_port=1)  # keeps the simulator up between the buses of port 0
        for bitrate in sorted(mivo_bus._native.CAN_SPEEDS):
            with self.subTest(bitrate=bitrate):
                bus = can.Bus(interface="mivo", channel="simulate", bitrate=bitrate)
                try:
                    self.assertIsNotNone(bus.recv(RECV_TIMEOUT))
                finally:
                    bus.shutdown()
        self.assertIsNotNone(anchor.recv(RECV_TIMEOUT))

    def test_one_filter_is_held_by_the_box(self):
        for can_id, mask in [(0x123, 0x7FF), (0x18FEF100, 0x1FFFFFFF)]:
            with self.subTest(can_id=hex(can_id)):
                bus = self.open(can_filters=[{"can_id": can_id, "can_mask": mask}])
                self.assertEqual(bus.box_filters, ((can_id, mask),))
                # Frames queued before the bank was set may still come; from the second match
                # on, the box forwards nothing else.
                raw = [m.arbitration_id for m in raw_frames(bus, 20)]
                second = [i for i, a in enumerate(raw) if a == can_id][1]
                self.assertEqual(set(raw[second:]), {can_id})
                self.assertGreater(len(raw) - second, 3)

                bus.set_filters(None)
                self.assertEqual(bus.box_filters, ())
                self.assertEqual({m.arbitration_id for m in until_ids(bus.recv, PORT0_IDS)},
                                 PORT0_IDS)
                bus.shutdown()

    def test_host_filters_what_the_box_does_not(self):
        wanted = [{"can_id": 0x123, "can_mask": 0x7FF},
                  {"can_id": 0x18FEF100, "can_mask": 0x1FFFFFFF}]
        for kwargs in [dict(filter_banks=0), dict(filter_banks=1)]:
            with self.subTest(**kwargs):
                bus = self.open(can_filters=wanted, **kwargs)
                self.assertEqual(bus.box_filters, ())
                got = [m.arbitration_id for m in frames(bus.recv, 20)]
                self.assertEqual(set(got), {0x123, 0x18FEF100})
                bus.shutdown()

        # The box's banks cannot tell standard from extended identifiers: a bank for the
        # standard id 0x100 also passes 0x18FEF100, which the host then drops.
        bus = self.open(can_filters=[{"can_id": 0x100, "can_mask": 0x7FF, "extended": False},
                                     {"can_id": 0x123, "can_mask": 0x7FF}])
        self.assertEqual(bus.box_filters, ((0x100, 0x7FF), (0x123, 0x7FF)))
        self.assertIn(0x18FEF100, {m.arbitration_id for m in raw_frames(bus, 10)})
        self.assertEqual({m.arbitration_id for m in frames(bus.recv, 10)}, {0x123})

    def test_firmware_version(self):
        ver = self.open().firmware_version()
        self.assertIsNotNone(ver)
        self.assertTrue(all(isinstance(v, int) for v in ver))

    def test_trace_lines_are_debug_records_of_can_mivo(self):
        # Standard output, at the descriptor the library would write to, stays the caller's.
        with tempfile.TemporaryFile() as out, self.assertLogs("can.mivo", "DEBUG") as logs:
            saved = os.dup(1)
            os.dup2(out.fileno(), 1)
            try:
                self.open().shutdown()
            finally:
                os.dup2(saved, 1)
                os.close(saved)
            out.seek(0)
            self.assertEqual(out.read(), b"")
        traced = [(r.levelname, r.getMessage()) for r in logs.records]
        self.assertIn(("DEBUG", "Create"), traced)
        self.assertIn(("DEBUG", "DisposeKVSDKClass"), traced)

    def test_box_refusing_the_setup_fails_the_open(self):
        started = []

        class Recorded(mivo_bus.Simulator):
            def __init__(self, *args):
                super().__init__(*args)
                started.append(self)

        with mock.patch.object(mivo_bus, "Simulator", Recorded):
            with self.assertRaises(can.CanInitializationError):
                can.Bus(interface="mivo", channel="simulate", simbox_args=["--ack-status", "1"])
        self.assertEqual(len(started), 1)
        self.assertFalse(started[0].running)

    def test_shutdown_stops_the_simulator(self):
        with can.Bus(interface="mivo", channel="simulate") as bus:
            simulator = bus.simulator
            self.assertIsNone(simulator.poll())
        self.assertIsNotNone(simulator.poll())
        bus.shutdown()  # a second time does nothing
        with self.assertRaises(can.CanOperationError):
            bus.recv(0)
        with self.assertRaises(can.CanOperationError):
            bus.send(can.Message(arbitration_id=0x123, is_extended_id=False))

    def test_shutdown_under_a_waiting_reader(self):
        # The handle goes away while another thread polls it: that thread gets an error,
        # never a freed handle.
        bus = self.open(can_filters=[{"can_id": 0x555, "can_mask": 0x7FF}])  # nothing comes
        notifier = can.Notifier(bus, [QuietListener()], timeout=0.1)
        time.sleep(0.05)
        bus.shutdown()
        notifier.stop(timeout=5)
        self.assertTrue(notifier.exception is None
                        or isinstance(notifier.exception, can.CanOperationError))

    def test_open_failures_say_why(self):
        sim = self.simulator()
        # The lock that a second program would meet; flock locks are per open file, so this
        # process's own open below meets it as well.
        holder = os.open(sim.path, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with self.assertRaises(can.CanInitializationError) as caught:
                can.Bus(interface="mivo", channel=sim.path)
        finally:
            os.close(holder)
        self.assertEqual(str(caught.exception),
                         f"port busy: {sim.path} is in use by pid {os.getpid()} "
                         f"({open('/proc/self/comm').read().strip()})")

        with self.assertRaises(can.CanInitializationError) as caught:
            can.Bus(interface="mivo", channel="/dev/mivo-no-such-port")
        self.assertIn("no such port: /dev/mivo-no-such-port", str(caught.exception))

        # A box that runs at another line speed hears nothing (one unanswered wait, ~1 s).
        with self.assertRaises(can.CanInitializationError) as caught:
            can.Bus(interface="mivo", channel=sim.path, serial_baudrate=115200)
        self.assertIn(f"no answer from a box on {sim.path} at 115200 baud", str(caught.exception))

        # The same box at its own speed, named in the channel.
        with can.Bus(interface="mivo", channel=f"{sim.path}:1@921600") as bus:
            self.assertEqual(bus.channel, f"{sim.path}:1")
            self.assertEqual({m.channel for m in frames(bus.recv, 5)}, {1})

    def test_detected_configs_open_and_leave_an_open_bus_alone(self):
        configs = can.detect_available_configs("mivo")
        self.assertIn({"interface": "mivo", "channel": "simulate"}, configs)
        self.assertIn({"interface": "mivo", "channel": "simulate:1"}, configs)
        for c in configs:
            if not c["channel"].endswith(":1"):
                self.assertIn({"interface": "mivo", "channel": c["channel"] + ":1"}, configs)

        # With a box open, listing must not take its port away (a second library handle
        # would), and the open port is listed.
        sim = self.simulator()
        bus = self.open(channel=sim.path)
        self.assertIsNotNone(bus.recv(RECV_TIMEOUT))
        configs = can.detect_available_configs("mivo")
        self.assertIn({"interface": "mivo", "channel": sim.path}, configs)
        self.assertIn({"interface": "mivo", "channel": f"{sim.path}:1"}, configs)
        self.assertEqual(len(list(frames(bus.recv, 10))), 10)

    def test_passive_state_is_the_silent_mode(self):
        bus = self.open(bitrate=250000)
        self.assertEqual(bus.state, BusState.ACTIVE)
        for state in (BusState.PASSIVE, BusState.ACTIVE, BusState.PASSIVE):
            bus.state = state
            self.assertEqual(bus.state, state)
        with self.assertRaises(ValueError):
            bus.state = BusState.ERROR
        self.assertEqual(bus.state, BusState.PASSIVE)

        # Without a known bit rate there is no command that carries the silent mode.
        unknown = self.open(channel="simulate:1")
        with self.assertRaises(can.CanOperationError):
            unknown.state = BusState.PASSIVE
        self.assertEqual(unknown.state, BusState.ACTIVE)

        refusing = mock.patch.object(mivo_bus._Box, "command", return_value=False)
        with refusing, self.assertRaises(can.CanOperationError):
            bus.state = BusState.ACTIVE
        self.assertEqual(bus.state, BusState.PASSIVE)

    def test_a_shut_down_bus_refuses_while_another_keeps_the_box(self):
        bus0 = self.open(can_filters=[{"can_id": 0x7E8, "can_mask": 0x7FF}])
        bus1 = self.open(channel="simulate:1", can_filters=[{"can_id": 0x7E8, "can_mask": 0x7FF}])
        bus0.shutdown()
        with self.assertRaises(can.CanOperationError):
            bus0.send(obd_request(0x7DF, False))
        with self.assertRaises(can.CanOperationError):
            bus0.recv(0)
        with self.assertRaises(can.CanOperationError):
            bus0.set_filters(None)
        bus1.send(obd_request(0x7DF, False))
        answer = bus1.recv(RECV_TIMEOUT)
        self.assertEqual((answer.arbitration_id, answer.channel), (0x7E8, 1))
        self.assertIsNone(bus1.recv(0.3))  # one request, one answer

        # The box that bus1 keeps is not wired: a wired bus cannot join it.
        with self.assertRaises(can.CanInitializationError) as caught:
            can.Bus(interface="mivo", channel="simulate", wired=True)
        self.assertIn("wired=True", str(caught.exception))

    def test_shutdown_removes_the_bus_filters_from_the_box(self):
        # Two filter reads of the box, a second each.
        anchor = self.open(channel="simulate:1")
        bus = self.open(can_filters=[{"can_id": 0x123, "can_mask": 0x7FF}])
        self.assertEqual(self.read_bank(anchor, 0, 0), (0x123, 0x7FF))
        bus.shutdown()
        self.assertEqual(self.read_bank(anchor, 0, 0), (0, 0))

    def test_a_lost_port_fails_send_and_recv(self):
        for name, start in [("simulate", None), ("plain port", self.simulator)]:
            with self.subTest(name):
                sim = start() if start else None
                bus = can.Bus(interface="mivo", channel=sim.path if sim else "simulate")
                try:
                    self.assertIsNotNone(bus.recv(RECV_TIMEOUT))
                    process = sim.process if sim else bus.simulator
                    process.kill()  # the box unplugged
                    process.wait()
                    with self.assertRaises(can.CanOperationError) as caught:
                        # What arrived before still comes; then an error, not a timeout.
                        for _ in frames(bus.recv):
                            pass
                    self.assertIn("lost", str(caught.exception))
                    with self.assertRaises(can.CanOperationError):
                        bus.send(obd_request(0x7DF, False))
                finally:
                    bus.shutdown()

    def test_a_lost_port_ends_a_recv_that_waits_without_timeout(self):
        # A wired box sends nothing unasked: only the loss can end the wait, and with
        # poll_interval=30 no look on a timer would come in time. Without the library's loss
        # descriptor (none could be made), poll_interval bounds the waits between looks.
        no_loss_fd = mock.patch.object(mivo_bus._Box, "lost_fd", return_value=-1)
        for name, j1939, poll_interval, patch in [("raw CAN", False, 30, None),
                                                   ("J1939", True, 30, None),
                                                   ("no loss descriptor", False, 0.05,
                                                    no_loss_fd)]:
            with self.subTest(name), patch or contextlib.nullcontext():
                bus = can.Bus(interface="mivo", channel="simulate", wired=True, j1939=j1939,
                              poll_interval=poll_interval)
                try:
                    outcome = []

                    def wait():
                        # J1939 mode sets the port's rate itself, and the wired box reports
                        # it as wrong every 100 ms: those reports come as error frames.
                        try:
                            while True:
                                msg = bus.recv(timeout=None)
                                if not msg.is_error_frame:
                                    outcome.append(msg)
                                    return
                        except can.CanOperationError as e:
                            outcome.append(e)

                    waiter = threading.Thread(target=wait, daemon=True)
                    waiter.start()
                    time.sleep(0.3)  # lets recv settle into its wait
                    self.assertEqual(outcome, [])
                    bus.simulator.kill()  # the box unplugged
                    bus.simulator.wait()
                    killed = time.monotonic()
                    waiter.join(5)
                    self.assertFalse(waiter.is_alive(), "recv still waits after the loss")
                    self.assertLess(time.monotonic() - killed, 1.5)
                    self.assertIsInstance(outcome[0], can.CanOperationError)
                    self.assertIn("lost", str(outcome[0]))
                finally:
                    bus.shutdown()

    def test_error_reports_become_error_frames(self):
        def errors(bus, count):
            got = until(bus.recv, lambda got: sum(m.is_error_frame for m in got) >= count)
            return [m for m in got if m.is_error_frame]

        # The simulated vehicle's buses run at 500 kbit/s only: a port set to 125 kbit/s
        # reports errors (error passive, a stuff error).
        bus1 = self.open(channel="simulate:1", bitrate=125000,
                         simbox_args=["--bus-rate", "500000"])
        wrong_rate = errors(bus1, 1)[0]
        self.assertEqual((wrong_rate.channel, bytes(wrong_rate.data)),
                         (1, bytes.fromhex("80000013")))
        self.assertEqual(wrong_rate.dlc, 4)
        self.assertTrue(wrong_rate.is_rx)

        # On demand (error warning), on a port at its bus's rate.
        bus0 = self.open(channel="simulate", can_port=0)
        bus0.simulator.send_signal(signal.SIGUSR1)
        asked = errors(bus0, 1)[0]
        self.assertEqual((asked.channel, bytes(asked.data)), (0, bytes.fromhex("00600001")))

    def test_drop_counters(self):
        # A round every millisecond fills the library's queue of 1000 frames while nobody
        # reads; what it could not keep is counted.
        bus = self.open(simbox_args=["--can-period", "1"])
        self.assertIsNotNone(bus.recv(RECV_TIMEOUT))
        first = bus.drop_counters()
        self.assertEqual(set(first), {"rawCan", "j1939", "obd2", "j1708", "sensor", "other",
                                      "rejectedBytes", "rejectedFrames", "busQueue"})
        deadline = time.monotonic() + 5
        while bus.drop_counters()["rawCan"] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreater(bus.drop_counters()["rawCan"], 0)
        bus.shutdown()
        with self.assertRaises(can.CanOperationError):
            bus.drop_counters()

    def test_a_bus_left_unread_counts_what_its_queue_drops(self):
        # Reading port 0 moves port 1's frames into port 1's queue too; unread, it fills and
        # pushes out its oldest, counted.
        small_bus_queues(self)
        reader = self.open(simbox_args=["--can-period", "1"])
        idle = self.open(channel="simulate:1")
        dropped = unread_bus_drops(self, reader, idle)
        self.assertGreaterEqual(dropped["rawCan"], dropped["busQueue"])

    @unittest.skipUnless(has_wired_simbox(), "this mivo-simbox has no --wired option yet")
    def test_wired_ports_talk_to_each_other(self):
        start = time.time()
        node0 = self.open(wired=True)
        node1 = self.open(channel="simulate:1", wired=True)
        self.assertIsNone(node1.recv(0.3))  # no vehicle on the wired bus
        sent = [can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x01\x02"),
                can.Message(arbitration_id=0x18DAF110, is_extended_id=True, data=bytes(range(8))),
                can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True,
                            dlc=3),
                can.Message(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=b"")]
        for sender, receiver in [(node0, node1), (node1, node0)]:
            for msg in sent:
                with self.subTest(sender=sender.channel, msg=str(msg)):
                    sender.send(msg)
                    got = receiver.recv(RECV_TIMEOUT)
                    self.assertIsNotNone(got)
                    self.assertEqual(frame_fields(got), frame_fields(msg))
                    self.assertEqual(got.channel, receiver.can_port)
                    self.assertTrue(start <= got.timestamp <= time.time())
            self.assertIsNone(sender.recv(0.2))  # not echoed to the sender

        node1.shutdown()
        with self.assertRaises(can.CanInitializationError) as caught:
            can.Bus(interface="mivo", channel="simulate:1")  # the box runs wired
        self.assertIn("wired=True", str(caught.exception))

    def test_simulator_ends_with_a_killed_interpreter(self):
        # The bus is opened from a thread that ends first: the simulator must outlive that
        # thread, yet end with the process.
        script = textwrap.dedent("""
            import sys, threading, can
            buses = []
            opener = threading.Thread(
                target=lambda: buses.append(can.Bus(interface="mivo", channel="simulate")))
            opener.start()
            opener.join()
            bus = buses[0]
            if bus.recv(5) is None or bus.simulator.poll() is not None:
                sys.exit("the simulator died with the thread that started it")
            print("simulator", bus.simulator.pid, flush=True)
            sys.stdin.read()
        """)
        child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, env=subprocess_env())
        self.addCleanup(child.stdin.close)
        self.addCleanup(child.stdout.close)
        # The library's trace lines come first.
        words = next((line.split() for line in child.stdout
                      if line.startswith(b"simulator ")), [b"", b"none"])
        self.assertTrue(words[1].isdigit(), "the child printed no simulator pid")
        simbox = int(words[1])
        self.addCleanup(lambda: wait_pid_gone(simbox, 0) or os.kill(simbox, signal.SIGKILL))
        child.kill()
        child.wait()
        self.assertTrue(wait_pid_gone(simbox, 10), "mivo-simbox outlived its killed parent")

    def test_checkout_build_found_without_environment(self):
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        if not any(os.path.exists(os.path.join(root, "build", p, "native", "libMivoSDK_New.so"))
                   for p in ("release", "debug")):
            self.skipTest("no plain (release or debug) build in this checkout")
        script = textwrap.dedent("""
            import can
            with can.Bus(interface="mivo", channel="simulate") as bus:
                print(bus.recv(5) is not None)
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60,
                              env=subprocess_env(drop=("MIVOSDK_NEW_LIB", "MIVO_SIMBOX")),
                              cwd="/")
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        self.assertIn("True", done.stdout.decode().split())


@unittest.skipIf(can is None, "python-can is not importable")
class InstallTest(unittest.TestCase):
    def test_offline_install_registers_the_interface(self):
        # The README's pip flags, into a scratch directory from a copy of the package (pip
        # builds in the source directory). A few seconds: pip itself is slow to start.
        source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        with tempfile.TemporaryDirectory() as scratch:
            copy = shutil.copytree(source, os.path.join(scratch, "python"),
                                   ignore=shutil.ignore_patterns("build", "*.egg-info"))
            target = os.path.join(scratch, "site")
            done = subprocess.run(
                [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                 "--no-deps", "--quiet", "--target", target, copy],
                capture_output=True, timeout=120, cwd=scratch,
                env=dict(subprocess_env(), PIP_DISABLE_PIP_VERSION_CHECK="1"))
            if b"No module named pip" in done.stderr:
                self.skipTest("pip is not installed")
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
            check = subprocess.run(
                [sys.executable, "-c", "import can; "
                 "print(can.interface._get_class_for_interface('mivo').__module__)"],
                capture_output=True, timeout=60, cwd=scratch,
                env=dict(os.environ, PYTHONPATH=target))
            self.assertEqual(check.stdout.decode().split(), ["mivo_can.bus"],
                             check.stderr.decode(errors="replace"))

        # What pip leaves in a source directory is ignored by git.
        if shutil.which("git") and os.path.exists(os.path.join(source, "..", ".git")):
            ignored = subprocess.run(
                ["git", "-C", source, "check-ignore", "build/lib/x.py",
                 "mivo_can.egg-info/PKG-INFO"], capture_output=True, timeout=30)
            self.assertEqual(len(ignored.stdout.split()), 2, ignored.stdout)


if __name__ == "__main__":
    if can is None:
        print("python-can is not importable: skipped")
        sys.exit(77)
    unittest.main()
