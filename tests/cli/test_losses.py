"""What the tool says when something is lost, cut or fails, and how streams end on
Ctrl-C.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_losses.py Losses
"""

import concurrent.futures
import json
import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import time
import unittest

from cli_support import MIVO, TIMEOUT, Case, Result, StandaloneBox, is_trace, run, run_all


class Losses(Case):
    """Every stream ends with one error line and status 1 when what it needs goes away."""

    STREAMS = (
        ("can", "dump"),
        ("j1939", "dump", "--json"),
        ("j1708", "dump"),
        ("sensors",),
        ("adr", "state", "--mode", "5"),
        ("obd2", "query", "--pid", "0C", "--count", "1000", "--interval", "100"),
    )

    def lose_the_box(self, args):
        """Runs a stream on a stand-alone box, kills the box once the stream shows a record."""
        with StandaloneBox() as box:
            p = subprocess.Popen([MIVO, *args, *box.args()], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            try:
                line = p.stdout.readline()
                while is_trace(line.rstrip("\n")):
                    line = p.stdout.readline()
                box.proc.kill()  # the terminal's other end closes, as when a box is unplugged
                box.proc.wait(timeout=TIMEOUT)
                out, err = p.communicate(timeout=TIMEOUT)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            return line, box.path, Result(args, p.returncode, out, err)

    def test_port_gone(self):
        # The sniffer waits with no timer when nothing is to be drawn: the loss itself wakes it.
        streams = (*self.STREAMS, ("can", "sniff", "--json"))
        with concurrent.futures.ThreadPoolExecutor(len(streams)) as pool:
            outcomes = list(pool.map(self.lose_the_box, streams))
        for args, (first, path, r) in zip(streams, outcomes):
            with self.subTest(args=args):
                self.assertNotEqual(first, "", r)  # it was streaming when the box went
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err[-1], f"mivo: lost the port {path} (the box was unplugged "
                                            "or the port went away)", r)

    def test_dump_reports_what_was_dropped(self):
        # A box of a few lines that answers the version request and the bus mode, then sends
        # garbage and a frame cut short ahead of a good one: the dump ends by naming what its
        # receiver gave up, in text on standard error and with --json as a last record.
        def frame(code, fields=b""):
            return b"\x10\x02" + bytes([code]) + fields.ljust(16, b"\0") + b"\x10\x03"

        good = frame(0x81, bytes([0, 0, 0, 0x01, 0x23, 0, 0, 1, 0x55]))
        for json_flag in ((), ("--json",)):
            with self.subTest(json=bool(json_flag)):
                master, slave = pty.openpty()
                try:
                    path = os.ttyname(slave)
                    p = subprocess.Popen([MIVO, "can", "dump", "-c", "0", "-n", "1", "--port",
                                          path, "--baud", "921600", *json_flag],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True)
                    got = b""
                    deadline = time.monotonic() + TIMEOUT
                    while p.poll() is None and time.monotonic() < deadline:
                        ready, _, _ = select.select([master], [], [], 0.2)
                        if not ready:
                            continue
                        try:
                            got += os.read(master, 4096)
                        except OSError:
                            break
                        while len(got) >= 21 and got.find(b"\x10\x02") >= 0:
                            start = got.find(b"\x10\x02")
                            cmd, got = got[start:start + 21], got[start + 21:]
                            if cmd[2] == 0x06:
                                os.write(master, frame(0xA1, bytes([1, 4, 2, 26, 51])))
                            elif cmd[2] == 0x11:
                                os.write(master, frame(0xA0, b"\0"))
                                os.write(master, b"\xAA\xBB\xCC\x10\x02\x81\x00\x00" + good)
                    out, err = p.communicate(timeout=TIMEOUT)
                finally:
                    os.close(master)
                    os.close(slave)
                r = Result(("can", "dump"), p.returncode, out, err)
                self.assertEqual(r.code, 0, r)
                self.assertIn("mivo: rejected 8 bytes and 1 broken frames from the box", r.err, r)
                if json_flag:
                    self.assertEqual(len(r.lines), 2, r)
                    self.assertCanFrame(json.loads(r.lines[0]))
                    last = json.loads(r.lines[1])
                    self.assertEqual((last["rejected_bytes"], last["rejected_frames"],
                                      last["dropped_raw_can"]), (8, 1, 0), r)

    def test_output_unwritable(self):
        # (arguments, where standard output goes, the error): /dev/full takes nothing.
        cases = (
            (("info", "--simulate"), "/dev/full", "standard output"),
            (("can", "dump", "--simulate", "-n", "3"), "/dev/full", "standard output"),
            (("j1939", "dump", "--simulate", "-n", "3", "--json"), "/dev/full", "standard output"),
            (("obd2", "query", "--simulate", "--pid", "0C"), "/dev/full", "standard output"),
            (("j1708", "filter", "reset", "--simulate"), "/dev/full", "standard output"),
            (("can", "dump", "--simulate", "-n", "3", "--log", "/dev/full"), os.devnull,
             "/dev/full"),
            (("j1939", "dump", "--simulate", "-n", "3", "-l", "/dev/full"), os.devnull,
             "/dev/full"),
        )

        def attempt(case):
            args, out, _ = case
            with open(out, "w") as sink:
                p = subprocess.run([MIVO, *args], stdin=subprocess.DEVNULL, stdout=sink,
                                   stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
            return Result(args, p.returncode, "", p.stderr)

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(attempt, cases))
        for (args, _, what), r in zip(cases, results):
            with self.subTest(args=args):
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err[-1], f"mivo: cannot write {'to ' if what[0] != '/' else ''}"
                                            f"{what}: No space left on device", r)

    def test_log_is_never_written_through_a_symlink(self):
        with tempfile.TemporaryDirectory() as tmp:
            victim = os.path.join(tmp, "precious")
            with open(victim, "w") as f:
                f.write("keep me\n")
            link = os.path.join(tmp, "trip.log")
            os.symlink(victim, link)  # planted where the log is to go
            for args in (("can", "dump"), ("j1939", "dump")):
                with self.subTest(args=args):
                    self.assertFails(run(*args, "--simulate", "-n", "1", "--log", link),
                                     f"cannot write {link}: it is a symlink")
            with open(victim) as f:
                self.assertEqual(f.read(), "keep me\n")

    def test_log_on_a_full_disk_keeps_whole_lines(self):
        # A tmpfs of 8 KiB fills in the middle of a line: the line is taken out again and the
        # dump says so and fails.
        with tempfile.TemporaryDirectory() as tmp:
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", tmp],
                              capture_output=True).returncode != 0:
                self.skipTest("cannot mount a small tmpfs here (needs root)")
            try:
                log = os.path.join(tmp, "trip.log")
                r = run("can", "dump", "--simulate", "-n", "2000", "--log", log)
                with open(log) as f:
                    text = f.read()
            finally:
                subprocess.run(["umount", tmp], check=True)
        self.assertEqual(r.code, 1, r)
        self.assertRegex(r.err[-1], rf"^mivo: cannot write {re.escape(log)}: No space left on "
                                    r"device \(line \d+ did not fit and was taken out\)$")
        self.assertTrue(text.endswith("\n"))
        lines = text.splitlines()
        self.assertGreater(len(lines), 100)
        for line in lines:
            self.assertRegex(line, r"^\(\d+\.\d{6}\) can[01] [0-9A-F]{3,8}#([0-9A-F]{2})*$")
        self.assertEqual(int(re.search(r"line (\d+)", r.err[-1]).group(1)), len(lines) + 1)

    def test_quiet_wait_is_told_and_bounded(self):
        # Raw CAN mode (0) carries no state reports: the wait says what it waits for, and
        # --seconds (about 4 s, so that the note after 3 s of nothing comes first) ends it.
        r = run("adr", "state", "--simulate", "--mode", "0", "--count", "1", "-s", "4")
        self.assertOk(r)
        self.assertEqual(r.lines, [])
        self.assertTrue(any(l.startswith("mivo: waiting for dead-reckoning state reports from "
                                         "the box") for l in r.err), r)
        # The same spelling bounds every stream.
        for rr in run_all(*((*args, "--simulate", "-s", "0.5") for args in self.STREAMS[:-1])):
            with self.subTest(args=rr.args):
                self.assertOk(rr)


    def test_a_filter_count_the_box_never_gives_is_no_answer_not_an_empty_list(self):
        # A box of a few lines that acknowledges every command but never answers the filter
        # count: the lists and the count end with status 1 and say so, not "no filters".
        def frame(code, fields=b""):
            return b"\x10\x02" + bytes([code]) + fields.ljust(16, b"\0") + b"\x10\x03"

        cases = ((("j1708", "filter", "count"), 0x32, "no MID filter count"),
                 (("j1708", "filter", "list"), 0x32, "no MID filter count"),
                 (("j1939", "filter", "list"), 0x08, "no filter count for can0"))
        for args, silent, said in cases:
            with self.subTest(args=args):
                master, slave = pty.openpty()
                try:
                    p = subprocess.Popen([MIVO, *args, "--port", os.ttyname(slave), "--baud",
                                          "921600"], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
                    got = b""
                    deadline = time.monotonic() + TIMEOUT
                    while p.poll() is None and time.monotonic() < deadline:
                        if not select.select([master], [], [], 0.2)[0]:
                            continue
                        try:
                            got += os.read(master, 4096)
                        except OSError:
                            break
                        while 0 <= got.find(b"\x10\x02") <= len(got) - 21:
                            start = got.find(b"\x10\x02")
                            cmd, got = got[start:start + 21], got[start + 21:]
                            if cmd[2] == 0x06:
                                os.write(master, frame(0xA1, bytes([1, 4, 2, 26, 51])))
                            elif cmd[2] != silent:
                                os.write(master, frame(0xA0, b"\0"))
                    out, err = p.communicate(timeout=TIMEOUT)
                finally:
                    os.close(master)
                    os.close(slave)
                r = Result(args, p.returncode, out, err)
                self.assertEqual(r.code, 1, r)
                self.assertIn("mivo: the box did not answer: " + said, r.err, r)
                self.assertEqual(r.lines, [], r)


class Interrupt(Case):
    STREAMS = (
        ("can", "dump", "--simulate"),
        ("can", "sniff", "--simulate"),
        ("slcan", "--simulate"),
        ("j1939", "dump", "--simulate", "--json"),
        ("sensors", "--simulate"),
        ("adr", "state", "--simulate", "--mode", "5"),
        ("j1708", "dump", "--simulate"),
        # Interrupted in the hour between two requests.
        ("obd2", "query", "--simulate", "--pid", "0C", "--count", "5", "--interval", "3600000"),
    )

    def interrupt(self, args):
        p = subprocess.Popen([MIVO, *args, "--trace"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            line = p.stdout.readline()
            while is_trace(line.rstrip("\n")):
                line = p.stdout.readline()
            time.sleep(0.3)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=TIMEOUT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return line, Result(args, p.returncode, out, err)

    def test_ctrl_c_ends_every_stream_cleanly(self):
        with concurrent.futures.ThreadPoolExecutor(len(self.STREAMS)) as pool:
            outcomes = list(pool.map(self.interrupt, self.STREAMS))
        for args, (first, r) in zip(self.STREAMS, outcomes):
            with self.subTest(args=args):
                self.assertNotEqual(first, "", r)  # it was streaming when interrupted
                self.assertOk(r)
                self.assertIn("close port", r.traced)  # the library closed the port


if __name__ == "__main__":
    unittest.main()
