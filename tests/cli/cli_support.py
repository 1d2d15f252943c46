"""What the tests of the mivo tool share: running it, reading what it prints, the checks of
its output and a stand-alone simulated box.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them).
"""

import concurrent.futures
import json
import os
import re
import subprocess
import time
import unittest

MIVO = os.environ.get("MIVO", "mivo")
SIMBOX = os.environ.get("MIVO_SIMBOX", "mivo-simbox")

# A run that takes longer than this is hung; the slowest main path (a baud search that finds
# nothing) needs about 20 s, more under the sanitizers.
TIMEOUT = 90

# The libraries' own trace lines, which the tool shows only with --trace (on standard error).
TRACE = {
    "Com port Instructure", "SDK Instructure", "SDK Ver: 1.0.0", "Initial console",
    "close port", "close port!!!", "open port Error!!!", "console Distructure",
    "comPort_hal Distructure",
}
HEX = re.compile(r"^([0-9A-F]{2})*$")
# Standard identifiers are indented under extended ones once one of those has been shown.
CANDUMP = re.compile(r"^  can[01]  ( {5}[0-9A-F]{3}|[0-9A-F]{3}|[0-9A-F]{8})   \[[0-8]\]"
                     r" ( [0-9A-F]{2})*$")
CAN_FRAME_FIELDS = {"interface", "port", "id", "extended", "rtr", "dlc", "data"}


def is_trace(line):
    return line in TRACE or line.startswith("GetIndexPortNames:")


class Result:
    def __init__(self, args, code, out, err):
        self.args = args
        self.code = code
        self.out = out
        self.lines = [l for l in out.splitlines() if not is_trace(l)]
        self.err = [l for l in err.splitlines() if not is_trace(l)]
        self.traced = [l for l in err.splitlines() if is_trace(l)]

    def records(self):
        """Every line of the tool's own output as a JSON object."""
        return [json.loads(l) for l in self.lines]

    def __repr__(self):
        return f"mivo {' '.join(self.args)} -> {self.code}\nstdout: {self.lines}\nstderr: {self.err}"


def run(*args, stdin=subprocess.DEVNULL, timeout=TIMEOUT):
    p = subprocess.run([MIVO, *args], stdin=stdin, capture_output=True, text=True,
                       timeout=timeout)
    return Result(args, p.returncode, p.stdout, p.stderr)


def run_all(*arg_lists, at_once=None):
    """Runs independent invocations side by side (at most `at_once` of them): each waits for
    the box for seconds."""
    with concurrent.futures.ThreadPoolExecutor(at_once or len(arg_lists)) as pool:
        return list(pool.map(lambda a: run(*a), arg_lists))


def both(*args):
    """The text and the --json form of one command."""
    return run_all(args, (*args, "--json"))


class Case(unittest.TestCase):
    def assertOk(self, r):
        self.assertEqual(r.code, 0, r)
        for line in r.err:  # progress notes only, never a failure
            self.assertRegex(line, r"^mivo: (trying \d+ baud|waiting for )", r)

    def assertFails(self, r, pattern, code=1):
        self.assertEqual(r.code, code, r)
        self.assertEqual(len(r.err), 1, r)
        self.assertRegex(r.err[0], "^mivo: " + pattern, r)

    def assertJson(self, r, count=None):
        self.assertOk(r)
        records = r.records()  # raises for any line that is not JSON
        for rec in records:
            self.assertIsInstance(rec, dict, r)
        if count is not None:
            self.assertEqual(len(records), count, r)
        return records

    def assertCanFrame(self, rec):
        self.assertLessEqual(CAN_FRAME_FIELDS, set(rec), rec)
        self.assertEqual(rec["interface"], f"can{rec['port']}")
        self.assertIsInstance(rec["id"], int)
        self.assertIsInstance(rec["extended"], bool)
        self.assertLessEqual(rec["id"], 0x1FFFFFFF if rec["extended"] else 0x7FF)
        self.assertRegex(rec["data"], HEX)
        self.assertEqual(len(rec["data"]), 0 if rec["rtr"] else 2 * min(rec["dlc"], 8), rec)

    def assertTimestamp(self, rec):
        self.assertIsInstance(rec["timestamp"], float)
        self.assertLess(abs(rec["timestamp"] - time.time()), 600)


class StandaloneBox:
    """A mivo-simbox process: unlike --simulate, it keeps its state from one run to the next."""

    def __enter__(self):
        self.proc = subprocess.Popen([SIMBOX], stdout=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()
        if not self.path.startswith("/dev/"):
            self.proc.kill()
            raise RuntimeError(f"mivo-simbox printed {self.path!r}")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()

    def args(self):
        return ["--port", self.path, "--baud", "921600"]
