"""The raw CAN commands: dump, send, filters in the box, and the live view.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_can.py CanCommands
"""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from cli_support import CANDUMP, MIVO, TIMEOUT, Case, StandaloneBox, both, is_trace, run, run_all


class CanCommands(Case):
    def test_dump(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "trip.log")
            text, js = run_all(("can", "dump", "--simulate", "-n", "6", "--log", log),
                               ("can", "dump", "--simulate", "-n", "6", "--json", "-c", "1"))
            self.assertOk(text)
            self.assertEqual(len(text.lines), 6, text)
            for line in text.lines:
                self.assertRegex(line, CANDUMP)
            with open(log) as f:
                logged = f.read().splitlines()
            self.assertEqual(len(logged), 6)
            for line in logged:
                self.assertRegex(line, r"^\(\d+\.\d{6}\) can[01] [0-9A-F]{3,8}#([0-9A-F]{2})*$")
        for rec in self.assertJson(js, 6):
            self.assertCanFrame(rec)
            self.assertTimestamp(rec)
            self.assertEqual(rec["port"], 1)  # --channel 1 only

        self.assertFails(run("can", "dump", "--simulate", "-n", "1", "--log", "/nonexistent/x"),
                         "cannot write /nonexistent/x")

    def test_send(self):
        text, js, ext = run_all(("can", "send", "--simulate", "123#DEADBEEF"),
                                ("can", "send", "--simulate", "123#DEADBEEF", "--json"),
                                ("can", "send", "--simulate", "--id", "18FEF100", "--ext",
                                 "--data", "0011", "-c", "1", "--json"))
        self.assertOk(text)
        self.assertEqual(text.lines, ["sent  can0  123   [4]  DE AD BE EF"])
        [rec] = self.assertJson(js, 1)
        self.assertEqual(rec, {"result": "sent", "interface": "can0", "port": 0, "id": 0x123,
                               "extended": False, "rtr": False, "dlc": 4, "data": "DEADBEEF"})
        [rec] = self.assertJson(ext, 1)
        self.assertEqual((rec["id"], rec["extended"], rec["port"], rec["data"]),
                         (0x18FEF100, True, 1, "0011"))
        # Data may be written like the identifier, with 0x.
        for data in ("0x1122", "0x11 0x22", "11 22"):
            with self.subTest(data=data):
                [rec] = self.assertJson(run("can", "send", "--simulate", "--id", "0x123",
                                            "--data", data, "--json"), 1)
                self.assertEqual((rec["id"], rec["data"]), (0x123, "1122"))

    def test_config(self):
        text, js = both("can", "config", "--simulate", "-c", "1", "--bitrate", "250000",
                        "--silent")
        self.assertOk(text)
        self.assertEqual(text.lines, ["can1: 250000 bit/s, silent on"])
        [rec] = self.assertJson(js, 1)
        self.assertEqual(rec, {"result": "configured", "interface": "can1", "port": 1,
                               "bitrate": 250000, "silent": True})

    def test_filter(self):
        # One command at a time: each holds the box's port while it runs.
        with StandaloneBox() as box:
            [rec] = self.assertJson(run("can", "filter", "set", *box.args(), "--bank", "2",
                                        "--id", "123", "--mask", "7FF", "--json"), 1)
            self.assertEqual(rec, {"result": "set", "interface": "can0", "port": 0, "bank": 2,
                                   "id": 0x123, "mask": 0x7FF, "mode": 0})
            text = run("can", "filter", "get", *box.args(), "--bank", "2")
            self.assertOk(text)
            self.assertEqual(text.lines, ["can0 bank 2: id 0x123 mask 0x7FF mode 0"])
            [rec] = self.assertJson(run("can", "filter", "get", *box.args(), "--bank", "2",
                                        "--json"), 1)
            self.assertEqual((rec["bank"], rec["id"], rec["mask"]), (2, 0x123, 0x7FF))
            self.assertNotIn("result", rec)  # read, not changed
            one = run("can", "filter", "reset", *box.args(), "--bank", "2", "--json")
            every = run("can", "filter", "reset", *box.args(), "-c", "1", "--all")
            [rec] = self.assertJson(one, 1)
            self.assertEqual((rec["result"], rec["bank"], rec["all"]), ("cleared", 2, False))
            self.assertOk(every)
            self.assertEqual(every.lines, ["can1: all filters cleared"])


class Sniff(Case):
    """`mivo can sniff` on a real terminal: a tmux pane for what the screen shows, a
    pseudo-terminal of our own for how the tool leaves the terminal."""

    LINE = re.compile(r"^can([01]) +([0-9A-F]{3}|[0-9A-F]{8}) +(\d+) +(\d+\.\d) ms +\[(\d)\]")

    def test_screen_has_one_line_per_identifier_and_q_quits(self):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        server = ["tmux", "-L", f"mivo-sniff-{os.getpid()}", "-f", "/dev/null"]
        subprocess.run([*server, "new-session", "-d", "-x", "100", "-y", "30",
                        f"{MIVO} can sniff --simulate; echo exit=$?; sleep 30"], check=True)
        try:
            deadline = time.monotonic() + TIMEOUT
            rows = {}
            while time.monotonic() < deadline:
                screen = subprocess.run([*server, "capture-pane", "-p"], capture_output=True,
                                        text=True).stdout.splitlines()
                rows = {(int(m[1]), m[2]): m for m in map(self.LINE.match, screen) if m}
                if len(rows) == 7 and min(int(m[3]) for m in rows.values()) >= 3:
                    break
                time.sleep(0.2)
            self.assertEqual(set(rows), {(0, "0CF00400"), (0, "18FEF100"), (0, "123"),
                                         (0, "2A0"), (1, "18FEEE00"), (1, "3E9"), (1, "7FF")},
                             screen)
            self.assertIn("mivo can sniff", screen[0])
            for m in rows.values():
                self.assertAlmostEqual(float(m[4]), 50, delta=25, msg=m[0])  # the 50 ms rounds
            # Changed bytes carry an attribute: the counter in 0x123's last byte does.
            styled = subprocess.run([*server, "capture-pane", "-p", "-e"], capture_output=True,
                                    text=True).stdout
            self.assertRegex(styled, r"can0 +123 .*\x1b\[[0-9;]*m[0-9A-F]{2}")
            subprocess.run([*server, "send-keys", "q"], check=True)
            while time.monotonic() < deadline:
                screen = subprocess.run([*server, "capture-pane", "-p"], capture_output=True,
                                        text=True).stdout
                if "exit=" in screen:
                    break
                time.sleep(0.1)
            self.assertIn("exit=0", screen)
        finally:
            subprocess.run([*server, "kill-server"], capture_output=True)

    def run_on_terminal(self, end):
        """The sniff view on a pseudo-terminal, ended by `end(process, master)`; the exit
        status and whether the terminal's settings are as before."""
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        p = subprocess.Popen([MIVO, "can", "sniff", "--simulate"], stdin=slave, stdout=slave,
                             stderr=subprocess.DEVNULL)
        try:
            seen = b""
            deadline = time.monotonic() + TIMEOUT
            while b"0CF00400" not in seen and time.monotonic() < deadline:
                if select.select([master], [], [], 0.5)[0]:
                    seen += os.read(master, 65536)
            self.assertIn(b"\x1b[?25l", seen)  # the cursor was hidden
            end(p, master)
            p.wait(TIMEOUT)
            while select.select([master], [], [], 0.2)[0]:
                seen += os.read(master, 65536)
            self.assertIn(b"\x1b[?25h", seen)  # and shown again
            return p.returncode, termios.tcgetattr(slave) == before
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)
            os.close(slave)

    def test_terminal_settings_come_back_on_q_and_on_ctrl_c(self):
        for name, end in [("q", lambda p, master: os.write(master, b"q")),
                          ("Ctrl-C", lambda p, master: p.send_signal(signal.SIGINT)),
                          ("kill", lambda p, master: p.send_signal(signal.SIGTERM))]:
            with self.subTest(end=name):
                self.assertEqual(self.run_on_terminal(end), (0, True))

    def test_plain_lines_when_not_a_terminal(self):
        p = subprocess.Popen([MIVO, "can", "sniff", "--simulate", "-c", "1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = []
        try:
            while len(lines) < 6:
                line = p.stdout.readline()
                if not line:
                    break
                if not is_trace(line.rstrip("\n")):
                    lines.append(line.rstrip("\n"))
        finally:
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, err)
        self.assertNotIn("\x1b", "".join(lines) + out)
        plain = re.compile(r"^  can1  (     [0-9A-F]{3}|[0-9A-F]{8})   \[\d\].*  count (\d+)  "
                           r"period (\d+) ms  (new|changed [0-9,]+)$")
        for line in lines:
            self.assertRegex(line, plain)
        self.assertEqual({plain.match(l)[1].strip() for l in lines if l.endswith("new")},
                         {"18FEEE00", "3E9", "7FF"})
        # The keep-alive 7FF never changes: it shows up once, when it is new.
        self.assertEqual(sum("7FF" in l for l in lines), 1)


if __name__ == "__main__":
    unittest.main()
