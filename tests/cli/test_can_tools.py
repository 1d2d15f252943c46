"""The mivo tool's CAN engineer's tools, run as a user runs them: host-side filters,
repeated sending, replay loops and maps, Vector ASC logs and bus statistics.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_can_tools.py HostFilters
"""

import contextlib
import json
import shutil
import os
import tempfile
import re
import signal
import subprocess
import time
import unittest

from test_commands import CANDUMP, MIVO, TIMEOUT, Case, StandaloneBox, run, run_all


@contextlib.contextmanager
def started(*args, stderr=subprocess.PIPE):
    """mivo running with its output piped; killed on the way out if it is still running."""
    p = subprocess.Popen([MIVO, *args], stdout=subprocess.PIPE, stderr=stderr, text=True)
    try:
        yield p
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()
        if p.stderr:
            p.stderr.close()


def frame_ids(r):
    """(interface, identifier) of each candump screen line."""
    out = []
    for line in r.lines:
        fields = line.split()
        out.append((fields[0], fields[1]))
    return out


class HostFilters(Case):
    def test_dumps_show_only_what_passes(self):
        cases = [
            (["can", "dump", "-n", "6", "-f", "18FEF100:1FFFFFFF"], {"18FEF100"}),
            (["can", "dump", "-n", "6", "-f", "123:7FF,2A0:7FF"], {"123", "2A0"}),
            (["can", "dump", "-n", "6", "-f", "123:7FF", "-f", "3E9:7FF"], {"123", "3E9"}),
            (["can", "dump", "-n", "14", "-f", "7FF~7FF"],
             {"0CF00400", "18FEF100", "123", "2A0", "18FEEE00", "3E9"}),
            (["j1939", "dump", "-L", "-n", "4", "-f", "00FEF100:03FFFF00"], {"18FEF100"}),
        ]
        results = run_all(*[(*args, "--simulate") for args, _ in cases])
        for (args, wanted), r in zip(cases, results):
            self.assertOk(r)
            self.assertEqual(len(r.lines), int(args[args.index("-n") + 1]), r)
            if args[0] == "can":
                for line in r.lines:
                    self.assertRegex(line, CANDUMP)
                ids = {i for _, i in frame_ids(r)}
            else:
                ids = {line.split()[2].split("#")[0] for line in r.lines}
            self.assertEqual(ids, wanted, r)

    def test_sniff_filters_its_lines(self):
        with started("can", "sniff", "--simulate", "--json", "-f", "2A0:7FF", "-f",
                     "18FEEE00:1FFFFFFF", stderr=subprocess.DEVNULL) as p:
            seen = set()
            deadline = time.monotonic() + 10
            while len(seen) < 2 and time.monotonic() < deadline:
                rec = json.loads(p.stdout.readline())
                seen.add(rec["id"])
            time.sleep(0.3)
            p.terminate()
            rest = p.communicate(timeout=TIMEOUT)[0]
        for line in rest.splitlines():
            seen.add(json.loads(line)["id"])
        self.assertEqual(seen, {0x2A0, 0x18FEEE00})

    def test_box_keeps_its_filters(self):
        with StandaloneBox() as box:
            before = run("can", "filter", "get", "--bank", "0", *box.args())
            self.assertOk(before)
            self.assertOk(run("can", "dump", "-n", "2", "-f", "123:7FF", *box.args()))
            after = run("can", "filter", "get", "--bank", "0", *box.args())
            self.assertEqual(after.lines, before.lines)

    def test_bad_filters_are_refused_before_the_box(self):
        for args in (["can", "dump"], ["can", "sniff"], ["j1939", "dump"]):
            r = run(*args, "--port", "/dev/ttyUSB9", "-f", "123")
            self.assertEqual(r.code, 2, r)
            self.assertIn("filter 123: no ':' or '~'", r.err[0], r)


class PeriodicSend(Case):
    def test_count_frames_at_the_period(self):
        text, js = run_all(
            ("can", "send", "--simulate", "--every", "40", "--count", "6", "123#DEADBEEF"),
            ("can", "send", "--simulate", "--every", "40", "--count", "6", "-c", "1",
             "--id", "18FEF100", "--ext", "--data", "01", "--json"))
        self.assertOk(text)
        self.assertRegex(text.lines[0], r"^sent 6 frames every 40 ms in 0\.\d\d s:  can0  123   "
                                        r"\[4\]  DE AD BE EF$")
        rec = self.assertJson(js, 1)[0]
        self.assertCanFrame(rec)
        self.assertEqual((rec["frames"], rec["every_ms"], rec["interrupted"], rec["port"],
                          rec["id"]), (6, 40, False, 1, 0x18FEF100))
        # Five whole periods lie between the first and the last send, never fewer.
        self.assertGreaterEqual(rec["seconds"], 0.2)
        self.assertGreaterEqual(float(text.lines[0].split()[7]), 0.2)

    def test_ctrl_c_ends_it_and_says_how_many(self):
        with started("can", "send", "--simulate", "--every", "20", "7FF#") as p:
            p.stderr.readline()  # "trying 921600 baud...": the box is being opened
            time.sleep(1.5)
            p.send_signal(signal.SIGINT)
            out, _ = p.communicate(timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, out)
        m = re.match(r"^sent (\d+) frames every 20 ms in [\d.]+ s \(interrupted\):", out)
        self.assertIsNotNone(m, out)
        self.assertGreater(int(m[1]), 5, out)

    def test_refusals(self):
        for args, message in (
                (["--count", "3", "123#11"], "--count requires --every"),
                (["--every", "0", "123#11"], "--every: must be a whole number from 1"),
                (["--every", "10", "123##011"], "CAN FD frames cannot be sent")):
            r = run("can", "send", "--port", "/dev/ttyUSB9", *args)
            self.assertEqual(r.code, 2, r)
            self.assertIn(message, r.err[0], r)


class LogFiles(Case):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path


def received(r):
    """The frames a simulated box reports it received, as (interface, id, data) tuples."""
    out = []
    for line in r.lines:
        if line.startswith("received "):
            fields = line.split()
            out.append((fields[1], fields[2], "".join(fields[4:])))
    return out


# Three frames on three interfaces, 10 ms apart.
THREE_INTERFACES = ("(1700000000.000000) can0 123#01\n"
                    "(1700000000.010000) slcan0 18FEF100#0203\n"
                    "(1700000000.020000) can1 7FF#\n")


class Replay(LogFiles):
    def test_loop_plays_the_log_again(self):
        path = self.write("one.log", "(1700000000.000000) can0 123#01\n"
                                     "(1700000000.050000) can1 124#02\n")
        text, js = run_all(("can", "replay", "--simulate", "--verbose", "--loop", "3", path),
                           ("can", "replay", "--simulate", "--loop", "3", "--json", path))
        self.assertEqual(text.code, 0, text)
        self.assertIn("mivo: replaying 2 frames (0.05 s of log) 3 times", text.err)
        self.assertEqual(received(text), [("can0", "123", "01"), ("can1", "124", "02")] * 3)
        self.assertEqual(js.code, 0, js)
        summary = js.records()[0]
        self.assertEqual((summary["frames"], summary["passes"]), (6, 3), js)
        # Two gaps of 50 ms in each pass, the passes back to back: at least 100 ms.
        self.assertGreaterEqual(summary["seconds"], 0.1)

    def test_map_sends_logged_interfaces_on_the_ports_named(self):
        path = self.write("three.log", THREE_INTERFACES)
        cases = [
            (["--map", "can1=can0", "--map", "can0=slcan0"],
             [("can1", "123", "01"), ("can0", "18FEF100", "0203")], 1),
            (["--map", "can0=can1"], [("can0", "7FF", "")], 2),
        ]
        results = run_all(*[("can", "replay", "--simulate", "--verbose", "--fast", *args, path)
                            for args, _, _ in cases])
        for (args, frames, skipped), r in zip(cases, results):
            self.assertEqual(r.code, 0, r)
            self.assertEqual(received(r), frames, r)
            self.assertIn(f"mivo: skipped {skipped} frames of interfaces that --map does not "
                          "name", r.err, r)

    def test_verbose_aligns_identifiers_and_fd_frames_are_skipped(self):
        path = self.write("mixed.log", "(1700000000.000000) can0 123#01\n"
                                       "(1700000000.001000) can0 18FEF100#02\n"
                                       "(1700000000.002000) can0 124##1DEADBEEF\n"
                                       "(1700000000.003000) can1 7FF#03\n"
                                       "(1700000000.004000) can1 125##0\n")
        r = run("can", "replay", "--simulate", "--verbose", "--fast", path)
        self.assertEqual(r.code, 0, r)
        # Standard identifiers indented under extended ones once one was shown, as can dump.
        self.assertEqual(r.lines[:3], ["  can0  123   [1]  01", "  can0  18FEF100   [1]  02",
                                       "  can1       7FF   [1]  03"])
        self.assertEqual(r.lines[-1], "received  can1       7FF   [1]  03")
        self.assertIn(f"mivo: skipped 2 CAN FD frames (the first at {path}:3): CAN FD frames "
                      "cannot be sent by the box", r.err)

    def test_bad_maps_are_refused(self):
        path = self.write("three.log", THREE_INTERFACES)
        for args, message in ((["--map", "can2=can0"], "--map can2=can0: not PORT=LOG"),
                              (["--map", "can0"], "--map can0: not PORT=LOG"),
                              (["--map", "can0=x", "--map", "can1=x"], "x is mapped twice"),
                              (["--map", "can0=can1", "-c", "1"], "--channel excludes --map"),
                              (["--loop", "0"], "--loop: must be a whole number from 1")):
            r = run("can", "replay", "--port", "/dev/ttyUSB9", *args, path)
            self.assertEqual(r.code, 2, r)
            self.assertIn(message, r.err[0], r)


try:
    import can as python_can
except ImportError:  # Debian's python3-can
    python_can = None


@unittest.skipIf(python_can is None, "python3-can is not installed")
class AscLogs(LogFiles):
    def test_python_can_reads_what_a_dump_writes(self):
        path = os.path.join(self.dir.name, "trip.asc")
        # The same frames twice: as candump log lines on standard output and in the ASC log.
        r = run("can", "dump", "--simulate", "-n", "20", "-L", "--log", path)
        self.assertOk(r)
        with open(path) as f:
            self.assertEqual(f.readline()[:5], "date ")
        ours = []
        for line in r.lines:
            stamp, iface, frame = line.split()
            ident, data = frame.split("#")
            ours.append((float(stamp[1:-1]), int(iface[3:]), int(ident, 16), len(ident) == 8,
                         data))
        theirs = [(m.timestamp, m.channel, m.arbitration_id, m.is_extended_id, m.data.hex().upper())
                  for m in python_can.ASCReader(path, relative_timestamp=False)]
        self.assertEqual(len(theirs), 20)
        for a, b in zip(ours, theirs):
            self.assertEqual(a[1:], b[1:])
            self.assertAlmostEqual(a[0], b[0], delta=2e-6)  # a float holds microseconds so far

    def test_replay_reads_what_python_can_writes(self):
        path = os.path.join(self.dir.name, "py.asc")
        t = 1700000000.0
        messages = [
            python_can.Message(timestamp=t, arbitration_id=0x123, data=b"\xde\xad\xbe\xef",
                               is_extended_id=False, channel=0),
            python_can.Message(timestamp=t + 0.02, arbitration_id=0x18FEF100,
                               data=bytes(range(8)), channel=1),
            python_can.Message(timestamp=t + 0.03, arbitration_id=0x7FF, is_remote_frame=True,
                               dlc=4, is_extended_id=False, channel=0),
            python_can.Message(timestamp=t + 0.04, arbitration_id=0x10, data=b"", channel=1,
                               is_extended_id=False, is_rx=False),
            python_can.Message(timestamp=t + 0.05, is_error_frame=True, channel=0),
            python_can.Message(timestamp=t + 0.06, arbitration_id=0x124, is_fd=True,
                               data=bytes(12), is_extended_id=False, channel=0),
            python_can.Message(timestamp=t + 0.07, arbitration_id=0x125, data=b"\x01",
                               is_extended_id=False, channel=1),
        ]
        writer = python_can.ASCWriter(path)
        for m in messages:
            writer.on_message_received(m)
        writer.stop()
        text, js = run_all(("can", "replay", "--simulate", "--verbose", path),
                           ("can", "replay", "--simulate", "--json", path))
        self.assertEqual(text.code, 0, text)
        self.assertEqual(received(text), [("can0", "123", "DEADBEEF"),
                                          ("can1", "18FEF100", "0001020304050607"),
                                          ("can0", "7FF", "remoterequest"), ("can1", "010", ""),
                                          ("can1", "125", "01")])
        self.assertIn("mivo: replaying 5 frames (0.07 s of log)", text.err)
        summary = js.records()[0]
        self.assertEqual((summary["skipped_error_frames"], summary["skipped_fd_frames"]), (1, 1))

    def test_broken_lines_are_refused_with_their_place(self):
        path = self.write("bad.asc", "date Tue Nov 14 10:13:20.123 pm 2023\n"
                                     "base hex  timestamps absolute\n"
                                     "   0.000000 1  123             Rx   d 4 DE AD\n")
        r = run("can", "replay", "--port", "/dev/ttyUSB9", path)
        self.assertFails(r, f"{path}:3: not a line of a Vector ASC log$")


class BusStatistics(Case):
    # The simulated box's raw CAN round: (port, extended, id) -> its bits on the bus.
    ROUND = {(0, True, 0x0CF00400): 131, (0, True, 0x18FEF100): 131, (0, False, 0x123): 79,
             (0, False, 0x2A0): 63, (1, True, 0x18FEEE00): 131, (1, False, 0x3E9): 71,
             (1, False, 0x7FF): 47}

    def test_rates_and_load_of_the_simulated_round(self):
        r = run("can", "stats", "--simulate", "--seconds", "1.6", "--every", "0.5", "--json")
        self.assertOk(r)
        records = r.records()
        self.assertEqual([rec["result"] for rec in records], ["interval"] * 3 + ["total"], r)
        total = records[-1]
        for rec in records[:3]:
            self.assertEqual(rec["seconds"], 0.5)
        self.assertEqual({(i["port"], i["extended"], i["id"]) for i in total["ids"]},
                         set(self.ROUND))
        for i in total["ids"]:
            self.assertAlmostEqual(i["frames_per_second"], 20, delta=8, msg=i)  # every 50 ms
            self.assertAlmostEqual(i["frames_per_second"] * total["seconds"], i["frames"])
        for p in total["ports"]:
            self.assertEqual((p["bitrate"], p["error_reports"], p["error_state"]),
                             (500000, 0, None))
            bits = sum(i["frames"] * self.ROUND[(p["port"], i["extended"], i["id"])]
                       for i in total["ids"] if i["port"] == p["port"])
            self.assertAlmostEqual(p["bus_load"], 100 * bits / 500000 / total["seconds"])
            self.assertEqual(p["frames"], sum(i["frames"] for i in total["ids"]
                                              if i["port"] == p["port"]))

    def test_ctrl_c_ends_it_with_the_totals(self):
        with started("can", "stats", "--simulate", "--json") as p:
            p.stderr.readline()  # "trying 921600 baud...": the box is being opened
            time.sleep(1.5)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, err)
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([r["result"] for r in records], ["total"], out)
        self.assertGreater(sum(port["frames"] for port in records[0]["ports"]), 0, out)

    def test_error_reports_and_state(self):
        with StandaloneBox() as box:
            with started("can", "stats", *box.args(), "-c", "1", "--seconds", "2.5") as p:
                # Error warnings on port 1 until the count ends, whenever the port opened.
                deadline = time.monotonic() + TIMEOUT
                while p.poll() is None and time.monotonic() < deadline:
                    box.proc.send_signal(signal.SIGUSR2)
                    time.sleep(0.3)
                out, err = p.communicate(timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, err)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^total over 2\.\d\d s$")
        self.assertRegex(lines[1], r"^  can1  500 kbit/s +\d+\.\d frames/s  load +\d+\.\d %  "
                                   r"errors [1-9]\d*  error-warning \(tx \d+, rx \d+\)$")
        self.assertFalse(any(l.startswith("  can0") for l in lines), out)


class FrameStamps(LogFiles):
    def test_frames_of_one_burst_get_rising_stamps_on_screen_and_in_the_log(self):
        # The simulated box sends its frames in bursts of seven: each frame is stamped by its
        # place in the read and the line rate, never with its burst's one time.
        path = os.path.join(self.dir.name, "trip.log")
        r = run("can", "dump", "--simulate", "-n", "21", "-L", "--log", path)
        self.assertEqual(r.code, 0, r.err)
        shown = [float(line.split()[0].strip("()")) for line in r.lines if line.startswith("(")]
        with open(path) as f:
            logged = [float(line.split()[0].strip("()")) for line in f if line.startswith("(")]
        self.assertEqual(len(shown), 21)
        self.assertEqual(shown, logged)
        self.assertTrue(all(b > a for a, b in zip(shown, shown[1:])), shown)


class SmallTerminal(Case):
    @unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
    def test_sniff_keeps_its_header_in_40_by_6(self):
        server = ["tmux", "-L", f"mivo-small-{os.getpid()}", "-f", "/dev/null"]
        subprocess.run([*server, "new-session", "-d", "-x", "40", "-y", "6",
                        f"{MIVO} can sniff --simulate 2>/dev/null; sleep 30"], check=True)
        try:
            deadline = time.monotonic() + TIMEOUT
            screen = []
            while time.monotonic() < deadline:
                screen = subprocess.run([*server, "capture-pane", "-p"], capture_output=True,
                                        text=True).stdout.splitlines()
                if len(screen) > 4 and screen[4].startswith("can"):
                    break
                time.sleep(0.2)
            time.sleep(0.5)  # some redraws later
            screen = subprocess.run([*server, "capture-pane", "-p"], capture_output=True,
                                    text=True).stdout.splitlines()
            self.assertTrue(screen[0].startswith("mivo can sniff"), screen)
            self.assertEqual(screen[1], "iface  identifier     count   period", screen)
            for line in screen[2:5]:
                self.assertRegex(line, r"^can[01] +[0-9A-F]{3,8} +\d+ ", screen)
                self.assertLessEqual(len(line), 40)
        finally:
            subprocess.run([*server, "kill-server"], capture_output=True)


if __name__ == "__main__":
    unittest.main()
