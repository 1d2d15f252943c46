#!/usr/bin/python3
"""candump logs from mivo's dumps read back by other CAN tools, and logs replayed by mivo.

Usage: log_interop_test.py MIVO read-back|replay [unittest arguments]
(mivo-simbox is looked for in ../simbox/ beside MIVO's directory.)

read-back: the logs of `mivo can dump` and `mivo j1939 dump` as python-can's LogReader and
can-utils' log2asc see them, against the frames the dumps printed. Exits 77 (skipped) when
python-can or log2asc is not installed.
replay: `mivo can replay` against the simulated box: timing, what the box received, errors.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

MIVO = ""
SIMBOX = ""
RUN_TIMEOUT = 60  # generous: the sanitizer builds run the tool much slower

# "  can0  123   [4]  DE AD BE EF" as the dumps and replay --verbose print frames (the 123
# indented by 5 once an extended identifier has been shown, as candump does), optionally
# after a word ("received  can0 ..."). The library's own trace lines do not look like this.
SCREEN_FRAME = re.compile(
    r"^(\w*)  (can[01])  (?: {5})?([0-9A-F]{3}|[0-9A-F]{8})   \[(\d)\]((?:  remote request)|(?: (?: [0-9A-F]{2})*))$")
# "  can0  prio 3  pgn 0x0F004  sa 0x00  [8]  F0 8C ..."; a readable meaning may follow.
J1939_FRAME = re.compile(
    r"^  (can[01])  prio (\d)  pgn 0x([0-9A-F]+)  sa 0x([0-9A-F]{2})  \[(\d)\](.*)$")
SUMMARY = re.compile(r"^replayed (\d+) frames? in (\d+\.\d+) s( \(interrupted\))?$")
ARRIVED = re.compile(r"^the simulated box received (\d+) frames?(?: \(kept (\d+) of (\d+) commands\))?$")


def run_mivo(*args, timeout=RUN_TIMEOUT):
    return subprocess.run([MIVO, *args], capture_output=True, text=True, timeout=timeout)


def screen_frames(stdout, prefix=""):
    """(interface, id, extended, dlc, data, remote) of each frame line with that prefix."""
    frames = []
    for line in stdout.splitlines():
        m = SCREEN_FRAME.match(line)
        if not m or m.group(1) != prefix:
            continue
        remote = m.group(5) == "  remote request"
        data = b"" if remote else bytes.fromhex(m.group(5))
        frames.append((m.group(2), int(m.group(3), 16), len(m.group(3)) == 8, int(m.group(4)),
                       data, remote))
    return frames


def is_frame(line, prefix):
    m = SCREEN_FRAME.match(line)
    return bool(m) and m.group(1) == prefix


def has_summary(stdout):
    return any(SUMMARY.match(line) for line in stdout.splitlines())


def mivo_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("mivo:")]


class ReadBack(unittest.TestCase):
    """Both dumps run once, side by side; every test looks at their logs."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="mivo-logs-")
        cls.can_log = os.path.join(cls.dir.name, "can.log")
        cls.j1939_log = os.path.join(cls.dir.name, "j1939.log")
        cls.stamped_log = os.path.join(cls.dir.name, "stamped.log")
        cls.lines_log = os.path.join(cls.dir.name, "lines.log")
        cls.started = time.time()
        runs = [
            subprocess.Popen([MIVO, "can", "dump", "--simulate", "--count", "20", "--log",
                              cls.can_log], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True),
            subprocess.Popen([MIVO, "j1939", "dump", "--simulate", "--count", "10", "--log",
                              cls.j1939_log], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True),
            # candump's habits: a time column on the screen, and log lines instead of it.
            subprocess.Popen([MIVO, "can", "dump", "--simulate", "--count", "20", "-t", "a",
                              "--log", cls.stamped_log], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True),
            subprocess.Popen([MIVO, "j1939", "dump", "--simulate", "--count", "10", "-L",
                              "--log", cls.lines_log], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True),
        ]
        cls.outputs = []
        for p in runs:
            out, err = p.communicate(timeout=RUN_TIMEOUT)
            cls.outputs.append((p.returncode, out, err))
        cls.finished = time.time()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def setUp(self):
        for rc, out, err in self.outputs:
            self.assertEqual(rc, 0, out + err)

    def printed_can(self):
        frames = screen_frames(self.outputs[0][1])
        self.assertEqual(len(frames), 20, self.outputs[0][1])
        return [(iface, ident, ext, dlc, data) for iface, ident, ext, dlc, data, _ in frames]

    def printed_j1939(self):
        frames = []
        for line in self.outputs[1][1].splitlines():
            m = J1939_FRAME.match(line)
            if not m:
                continue
            data = []
            for word in m.group(6).split():
                if not re.fullmatch(r"[0-9A-F]{2}", word):
                    break  # the meaning in words that may follow the bytes
                data.append(int(word, 16))
            frames.append((m.group(1), int(m.group(2)), int(m.group(3), 16), int(m.group(4), 16),
                           int(m.group(5)), bytes(data)))
        self.assertEqual(len(frames), 10, self.outputs[1][1])
        return frames

    def read_log(self, path):
        import can  # present: main() checked
        return list(can.LogReader(path))

    def check_timestamps(self, messages):
        stamps = [m.timestamp for m in messages]
        self.assertEqual(stamps, sorted(stamps), "time stamps go backwards")
        # Wall-clock seconds with their microseconds: within the run, not in another epoch or unit.
        self.assertGreaterEqual(stamps[0], self.started - 1)
        self.assertLessEqual(stamps[-1], self.finished + 1)
        self.assertGreater(stamps[-1] - stamps[0], 0.0, "all frames logged at the same instant")

    def test_log2long_prints_the_log_as_the_dump_showed_it_with_t_a(self):
        # log2long turns a log back into candump's long screen form, time column first, with
        # an ASCII column after the bytes; whitespace aside, the dump's -t a lines are that.
        screen = [line.split() for line in self.outputs[2][1].splitlines()
                  if line.startswith(" (")]
        self.assertEqual(len(screen), 20, self.outputs[2][1])
        with open(self.stamped_log) as f:
            long = subprocess.run(["log2long"], stdin=f, capture_output=True, text=True,
                                  timeout=RUN_TIMEOUT).stdout.splitlines()
        without_ascii = [re.sub(r"\s+'.*'$", "", line).split() for line in long]
        self.assertEqual(without_ascii, screen)
        for words in screen:
            self.assertRegex(words[0], r"^\(\d{10}\.\d{6}\)$")
            self.assertLess(abs(float(words[0][1:-1]) - time.time()), 600)

    def test_error_reports_are_candump_error_frames(self):
        # A port set to 500 kbit/s on a bus at 250 sees only errors: the box reports them, and
        # the dump shows and logs them as candump does its error frames.
        box = subprocess.Popen([SIMBOX, "--bus-rate", "250000"], stdout=subprocess.PIPE,
                               text=True)
        try:
            port = ["--port", box.stdout.readline().strip(), "--baud", "921600"]
            self.assertEqual(run_mivo("can", "config", *port, "-c", "0", "--bitrate",
                                      "500000").returncode, 0)
            log = os.path.join(self.dir.name, "errors.log")
            dump = run_mivo("can", "dump", *port, "-c", "0", "-n", "2", "-t", "a", "-e",
                            "--log", log)
        finally:
            box.terminate()
            box.wait(RUN_TIMEOUT)
            box.stdout.close()
        self.assertEqual(dump.returncode, 0, dump.stderr)
        lines = dump.stdout.splitlines()
        screen = [line[1:] for line in lines if line.startswith(" (")]
        self.assertEqual(len(screen), 2, dump.stdout)
        with open(log) as f:
            long = subprocess.run(["log2long"], stdin=f, capture_output=True, text=True,
                                  timeout=RUN_TIMEOUT).stdout.splitlines()
        self.assertEqual(screen, long)  # byte for byte, ERRORFRAME in its column
        self.assertIn("\tprotocol-violation{{bit-stuffing-error}{unspecified}}", lines)
        self.assertIn("\terror-counter-tx-rx{{0}{128}}", lines)
        messages = self.read_log(log)
        self.assertEqual([m.is_error_frame for m in messages], [True, True])  # its own reader
        # Nothing a box could send: a replay skips them and says so.
        replay = run_mivo("can", "replay", "--simulate", log)
        self.assertEqual(replay.returncode, 0, replay.stderr)
        self.assertIn(f"mivo: skipped 2 CAN error frames (the first at {log}:1): a box cannot "
                      "send them", replay.stderr)

    def test_log_lines_on_screen_are_the_log_file(self):
        printed = [line for line in self.outputs[3][1].splitlines()
                   if line.startswith("(")]
        with open(self.lines_log) as f:
            self.assertEqual(printed, f.read().splitlines())
        self.assertEqual(len(printed), 10)
        import can
        self.assertEqual(len(list(can.LogReader(self.lines_log))), 10)

    def test_python_can_reads_the_raw_can_log(self):
        messages = self.read_log(self.can_log)
        expected = self.printed_can()
        self.assertEqual(len(messages), len(expected))
        for m, (iface, ident, ext, dlc, data) in zip(messages, expected):
            with self.subTest(frame=str(m)):
                self.assertEqual(m.channel, iface)
                self.assertEqual(m.arbitration_id, ident)
                self.assertEqual(m.is_extended_id, ext)
                self.assertEqual(m.dlc, dlc)
                self.assertEqual(bytes(m.data), data)
                self.assertFalse(m.is_remote_frame)
        self.assertEqual({m.channel for m in messages}, {"can0", "can1"})
        self.assertEqual({m.is_extended_id for m in messages}, {True, False})
        self.check_timestamps(messages)
        # 20 frames span at least three of the simulated box's 50 ms rounds.
        self.assertGreater(messages[-1].timestamp - messages[0].timestamp, 0.08)

    def test_python_can_reads_the_j1939_log(self):
        messages = self.read_log(self.j1939_log)
        expected = self.printed_j1939()
        self.assertEqual(len(messages), len(expected))
        for m, (iface, prio, pgn, sa, dlc, data) in zip(messages, expected):
            with self.subTest(frame=str(m)):
                self.assertEqual(m.channel, iface)
                self.assertTrue(m.is_extended_id)
                self.assertEqual(m.arbitration_id >> 26 & 7, prio)
                self.assertEqual(m.arbitration_id & 0xFF, sa)
                pdu_field = m.arbitration_id >> 8 & 0x3FFFF
                if (pdu_field >> 8 & 0xFF) < 240:  # PDU1: the low byte is a destination
                    self.assertEqual(pdu_field & 0x3FF00, pgn & 0x3FF00)
                else:
                    self.assertEqual(pdu_field, pgn)
                self.assertEqual(m.dlc, dlc)
                self.assertEqual(bytes(m.data), data)
        self.check_timestamps(messages)

    def test_log2asc_converts_both_logs(self):
        asc_line = re.compile(
            r"^\s*(\d+\.\d+)\s+(\d+)\s+([0-9A-F]+)(x?)\s+Rx\s+([dr])\s+(\d+)((?:\s+[0-9A-F]{2})*)\s*$")
        for log in (self.can_log, self.j1939_log):
            with self.subTest(log=os.path.basename(log)):
                asc = log[:-4] + ".asc"
                result = subprocess.run(["log2asc", "-I", log, "-O", asc, "can0", "can1"],
                                        capture_output=True, text=True, timeout=RUN_TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(asc) as f:
                    rows = [m.groups() for m in map(asc_line.match, f) if m]
                messages = self.read_log(log)
                self.assertEqual(len(rows), len(messages))
                for (stamp, channel, ident, ext, kind, dlc, data), m in zip(rows, messages):
                    # Channels count from 1 in the order the interfaces were named.
                    self.assertEqual(int(channel), 1 + ["can0", "can1"].index(m.channel))
                    self.assertEqual(int(ident, 16), m.arbitration_id)
                    self.assertEqual(ext == "x", m.is_extended_id)
                    self.assertEqual(kind, "d")
                    self.assertEqual(int(dlc), m.dlc)
                    self.assertEqual(bytes.fromhex(data), bytes(m.data))
                    # Times relative to the first frame, to the microsecond.
                    self.assertAlmostEqual(float(stamp), m.timestamp - messages[0].timestamp,
                                           delta=2e-6)


# 5 frames 100 ms apart on both ports, 11- and 29-bit, one remote, around a comment and a
# blank line: (interface, seconds, frame) and what the box must receive for it.
REPLAY_LOG = """\
# written by hand, not by candump
(1700000000.000000) can0 123#DEADBEEF
(1700000000.100000) can1 18FEF100#0102030405060708

(1700000000.200000) vcan0 7FF#R2
(1700000000.300000) can1 001#
(1700000000.400000) can0 1ABCDEF0#11 T
"""
REPLAY_FRAMES = [
    ("can0", 0x123, False, 4, bytes.fromhex("DEADBEEF"), False),
    ("can1", 0x18FEF100, True, 8, bytes(range(1, 9)), False),
    ("can0", 0x7FF, False, 2, b"", True),
    ("can1", 0x001, False, 0, b"", False),
    ("can0", 0x1ABCDEF0, True, 1, b"\x11", False),
]
REPLAY_OFFSETS = [0.0, 0.1, 0.2, 0.3, 0.4]


class Replay(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="mivo-replay-")
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def watch(self, *args):
        """Runs mivo, noting when each stdout line arrives: (rc, [(seconds, line)], stderr)."""
        p = subprocess.Popen([MIVO, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, bufsize=1)
        lines = [(time.monotonic(), line.rstrip("\n")) for line in p.stdout]
        err = p.stderr.read()
        p.wait(timeout=RUN_TIMEOUT)
        p.stdout.close()
        p.stderr.close()
        return p.returncode, lines, err

    def summary(self, stdout):
        """(frames sent, seconds, interrupted, frames the simulated box received)."""
        found = [m for m in map(SUMMARY.match, stdout.splitlines()) if m]
        self.assertEqual(len(found), 1, stdout)
        arrived = [m for m in map(ARRIVED.match, stdout.splitlines()) if m]
        self.assertEqual(len(arrived), 1, stdout)
        m = found[0]
        return int(m.group(1)), float(m.group(2)), bool(m.group(3)), int(arrived[0].group(1))

    def test_gaps_and_stamps_out_of_order(self):
        # 0.05 s, three years (cut to --max-gap), nine seconds back (no wait), the largest
        # stamp a log line holds (cut), then back to 0 (no wait): 0.65 s in all.
        log = self.write("odd.log", "(1700000000.000000) can0 123#01\n"
                                    "(1700000000.050000) can0 123#02\n"
                                    "(1794608000.050000) can0 123#03\n"
                                    "(1794607991.050000) can0 123#04\n"
                                    "(999999999999.999999) can0 123#05\n"
                                    "(0.000000) can0 123#06\n")
        result = run_mivo("can", "replay", "--simulate", "--max-gap", "0.3", log)
        self.assertEqual(result.returncode, 0, result.stderr)
        sent, took, _, arrived = self.summary(result.stdout)
        self.assertEqual((sent, arrived), (6, 6))
        self.assertGreaterEqual(took, 0.6)
        self.assertLess(took, 5)
        notes = mivo_lines(result.stderr)
        self.assertIn("mivo: replaying 6 frames (0.65 s of log)", notes)
        self.assertIn("mivo: 2 gaps longer than 0.30 s between frames cut to it (--max-gap)",
                      notes)
        self.assertIn("mivo: 2 time stamps earlier than the frame before them: those frames "
                      "follow without a wait", notes)
        for bad in ("nan", "-1", "inf"):
            with self.subTest(max_gap=bad):
                refused = run_mivo("can", "replay", "--simulate", "--max-gap", bad, log)
                self.assertEqual(refused.returncode, 2, refused.stderr)

    def test_a_very_long_line_is_refused_with_bounded_memory(self):
        # The same refusal after a short and after a 64 MiB line: the peak memory of the two
        # runs (measured apart, beside each other) differs by far less than the line.
        measure = ("import resource, subprocess, sys\n"
                   "p = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
                   "print(p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                   "print(p.stderr)")
        peaks = []
        size = 64 * 1024 * 1024
        for length in (4097, size):
            log = os.path.join(self.dir.name, f"long{length}.log")
            with open(log, "w") as f:
                f.write("(1.000000) can0 123#01\n(1.1) can0 123#" + "A" * length + "\n")
            out = subprocess.run([sys.executable, "-c", measure, MIVO, "can", "replay",
                                  "--simulate", log], capture_output=True, text=True,
                                 timeout=RUN_TIMEOUT).stdout.splitlines()
            code, kib = map(int, out[0].split())
            self.assertEqual(code, 1, out)
            self.assertIn(f"mivo: {log}:2: a line of more than 4096 characters: not a candump "
                          "log line", out)
            peaks.append(kib * 1024)
        self.assertLess(peaks[1] - peaks[0], size / 8, "memory grew with the line")

    def test_every_command_counted_past_the_kept_record(self):
        count = 100050  # past the 100,000 commands the simulated box keeps
        log = self.write("big.log", "".join(f"(1.{i:06d}) can0 123#01\n" for i in range(count)))
        result = run_mivo("can", "replay", "--simulate", "--fast", log)
        self.assertEqual(result.returncode, 0, result.stderr)
        arrived = [m for m in map(ARRIVED.match, result.stdout.splitlines()) if m]
        self.assertEqual(len(arrived), 1, result.stdout)
        received, kept, commands = map(int, arrived[0].groups())
        self.assertEqual(received, count)
        self.assertEqual(kept, 100000)
        self.assertGreater(commands, count)  # the version request and the modes besides

    def test_keeps_the_log_timing_and_the_box_gets_every_frame(self):
        log = self.write("trip.log", REPLAY_LOG)
        rc, lines, err = self.watch("can", "replay", "--simulate", "--verbose", log)
        stdout = "\n".join(line for _, line in lines)
        self.assertEqual(rc, 0, stdout + err)
        sent, took, interrupted, arrived = self.summary(stdout)
        self.assertEqual((sent, interrupted, arrived), (5, False, 5))
        self.assertEqual(screen_frames(stdout), REPLAY_FRAMES)
        self.assertEqual(screen_frames(stdout, "received"), REPLAY_FRAMES)

        self.assertGreaterEqual(took, 0.35)
        # Each frame leaves no earlier than its place in the log (a little slack for the pipe).
        sent_at = [t for t, line in lines if is_frame(line, "")]
        self.assertEqual(len(sent_at), 5)
        for i, offset in enumerate(REPLAY_OFFSETS):
            self.assertGreaterEqual(sent_at[i] - sent_at[0], offset - 0.03, f"frame {i}")

    def test_fast_sends_without_the_gaps(self):
        log = self.write("trip.log", REPLAY_LOG)
        result = run_mivo("can", "replay", "--simulate", "--fast", log)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        sent, took, _, arrived = self.summary(result.stdout)
        self.assertEqual((sent, arrived), (5, 5))
        # The log spans 0.4 s; well below it means the gaps were not waited out.
        self.assertLess(took, 0.3)
        self.assertEqual(screen_frames(result.stdout), [], "frames printed without --verbose")

    def test_interfaces_other_than_the_two_ports_need_a_channel(self):
        log = self.write("other.log", "(1.000000) can0 123#01\n(1.010000) can2 456#02\n")
        result = run_mivo("can", "replay", "--simulate", "--fast", log)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(len(mivo_lines(result.stderr)), 1, result.stderr)
        self.assertIn(f"mivo: {log}:2: interface can2", result.stderr)
        self.assertFalse(has_summary(result.stdout))

        result = run_mivo("can", "replay", "--simulate", "--fast", "--verbose", "--channel", "1",
                          log)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual([(f[0], f[1]) for f in screen_frames(result.stdout, "received")],
                         [("can1", 0x123), ("can1", 0x456)])

    def test_a_bad_log_is_refused_before_anything_is_sent(self):
        good = "(1.000000) can0 123#01\n"
        cases = [
            ("bad line after good ones", good + good + "(1.2) can0 123#0\n", 3),
            ("no time stamp", "can0 123#01\n", 1),
            ("nine data bytes", "\n" + good + "(1.1) can0 123#001122334455667788\n", 3),
            ("four identifier digits", "# x\n(1.0) can0 1234#00\n", 2),
        ]
        for name, text, line in cases:
            with self.subTest(name):
                log = self.write("bad.log", text)
                result = run_mivo("can", "replay", "--simulate", log)
                self.assertNotEqual(result.returncode, 0)
                # Only the error: no baud search, so the box was never opened.
                self.assertEqual(mivo_lines(result.stderr),
                                 [f"mivo: {log}:{line}: not a candump log line"])
                self.assertFalse(has_summary(result.stdout))

        missing = os.path.join(self.dir.name, "missing.log")
        result = run_mivo("can", "replay", "--simulate", missing)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(mivo_lines(result.stderr), [f"mivo: cannot read {missing}: No such file or directory"])

    def test_ctrl_c_stops_during_a_gap(self):
        log = self.write("long.log", "(1.000000) can0 123#01\n(61.000000) can0 123#02\n")
        p = subprocess.Popen([MIVO, "can", "replay", "--simulate", "--verbose", log],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        try:
            out = []
            for line in p.stdout:  # the first frame is out: the replay is waiting for the next
                out.append(line)
                if is_frame(line.rstrip("\n"), ""):
                    break
            p.send_signal(signal.SIGINT)
            rest, err = p.communicate(timeout=RUN_TIMEOUT)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        stdout = "".join(out) + rest
        self.assertEqual(p.returncode, 130, stdout + err)
        sent, took, interrupted, arrived = self.summary(stdout)
        self.assertEqual((sent, interrupted, arrived), (1, True, 1))
        self.assertLess(took, 30)


def main():
    global MIVO, SIMBOX
    if len(sys.argv) < 3 or sys.argv[2] not in ("read-back", "replay"):
        sys.exit(__doc__)
    MIVO, part = sys.argv[1], sys.argv[2]
    SIMBOX = os.path.join(os.path.dirname(os.path.dirname(MIVO)), "simbox", "mivo-simbox")
    if part == "read-back":
        try:
            import can  # noqa: F401
        except ImportError:
            print("python-can is not installed (Debian: python3-can); skipped")
            sys.exit(77)
        if shutil.which("log2asc") is None or shutil.which("log2long") is None:
            print("log2asc or log2long is not installed (Debian: can-utils); skipped")
            sys.exit(77)
    suite = ReadBack if part == "read-back" else Replay
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]],
                  defaultTest=[f"{suite.__name__}"], verbosity=2)


if __name__ == "__main__":
    main()
