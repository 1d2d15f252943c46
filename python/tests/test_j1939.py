"""Tests of the "mivo" python-can interface in the box's J1939 mode, against the simulated box.

The same environment as test_bus.py, whose helpers it uses. The simulated box's engine
controller sends EEC1 (PGN 0xF004, priority 3) and CCVS (0xFEF1, priority 6) from address
0x00; its J1939 nodes 0x00, 0x03 and 0x0B send DM1 (0xFECA) once a second (the engine's, with
two codes, as a BAM: TP.CM 0xEC00 to 0xFF) and answer requests (0xEA00) for their address
claims (0xEE00).
"""

import ctypes
import signal
import sys
import time
import unittest

from test_bus import (RECV_TIMEOUT, can, frames, have_box, has_wired_simbox, raw_frames,
                      receive_in_event_loop, small_bus_queues, unread_bus_drops, until)

if can is not None:
    import mivo_can.bus as mivo_bus

EEC1 = 0x0CF00400
CCVS = 0x18FEF100
NODES = {0x00, 0x03, 0x0B}
CLAIM_REQUEST = dict(arbitration_id=0x18EAFFF9, is_extended_id=True, data=b"\x00\xee\x00")


def ids(messages):
    return {m.arbitration_id for m in messages}


@unittest.skipIf(can is None, "python-can is not importable")
@unittest.skipUnless(have_box(), "MIVOSDK_NEW_LIB and MIVO_SIMBOX not set")
class J1939ModeTest(unittest.TestCase):
    def open(self, **kwargs):
        kwargs.setdefault("channel", "simulate")
        kwargs.setdefault("j1939", True)
        bus = can.Bus(interface="mivo", **kwargs)
        self.addCleanup(bus.shutdown)
        return bus

    def setUp(self):
        # Runs after the buses' shutdowns: every test leaves the process without a box.
        self.addCleanup(lambda: self.assertIsNone(mivo_bus._box))

    def box_filter_count(self, bus):
        """The number of PGNs on the box's J1939 list of the bus's port (a one-second wait)."""
        count = ctypes.c_int(-1)
        self.assertTrue(bus._box.command("KV_VC_J1939_Filter_Count", bus.can_port,
                                         ctypes.byref(count)))
        return count.value

    def test_messages_arrive_as_29_bit_frames(self):
        started = time.time()
        bus = self.open(channel="simulate:1")
        # Priority, PGN and source address where they belong: EEC1 at priority 3, DM1 from
        # each node's own address, the BAM's announcement to the global address.
        wanted = {EEC1, CCVS, 0x18FECA03, 0x18FECA0B, 0x18ECFF00}
        got = until(bus.recv, lambda got: wanted <= ids(got))
        self.assertLessEqual(wanted, ids(got))
        self.assertNotIn(0x18FEEE00, ids(got), "port 1's raw CAN traffic does not come")
        for m in got:
            self.assertTrue(m.is_extended_id)
            self.assertFalse(m.is_remote_frame or m.is_error_frame)
            self.assertEqual(m.channel, 1)
            self.assertEqual(len(m.data), m.dlc)
            self.assertTrue(started <= m.timestamp <= time.time())
        stamps = [m.timestamp for m in got]
        self.assertEqual(stamps, sorted(stamps))
        self.assertEqual({m.dlc for m in got if m.arbitration_id in (EEC1, CCVS)}, {8})

    def test_one_port_in_each_mode(self):
        raw = self.open(can_port=0, j1939=False)
        j1939 = self.open(channel="simulate:1")
        raw_ids = ids(until(raw.recv, lambda got: {0x123, EEC1} <= ids(got)))
        self.assertIn(0x123, raw_ids)
        self.assertTrue(all(m.channel == 1 and m.is_extended_id for m in frames(j1939.recv, 20)))
        self.assertNotEqual(raw.fileno(), j1939.fileno())

    def test_recv_times_out_without_traffic(self):
        bus = self.open(simbox_args=["--j1939-period", "0", "--no-ecus"])
        for timeout in (0, 0.3):
            with self.subTest(timeout=timeout):
                start = time.monotonic()
                self.assertIsNone(bus.recv(timeout))
                waited = time.monotonic() - start
                self.assertGreaterEqual(waited, timeout)
                self.assertLess(waited, timeout + 1.0)

    def test_asyncio_notifier_watches_the_j1939_descriptor(self):
        # With the raw CAN descriptor the loop would never wake.
        bus = self.open()
        self.assertLessEqual({EEC1, CCVS}, ids(receive_in_event_loop(self, bus, 10)))

    def test_which_filters_go_to_the_box(self):
        cases = [
            ("all 29 bits", [{"can_id": EEC1, "can_mask": 0x1FFFFFFF}], (0xF004,)),
            ("the PGN only", [{"can_id": EEC1, "can_mask": 0x03FFFF00}], (0xF004,)),
            ("two sources, one PGN", [{"can_id": CCVS, "can_mask": 0x1FFFFFFF},
                                      {"can_id": CCVS | 0x03, "can_mask": 0x1FFFFFFF},
                                      {"can_id": EEC1, "can_mask": 0x03FFFF00}],
             (0xFEF1, 0xF004)),
            # A PDU1 PGN's low byte is a destination: the box's entry covers every one.
            ("PDU1 without its destination", [{"can_id": 0x18EEFF00, "can_mask": 0x03FF0000}],
             (0xEE00,)),
            ("data page bits left open", [{"can_id": CCVS, "can_mask": 0x00FFFF00}], ()),
            ("source address only", [{"can_id": 0x03, "can_mask": 0xFF}], ()),
            ("standard identifiers only",
             [{"can_id": EEC1, "can_mask": 0x1FFFFFFF, "extended": False}], ()),
            # Box filters would drop what the partial filter wants.
            ("one of two partial", [{"can_id": EEC1, "can_mask": 0x1FFFFFFF},
                                    {"can_id": 0x03, "can_mask": 0xFF}], ()),
            ("a PGN the box's table lacks", [{"can_id": 0x18F03500, "can_mask": 0x1FFFFFFF}],
             ()),
            ("none", None, ()),
        ]
        bus = self.open(simbox_args=["--j1939-period", "0", "--no-ecus"])
        for name, filters, expected in cases:
            with self.subTest(name):
                bus.set_filters(filters)
                self.assertEqual(bus.box_filters, expected)
        # More PGNs than filter_banks: the host filters them all.
        bus.shutdown()
        few = self.open(filter_banks=1, can_filters=cases[2][1],
                        simbox_args=["--j1939-period", "0", "--no-ecus"])
        self.assertEqual(few.box_filters, ())

    def test_the_box_filters_whole_pgns_and_the_host_the_rest(self):
        bus = self.open(can_filters=[{"can_id": EEC1, "can_mask": 0x1FFFFFFF}])
        self.assertEqual(bus.box_filters, (0xF004,))
        self.assertEqual(self.box_filter_count(bus), 1)
        # Messages queued before the filter was set may still come; then only EEC1.
        raw = [m.arbitration_id for m in raw_frames(bus, 40)]
        second = [i for i, a in enumerate(raw) if a == EEC1][1]
        self.assertEqual(set(raw[second:]), {EEC1})
        self.assertGreater(len(raw) - second, 10)

        # set_filters replaces the box's list: a partial filter clears it, and the host drops
        # what the box now sends besides CCVS.
        bus.set_filters([{"can_id": CCVS, "can_mask": 0x00FFFF00}])
        self.assertEqual((bus.box_filters, self.box_filter_count(bus)), ((), 0))
        self.assertIn(EEC1, {m.arbitration_id for m in raw_frames(bus, 10)})
        self.assertEqual(ids(frames(bus.recv, 10)), {CCVS})

        # A PDU1 filter: requests sent through the bus reach the nodes, whose address claims
        # are all that the box then forwards.
        bus.set_filters([{"can_id": 0x18EEFF00, "can_mask": 0x03FF0000}])
        bus.send(can.Message(**CLAIM_REQUEST))
        claims = until(lambda t: bus._recv_internal(t)[0],
                       lambda got: {m.arbitration_id & 0xFF for m in got} >= NODES)
        # As above, what the box sent before it took the new list may come first.
        got = [m.arbitration_id for m in claims]
        first = next(i for i, a in enumerate(got) if (a >> 8) & 0x3FF00 == 0xEE00)
        self.assertEqual(set(got[first:]), {0x18EEFF00 | sa for sa in NODES})

        bus.shutdown()
        anchor = self.open(channel="simulate:1", j1939=False)
        self.assertEqual(self.box_filter_count(anchor), 0, "shutdown clears the box's list")

    def test_filter_failures_are_raised_with_the_reason(self):
        # The box's list holds 64 PGNs per port: the 65th is refused.
        bus = self.open(filter_banks=100, simbox_args=["--j1939-period", "0", "--no-ecus"])
        full = [{"can_id": (0xFE00 + i) << 8, "can_mask": 0x03FFFF00} for i in range(65)]
        with self.assertRaises(can.CanOperationError) as caught:
            bus.set_filters(full)
        self.assertIn("PGN 0xFE40", str(caught.exception))
        self.assertIn("the box refused the command (status 0x01)", str(caught.exception))
        self.assertEqual(bus.box_filters, ())
        self.assertEqual(self.box_filter_count(bus), 0, "the 64 added are taken back")

        # A box that does not answer.
        bus.simulator.send_signal(signal.SIGSTOP)
        try:
            with self.assertRaises(can.CanOperationError) as caught:
                bus.set_filters(full[:1])
        finally:
            bus.simulator.send_signal(signal.SIGCONT)
        self.assertIn("could not clear the J1939 filters: no answer", str(caught.exception))

        # At the open, the refusal fails it.
        bus.shutdown()
        with self.assertRaises(can.CanInitializationError):
            can.Bus(interface="mivo", channel="simulate", j1939=True, filter_banks=100,
                    can_filters=full, simbox_args=["--j1939-period", "0", "--no-ecus"])

    def test_bus_queue_drops_count_as_j1939(self):
        # Reading port 0 moves port 1's messages into port 1's queue too; unread, it fills
        # and pushes out its oldest, counted in "j1939".
        small_bus_queues(self)
        reader = self.open(simbox_args=["--j1939-period", "1"])
        idle = self.open(channel="simulate:1")
        dropped = unread_bus_drops(self, reader, idle)
        self.assertGreaterEqual(dropped["j1939"], dropped["busQueue"])
        self.assertEqual(dropped["rawCan"], 0)

    @unittest.skipUnless(has_wired_simbox(), "this mivo-simbox has no --wired option")
    def test_sent_messages_keep_their_identifiers(self):
        # Port 0 sends in J1939 mode; port 1, wired to it in raw CAN mode, sees the frames.
        sender = self.open(wired=True)
        receiver = self.open(channel="simulate:1", wired=True, j1939=False,
                             bitrate=250000)  # the J1939 set-up's rate
        sent = [can.Message(**CLAIM_REQUEST),
                can.Message(arbitration_id=0x0CF004F9, is_extended_id=True, data=bytes(range(8))),
                can.Message(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=b""),
                can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x01")]
        for msg in sent:
            with self.subTest(msg=str(msg)):
                sender.send(msg)
                got = receiver.recv(RECV_TIMEOUT)
                self.assertIsNotNone(got)
                self.assertEqual((got.arbitration_id, got.is_extended_id, bytes(got.data)),
                                 (msg.arbitration_id, msg.is_extended_id, bytes(msg.data)))


if __name__ == "__main__":
    if can is None:
        print("python-can is not importable: skipped")
        sys.exit(77)
    unittest.main()
