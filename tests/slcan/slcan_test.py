#!/usr/bin/python3
"""`mivo slcan` against slcan clients nobody here wrote: python-can's own slcan interface and
can-utils' slcand with candump, and a table of raw commands over the real pseudo-terminal.

Usage: slcan_test.py MIVO MIVO_SIMBOX [unittest arguments]

The gateway serves a `mivo-simbox --wired`: its two CAN ports share one bus without a
vehicle, so what a client sends on can0 is what the client on can1 receives. Exits 77
(skipped) when python-can is not installed.
"""
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import tty
import unittest

MIVO = SIMBOX = ""
TIMEOUT = 60  # a hung run; the sanitizer builds are slow
OK, BEL = b"\r", b"\a"
PATH_LINE = re.compile(r"^(can[01]): (/dev/pts/\d+)(?: \(link (\S+)\))?$")


class Gateway:
    """A wired mivo-simbox and `mivo slcan` on it; `paths` maps can0/can1 to terminals."""

    def __init__(self, *args, links=(), env=None):
        self.box = subprocess.Popen([SIMBOX, "--wired"], stdout=subprocess.PIPE, text=True)
        self.box_path = self.box.stdout.readline().strip()
        link_args = [a for link in links for a in ("--link", link)]
        self.proc = subprocess.Popen(
            [MIVO, "slcan", "--port", self.box_path, "--baud", "921600", *link_args, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=None if env is None else {**os.environ, **env})
        self.paths, self.links = {}, {}
        deadline = time.monotonic() + TIMEOUT
        while len(self.paths) < (2 if "--channel" not in args else args.count("--channel")):
            line = self.proc.stdout.readline()
            if not line or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"mivo slcan printed no terminals: {self.stop()}")
            m = PATH_LINE.match(line.strip())
            if m:
                self.paths[m.group(1)] = m.group(2)
                if m.group(3):
                    self.links[m.group(1)] = m.group(3)

    def stop(self):
        """Ctrl-C; returns (exit status, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            _, err = self.proc.communicate(timeout=TIMEOUT)
        finally:
            self.box.terminate()
            self.box.wait(TIMEOUT)
            self.box.stdout.close()
        return self.proc.returncode, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Terminal:
    """A raw client of one gateway terminal."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def close(self):
        os.close(self.fd)

    def read_until(self, done, timeout=3.0):
        got = b""
        deadline = time.monotonic() + timeout
        while not done(got):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            got += os.read(self.fd, 4096)
        return got

    def ask(self, command, timeout=3.0):
        """Sends `command` and its CR; the answer, through its CR or BEL."""
        os.write(self.fd, command.encode() + OK)
        return self.read_until(lambda got: got.endswith(OK) or got.endswith(BEL), timeout)

    def quiet_for(self, seconds):
        return self.read_until(lambda got: False, seconds)


def slcan_bus(path, **kwargs):
    import can
    return can.Bus(interface="slcan", channel=path, bitrate=500000, sleep_after_open=0,
                   **kwargs)


class Commands(unittest.TestCase):
    def test_each_command_gets_its_answer(self):
        table = [  # in order: the channel's state follows the commands
            ("V", b"V1014\r"), ("v", b"v0104\r"), ("N", b"NMV00\r"), ("", OK),
            ("\x00O", BEL), ("\x00", BEL), ("V\x00", BEL),  # line noise: not taken
            ("F", BEL), ("C", BEL),                            # only while open
            ("t1232DEAD", BEL),                                # closed: nothing is sent
            ("S0", BEL), ("S3", BEL), ("S9", BEL), ("S", BEL),  # rates the box lacks
            ("s031C", BEL), ("X1", BEL), ("Q", BEL),
            ("Z2", BEL), ("Z1", OK), ("Z0", OK),
            ("M0000000", BEL), ("M00000000", OK), ("mFFFFFFFG", BEL), ("mFFFFFFFF", OK),
            ("S6", OK), ("O", OK), ("O", BEL), ("L", BEL), ("S6", BEL), ("Z1", BEL),
            ("M00000000", BEL),
            ("t1232DEAD", b"z\r"), ("T18FEF1008" + "00" * 8, b"Z\r"), ("t7FF0", b"z\r"),
            ("r1234", b"z\r"), ("R1FFFFFFF0", b"Z\r"), ("t00080102030405060708", b"z\r"),
            ("t1239" + "00" * 9, BEL),                         # dlc above 8
            ("t8001", BEL), ("T200000000", BEL),               # identifier too large
            ("t12X2DEAD", BEL), ("t1232DEA", BEL), ("t1232DEADBE", BEL), ("r12", BEL),
            ("t123" + "F" * 100, BEL),                         # garbage past any command
            ("F", b"F00\r"),
            ("C", OK), ("L", OK), ("t1230", BEL), ("C", OK),  # listen only sends nothing
            ("O", OK), ("C", OK),  # open again at the rate set before
        ]
        with Gateway() as gw:
            raw = Terminal(gw.paths["can0"])
            try:
                for command, answer in table:
                    with self.subTest(command=command):
                        self.assertEqual(raw.ask(command), answer)
            finally:
                raw.close()

    def test_frames_sent_while_closed_or_listening_reach_nobody(self):
        with Gateway() as gw:
            sender, receiver = Terminal(gw.paths["can0"]), Terminal(gw.paths["can1"])
            try:
                self.assertEqual(receiver.ask("O"), OK)
                self.assertEqual(sender.ask("t1232DEAD"), BEL)
                self.assertEqual(sender.ask("L"), OK)
                self.assertEqual(sender.ask("t1232DEAD"), BEL)
                self.assertEqual(receiver.quiet_for(0.5), b"")
                self.assertEqual(sender.ask("C"), OK)
                self.assertEqual(sender.ask("O"), OK)
                self.assertEqual(sender.ask("t1232BEEF"), b"z\r")
                self.assertEqual(receiver.read_until(lambda got: got.endswith(OK)),
                                 b"t1232BEEF\r")
            finally:
                sender.close()
                receiver.close()

    def test_acceptance_filter_and_timestamps(self):
        # SJA1000 single filter: identifier 0x123 in the top 11 bits; RTR and data don't care.
        with Gateway() as gw, slcan_bus(gw.paths["can0"]) as sender:
            import can
            raw = Terminal(gw.paths["can1"])
            try:
                for command in ("M24600000", "m001FFFFF", "Z1", "O"):
                    self.assertEqual(raw.ask(command), OK)
                for can_id, ext in [(0x124, False), (0x123, False), (0x123, True),
                                    (0x123, False)]:
                    sender.send(can.Message(arbitration_id=can_id, is_extended_id=ext,
                                            data=b"\x01\x02"))
                got = raw.read_until(lambda got: got.count(OK) >= 2)
                sent_at = time.time()
                lines = got.split(OK)[:-1]
                self.assertEqual(len(lines), 2, got)
                for line in lines:
                    self.assertRegex(line, rb"^t1232" + b"0102" + rb"[0-9A-F]{4}$")
                    stamp = int(line[-4:], 16)
                    self.assertLess(stamp, 60000)
                    now = int(sent_at * 1000) % 60000
                    self.assertLess((now - stamp) % 60000, 2000)  # the time of arrival
                self.assertEqual(raw.quiet_for(0.3), b"")
            finally:
                raw.close()

    def test_what_the_library_rejects_is_a_data_overrun(self):
        box = HandBox()
        try:
            gw = subprocess.Popen([MIVO, "slcan", "--port", box.path, "--baud", "921600",
                                   "--channel", "0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
            try:
                path = PATH_LINE.match(gw.stdout.readline().strip()).group(2)
                client = Terminal(path)
                try:
                    # O's answer, then the good frame that came after the broken one, and with
                    # it the flag.
                    os.write(client.fd, b"O" + OK)
                    self.assertEqual(client.read_until(lambda got: got.count(OK) >= 2),
                                     OK + b"t1231" + b"55" + OK)
                    self.assertEqual(client.ask("F"), b"F08\r")
                    self.assertEqual(client.ask("F"), b"F00\r")
                finally:
                    client.close()
            finally:
                if gw.poll() is None:
                    gw.send_signal(signal.SIGINT)
                _, err = gw.communicate(timeout=TIMEOUT)
        finally:
            box.close()
        self.assertEqual(gw.returncode, 0, err)
        self.assertIn("mivo: the library rejected 8 bytes and 1 broken frames from the box", err)

    def test_status_flags_follow_the_box_error_reports(self):
        with Gateway() as gw:
            raw, other = Terminal(gw.paths["can0"]), Terminal(gw.paths["can1"])
            try:
                self.assertEqual(raw.ask("O"), OK)
                self.assertEqual(raw.ask("F"), b"F00\r")
                gw.box.send_signal(signal.SIGUSR1)  # the box reports an error warning on port 0
                deadline = time.monotonic() + 3
                flags = b"F00\r"
                while flags == b"F00\r" and time.monotonic() < deadline:
                    time.sleep(0.05)
                    flags = raw.ask("F")
                self.assertEqual(flags, b"F04\r")
                self.assertEqual(raw.ask("F"), b"F00\r")  # reading clears them
                # The wired bus runs at 500 kbit/s: at 250 the controller sees errors only.
                self.assertEqual(other.ask("S5"), OK)
                self.assertEqual(other.ask("O"), OK)
                time.sleep(0.3)
                self.assertEqual(other.ask("F"), b"FA4\r")  # warning, passive, bus error
            finally:
                raw.close()
                other.close()


class HandBox:
    """A box of a few lines on a pseudo-terminal: it answers the version request, acknowledges
    every setting, and after the first setting that follows the bus mode (the client's O)
    sends 8 bytes of garbage and a frame cut short ahead of a good frame on port 0."""

    def __init__(self):
        import pty
        import threading
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def frame(code, fields=b""):
        return b"\x10\x02" + bytes([code]) + fields.ljust(16, b"\0") + b"\x10\x03"

    def serve(self):
        good = self.frame(0x81, bytes([0, 0, 0, 0x01, 0x23, 0, 0, 1, 0x55]))
        got, mode_set, spoiled = b"", False, False
        while self.running:
            if not select.select([self.master], [], [], 0.1)[0]:
                continue
            try:
                got += os.read(self.master, 4096)
            except OSError:
                return
            while len(got) >= 21 and got.find(b"\x10\x02") >= 0:
                start = got.find(b"\x10\x02")
                code, got = got[start + 2], got[start + 21:]
                if code == 0x06:
                    os.write(self.master, self.frame(0xA1, bytes([1, 4, 2, 26, 51])))
                elif code != 0x15:  # the settings stay unanswered: the gateway copes
                    os.write(self.master, self.frame(0xA0, b"\0"))
                    if mode_set and not spoiled:
                        spoiled = True
                        os.write(self.master, b"\xAA\xBB\xCC\x10\x02\x81\x00\x00" + good)
                    mode_set = mode_set or code == 0x11

    def close(self):
        self.running = False
        self.thread.join(TIMEOUT)
        os.close(self.master)
        os.close(self.slave)


class PythonCan(unittest.TestCase):
    def test_two_python_can_buses_through_the_gateway_both_ways(self):
        import can
        frames = []
        for dlc in range(9):
            frames.append(can.Message(arbitration_id=0x100 + dlc, is_extended_id=False,
                                      data=bytes(range(0xA0, 0xA0 + dlc))))
            frames.append(can.Message(arbitration_id=0x18DA0000 + dlc, is_extended_id=True,
                                      data=bytes(range(dlc))))
        frames.append(can.Message(arbitration_id=0x7FF, is_extended_id=False,
                                  is_remote_frame=True, dlc=4))
        frames.append(can.Message(arbitration_id=0x1FFFFFFF, is_extended_id=True,
                                  is_remote_frame=True, dlc=0))
        with Gateway() as gw, slcan_bus(gw.paths["can0"]) as a, slcan_bus(gw.paths["can1"]) as b:
            self.assertEqual(a.get_serial_number(2), "MV00")
            self.assertEqual(a.get_version(2), (10, 14))  # hardware 1.0, firmware 1.4
            for sender, receiver in [(a, b), (b, a)]:
                for frame in frames:
                    sender.send(frame)
                got = []
                while len(got) < len(frames):
                    m = receiver.recv(3)
                    self.assertIsNotNone(m, f"{len(got)} of {len(frames)} frames arrived")
                    got.append(m)
                for sent, arrived in zip(frames, got):
                    with self.subTest(frame=str(sent)):
                        self.assertEqual(arrived.arbitration_id, sent.arbitration_id)
                        self.assertEqual(arrived.is_extended_id, sent.is_extended_id)
                        self.assertEqual(arrived.is_remote_frame, sent.is_remote_frame)
                        self.assertEqual(arrived.dlc, sent.dlc)
                        if not sent.is_remote_frame:
                            self.assertEqual(bytes(arrived.data), bytes(sent.data))
                self.assertIsNone(sender.recv(0.2))  # no echo of its own frames

    def test_python_can_filters_and_vehicle_traffic_from_the_simulated_box(self):
        proc = subprocess.Popen([MIVO, "slcan", "--simulate", "--channel", "0"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            path = None
            while path is None:
                line = proc.stdout.readline()
                if not line:
                    self.fail(f"mivo slcan ended: {proc.stderr.read()}")
                m = PATH_LINE.match(line.strip())
                path = m and m.group(2)
            flt = [{"can_id": 0x7E8, "can_mask": 0x7FF, "extended": False}]
            with slcan_bus(path, can_filters=flt) as bus:
                import can
                bus.send(can.Message(arbitration_id=0x7DF, is_extended_id=False,
                                     data=[2, 1, 0x0C, 0, 0, 0, 0, 0]))
                answer = bus.recv(3)
                self.assertIsNotNone(answer)
                self.assertEqual(answer.arbitration_id, 0x7E8)  # the engine speed answer
                self.assertEqual(bytes(answer.data[:3]), b"\x04\x41\x0C")
                self.assertLess(abs(answer.timestamp - time.time()), 5)
        finally:
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0)


class Lifecycle(unittest.TestCase):
    def test_links_point_at_the_terminals_and_go_at_ctrl_c(self):
        with tempfile.TemporaryDirectory() as tmp:
            links = [os.path.join(tmp, "mivo0"), os.path.join(tmp, "mivo1")]
            os.symlink("/nonexistent", links[1])  # a stale link from an earlier run
            gw = Gateway(links=links)
            try:
                for name, link in zip(("can0", "can1"), links):
                    self.assertEqual(os.readlink(link), gw.paths[name])
                    self.assertEqual(gw.links[name], link)
            finally:
                code, err = gw.stop()
            self.assertEqual(code, 0, err)
            self.assertEqual([l for l in links if os.path.lexists(l)], [])

            regular = os.path.join(tmp, "file")
            open(regular, "w").close()
            p = subprocess.run([MIVO, "slcan", "--simulate", "--link", regular],
                               capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(p.returncode, 1)
            self.assertIn("will not replace", p.stderr)
            self.assertTrue(os.path.isfile(regular))


def as_nobody(group, work):
    """Calls `work()` in a child process as user nobody in `group`; its result, or the name of
    the errno of the OSError it raised."""
    import errno
    import pickle
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([group])
            os.setgid(group)
            os.setuid(65534)
            try:
                result = work()
            except OSError as e:
                result = errno.errorcode[e.errno]
            os.write(write_end, pickle.dumps(result))
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    os.waitpid(pid, 0)
    return pickle.loads(data) if data else "no result"


def open_as_nobody(path, group):
    """Opens `path` as user nobody in `group`; "ok", or the errno's name."""
    return as_nobody(group, lambda: os.close(os.open(path, os.O_RDWR | os.O_NOCTTY)) or "ok")


def free_for_nobody(path, group, seconds):
    """open_as_nobody's answer once the gateway has seen the last close (or after `seconds`).
    Each try is a session of its own, whose open the gateway takes a moment to see the close
    of: the first "ok" answers."""
    deadline = time.monotonic() + seconds
    while (answer := open_as_nobody(path, group)) != "ok" and time.monotonic() < deadline:
        time.sleep(0.1)
    return answer


class Sessions(unittest.TestCase):
    def test_terminals_are_the_owners_unless_a_group_is_named(self):
        import grp
        for args, mode, gid in [((), 0o600, None), (("--group", "dialout"), 0o660, "dialout")]:
            with self.subTest(args=args):
                with Gateway(*args) as gw:
                    st = os.stat(gw.paths["can0"])
                    self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                    self.assertEqual(st.st_uid, os.geteuid())
                    if gid:
                        self.assertEqual(st.st_gid, grp.getgrnam(gid).gr_gid)
        box = subprocess.Popen([SIMBOX, "--group", "dialout"], stdout=subprocess.PIPE, text=True)
        try:
            st = os.stat(box.stdout.readline().strip())
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_gid),
                             (0o660, grp.getgrnam("dialout").gr_gid))
        finally:
            box.terminate()
            box.wait(TIMEOUT)
            box.stdout.close()
        box = subprocess.Popen([SIMBOX], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(stat.S_IMODE(os.stat(box.stdout.readline().strip()).st_mode), 0o600)
        finally:
            box.terminate()
            box.wait(TIMEOUT)
            box.stdout.close()
        p = subprocess.run([MIVO, "slcan", "--simulate", "--group", "no-such-group-here"],
                           capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 2)
        self.assertIn("no such group", p.stderr)

    def test_a_second_client_is_refused_or_told_of(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to open the terminal as another user")
        dialout = __import__("grp").getgrnam("dialout").gr_gid
        with Gateway("--group", "dialout", "--channel", "0") as gw:
            path = gw.paths["can0"]
            self.assertEqual(open_as_nobody(path, dialout), "ok")  # free: a group member may
            first = Terminal(path)
            try:
                self.assertEqual(first.ask("V"), b"V1014\r")
                self.assertEqual(open_as_nobody(path, dialout), "EBUSY")
                second = Terminal(path)  # root gets past the lock, and is told of
                second.close()
                self.assertEqual(first.ask("N"), b"NMV00\r")
            finally:
                first.close()
            self.assertEqual(free_for_nobody(path, dialout, 10), "ok")
            _, err = gw.stop()
        self.assertIn("a second client opened " + path, err)

    def test_a_client_that_hangs_the_terminal_up_is_told_of(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to hang a terminal up")
        import fcntl
        with Gateway("--channel", "0") as gw:
            path = gw.paths["can0"]
            client = Terminal(path)
            self.assertEqual(client.ask("V"), b"V1014\r")
            fcntl.ioctl(client.fd, 0x5437)  # TIOCVHANGUP
            client.close()
            time.sleep(0.3)
            later = Terminal(path)  # root: past the lock that stayed on
            self.assertEqual(later.ask("V"), b"V1014\r")
            later.close()
            _, err = gw.stop()
        self.assertIn(f"can0: a client hung {path} up: it stays locked to other users than "
                      "root", err)

    def test_a_client_that_goes_away_leaves_nothing_to_the_next(self):
        with Gateway() as gw:
            sender = Terminal(gw.paths["can1"])
            try:
                gone = Terminal(gw.paths["can0"])
                for command in ("Z1", "O"):
                    self.assertEqual(gone.ask(command), OK)
                self.assertEqual(sender.ask("O"), OK)
                for i in range(20):
                    self.assertEqual(sender.ask(f"t1{i:02X}1AA"), b"z\r")
                time.sleep(0.5)
                gone.close()  # without C, its frames unread
                time.sleep(0.3)
                fresh = Terminal(gw.paths["can0"])
                try:
                    self.assertEqual(fresh.quiet_for(0.3), b"")
                    self.assertEqual(fresh.ask("F"), BEL)  # closed: a fresh adapter
                    self.assertEqual(fresh.ask("O"), OK)
                    self.assertEqual(sender.ask("t7771BB"), b"z\r")
                    # No time stamps: Z1 went with the client that set it.
                    self.assertEqual(fresh.read_until(lambda got: got.endswith(OK)),
                                     b"t7771BB\r")
                finally:
                    fresh.close()
            finally:
                sender.close()

    def test_close_drops_the_frames_the_client_has_not_taken(self):
        frame = "t1238" + "A5" * 8
        with Gateway("--channel", "0", "--channel", "1") as gw:
            slow, sender = Terminal(gw.paths["can0"]), Terminal(gw.paths["can1"])
            try:
                self.assertEqual(slow.ask("O"), OK)
                self.assertEqual(sender.ask("O"), OK)
                count = 6000  # more than the terminal holds: the rest waits in the gateway
                os.write(sender.fd, (frame + "\r").encode() * count)
                answers = sender.read_until(lambda got: got.count(b"z\r") >= count, 30)
                self.assertEqual(answers.count(b"z\r"), count)
                time.sleep(0.5)
                os.write(slow.fd, b"C\r")
                got = slow.read_until(lambda got: False, 2)
                lines = got.split(OK)
                self.assertEqual(lines[-2:], [b"", b""], got[-60:])  # C's answer ends it
                self.assertLess(lines.count(frame.encode()), count)
                self.assertTrue(all(l == frame.encode() for l in lines[1:-2]))
            finally:
                slow.close()
                sender.close()
            _, err = gw.stop()
        self.assertRegex(err, r"can0: \d+ frames not sent: the client closed the channel")


class Handover(unittest.TestCase):
    """One client closes the terminal and the next opens it at once."""

    def slow_gateway(self, *args, why_root):
        """A gateway on can0 that stays in its handling of each close for 0.8 s."""
        if os.geteuid() != 0:
            self.skipTest("needs root " + why_root)
        return Gateway("--channel", "0", *args, env={"MIVO_SLCAN_TEST_CLOSE_DELAY_MS": "800"})

    def test_the_next_clients_first_command_survives_a_slow_close(self):
        with self.slow_gateway(why_root="to get past the lock that holds until the close") as gw:
            path = gw.paths["can0"]
            for left in (b"", b"N\r", b"N\rO\rt1231AA\r", b"V"):  # what the old one left
                with self.subTest(left=left):
                    old = Terminal(path)
                    self.assertEqual(old.ask("V"), b"V1014\r")  # its session has begun
                    os.write(old.fd, left)
                    old.close()
                    time.sleep(0.3)  # the gateway is in the close now
                    new = Terminal(path)
                    try:
                        os.write(new.fd, b"V\r")
                        self.assertEqual(new.read_until(lambda got: got.endswith(OK), 5),
                                         b"V1014\r")
                        self.assertEqual(new.ask("F"), BEL)  # a closed channel: a fresh start
                        self.assertEqual(new.quiet_for(0.2), b"")
                    finally:
                        new.close()
                        time.sleep(1.0)  # the gateway is done with this close

    def test_a_client_right_after_another_is_let_in_while_the_gateway_is_busy(self):
        dialout = __import__("grp").getgrnam("dialout").gr_gid
        with self.slow_gateway("--group", "dialout",
                               why_root="to run the clients as another user") as gw:
            # Two clients of another user than root, whom the lock keeps out while one holds
            # the terminal.
            def two_clients():
                old = Terminal(gw.paths["can0"])
                answers = [old.ask("V"), old.ask("O")]
                old.close()
                time.sleep(0.3)  # the gateway is in the close now
                new = Terminal(gw.paths["can0"])
                answers += [new.ask("V"), new.ask("F")]  # closed: a fresh start
                new.close()
                return answers

            self.assertEqual(as_nobody(dialout, two_clients), [b"V1014\r", OK, b"V1014\r", BEL])

    def test_two_clients_that_open_at_once_are_both_seen(self):
        with self.slow_gateway(why_root="to get past the lock") as gw:
            path = gw.paths["can0"]
            first = Terminal(path)
            self.assertEqual(first.ask("V"), b"V1014\r")
            first.close()
            time.sleep(0.3)  # the gateway is in the close: the next two opens come as one
            staying = Terminal(path)
            leaving = subprocess.Popen(  # another process, holding the terminal until told
                [sys.executable, "-c", f"import os, sys\nos.open({path!r}, os.O_RDWR)\n"
                 "print('open', flush=True)\nsys.stdin.read()"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(leaving.stdout.readline(), "open\n")
                time.sleep(0.8)
                self.assertEqual(staying.ask("O"), OK)
                leaving.communicate(timeout=TIMEOUT)
                time.sleep(1.0)  # the gateway takes the close of one of the two
                self.assertEqual(staying.ask("F"), b"F00\r")  # its session goes on
            finally:
                staying.close()
            _, err = gw.stop()
        self.assertIn("a second client opened " + path, err)

    def test_opens_and_closes_that_went_untold_leave_the_count_right(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to open the terminal as another user")
        dialout = __import__("grp").getgrnam("dialout").gr_gid
        for last_stays in (False, True):
            with self.subTest(last_stays=last_stays), \
                    Gateway("--channel", "0", "--group", "dialout") as gw:
                path = gw.paths["can0"]
                gw.proc.send_signal(signal.SIGSTOP)  # more pile up than inotify keeps
                try:
                    for _ in range(10000):
                        os.close(os.open(path, os.O_RDWR | os.O_NOCTTY))
                    client = Terminal(path) if last_stays else None
                finally:
                    gw.proc.send_signal(signal.SIGCONT)
                if client:
                    try:
                        self.assertEqual(client.ask("V", timeout=30), b"V1014\r")
                        self.assertEqual(open_as_nobody(path, dialout), "EBUSY")
                    finally:
                        client.close()
                self.assertEqual(free_for_nobody(path, dialout, 30), "ok")

    def test_python_can_sessions_one_after_another_work_from_their_first_frame(self):
        with Gateway() as gw, slcan_bus(gw.paths["can1"]) as sender:
            for session in range(10):
                with self.subTest(session=session), slcan_bus(gw.paths["can0"]) as bus:
                    # Its answer comes after those to the bus's own O: the channel is open.
                    self.assertEqual(bus.get_version(3), (10, 14))
                    sender.send(__import__("can").Message(arbitration_id=0x100 + session,
                                                          is_extended_id=False, data=[session]))
                    m = bus.recv(3)
                    self.assertIsNotNone(m)
                    self.assertEqual((m.arbitration_id, bytes(m.data)),
                                     (0x100 + session, bytes([session])))
                    self.assertIsNone(bus.recv(0.05))


def voluntary_switches(pid):
    """How often the process's main thread has gone to sleep so far."""
    with open(f"/proc/{pid}/task/{pid}/status") as status:
        for line in status:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise RuntimeError(f"no voluntary_ctxt_switches for {pid}")


class BoxLost(unittest.TestCase):
    def test_an_idle_gateway_sleeps_until_the_box_goes_away_then_ends_at_once(self):
        # No client and a wired box without traffic: nothing but the loss may wake the
        # gateway, which then ends at once rather than at a later look.
        gw = Gateway()
        try:
            time.sleep(0.5)  # lets it settle into its wait
            before = voluntary_switches(gw.proc.pid)
            time.sleep(2.5)
            self.assertEqual(voluntary_switches(gw.proc.pid), before,
                             "the gateway woke with nothing to do")
            gw.box.kill()
            killed = time.monotonic()
            _, err = gw.proc.communicate(timeout=TIMEOUT)
            ended = time.monotonic() - killed
        finally:
            gw.stop()
        self.assertEqual(gw.proc.returncode, 1, err)
        self.assertIn("lost the port " + gw.box_path, err)
        self.assertLess(ended, 1.0)

    def test_the_gateway_ends_when_the_box_goes_away(self):
        gw = Gateway()
        client = Terminal(gw.paths["can0"])
        try:
            self.assertEqual(client.ask("O"), OK)
            gw.box.kill()  # the far end of the box's port closes
            _, err = gw.proc.communicate(timeout=TIMEOUT)
        finally:
            client.close()
            gw.stop()
        self.assertEqual(gw.proc.returncode, 1, err)
        self.assertIn("lost the port " + gw.box_path, err)


def slcan_driver_missing():
    """Why slcand cannot make a netdev here, or None when it can."""
    if os.geteuid() != 0:
        return "slcand needs root"
    for tool in ("slcand", "candump", "ip"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (Debian: can-utils, iproute2)"
    if not os.path.exists("/sys/module/slcan") and shutil.which("modprobe"):
        subprocess.run(["modprobe", "slcan"], capture_output=True)
    if not os.path.exists("/sys/module/slcan"):
        return "the kernel has no slcan driver (no /sys/module/slcan, and modprobe slcan " \
               "did not load one)"
    return None


class Slcand(unittest.TestCase):
    def test_candump_reads_the_netdev_that_slcand_makes(self):
        reason = slcan_driver_missing()
        if reason:
            self.skipTest(reason)
        with tempfile.TemporaryDirectory() as tmp:
            link = os.path.join(tmp, "mivo0")
            with Gateway(links=[link]) as gw:
                sender = Terminal(gw.paths["can1"])
                # In the foreground, so that it can be ended by its own pid.
                slcand = subprocess.Popen(["slcand", "-F", "-o", "-c", "-s6", link, "mivoslcan0"])
                time.sleep(1)  # slcand has no ready signal; it attaches the terminal at once
                try:
                    subprocess.run(["ip", "link", "set", "mivoslcan0", "up"], check=True)
                    dump = subprocess.Popen(["candump", "-n", "2", "mivoslcan0"],
                                            stdout=subprocess.PIPE, text=True)
                    time.sleep(0.5)
                    self.assertEqual(sender.ask("O"), OK)
                    sender.ask("t1232DEAD")
                    sender.ask("T18FEF1001AA")
                    out, _ = dump.communicate(timeout=10)
                    self.assertEqual([l.split() for l in out.splitlines()],
                                     [["mivoslcan0", "123", "[2]", "DE", "AD"],
                                      ["mivoslcan0", "18FEF100", "[1]", "AA"]])
                finally:
                    slcand.terminate()
                    slcand.wait(TIMEOUT)
                    sender.close()


def main():
    global MIVO, SIMBOX
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    MIVO, SIMBOX = sys.argv[1], sys.argv[2]
    try:
        import can  # noqa: F401
    except ImportError:
        print("python-can is not installed (Debian: python3-can); skipped")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)


if __name__ == "__main__":
    main()
