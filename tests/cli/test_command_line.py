"""Bad command lines and the help of every command.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_command_line.py BadCommandLines
"""

import re
import subprocess
import unittest

from cli_support import SIMBOX, TIMEOUT, Case, run, run_all


class BadCommandLines(Case):
    RATES = r"\(921600, 115200, 230400, 460800 or 512000\)"
    COUNT = "must be a whole number from 1 to 1000000000, not "
    SECONDS = r"must be a number of seconds above 0 and at most 31536000 \(a year\), not "
    # (arguments, what the one line on standard error says); every case exits with 2 before
    # a box is opened, and the line ends pointing at the command's help.
    CASES = (
        ((), "A subcommand is required"),
        (("can",), "A subcommand is required"),
        (("bogus",), "'bogus' is not a command of 'mivo'"),
        (("can", "bogus"), "'bogus' is not a command of 'mivo can'"),
        (("j1939", "filter", "drop"), "'drop' is not a command of 'mivo j1939 filter'"),
        (("can", "dump", "--bogus"), "The following argument was not expected: --bogus"),
        (("ports", "--simulate"), "The following argument was not expected: --simulate"),
        (("obd2", "query", "--simulate"), "--pid is required"),
        (("j1939", "filter", "add", "--simulate"), "--pgn is required"),
        (("settings", "set", "--auto-request", "1"), "--auto-request: "),
        (("adr", "show", "--simulate", "--port", "/dev/null"), "--port excludes --simulate"),
        # The connection.
        (("info",), r"no port given: use --port PATH or --simulate \('mivo ports' lists the "
                    r"ports\)"),
        (("can", "dump"), "no port given"),
        (("info", "--simulate", "--baud", "0"),
         f"--baud: 0 is not a baud rate of the box {RATES}; leave --baud out to search"),
        (("info", "--port", "/dev/null", "--baud", "-5"), "--baud: -5 is not a baud rate"),
        (("can", "send", "--simulate", "--baud", "9600", "1#00"), "--baud: 9600 is not a baud"),
        (("info", "--simulate", "--sim-baud", "0"),
         f"--sim-baud: 0 is not a baud rate of the box {RATES}"),
        (("info", "--simulate", "--sim-baud", "fast"), "--sim-baud: fast is not a baud rate"),
        # Counts and durations: one rule and one message in every command.
        (("can", "dump", "--simulate", "--count", "0"), "--count: " + COUNT + "0"),
        (("can", "dump", "--simulate", "-n", "-1"), "--count: " + COUNT + "-1"),
        (("j1939", "dump", "--simulate", "-n", "2.5"), "--count: " + COUNT + "2.5"),
        (("j1708", "dump", "--simulate", "-n", "x"), "--count: " + COUNT + "x"),
        (("sensors", "--simulate", "--count", "-1"), "--count: " + COUNT + "-1"),
        (("adr", "state", "--simulate", "-n", "99999999999"), "--count: " + COUNT),
        (("obd2", "query", "--simulate", "--pid", "0C", "-n", "0"), "--count: " + COUNT + "0"),
        (("can", "dump", "--simulate", "--seconds", "1e10"), "--seconds: " + SECONDS + "1e10"),
        (("j1939", "dump", "--simulate", "-s", "nan"), "--seconds: " + SECONDS + "nan"),
        (("j1708", "dump", "--simulate", "-s", "inf"), "--seconds: " + SECONDS + "inf"),
        (("sensors", "--simulate", "-s", "0"), "--seconds: " + SECONDS + "0"),
        (("adr", "state", "--simulate", "-s", "-1"), "--seconds: " + SECONDS + "-1"),
        (("can", "dump", "--simulate", "-s", "31536001"), "--seconds: " + SECONDS),
        (("sensors", "--simulate", "--interval", "0"),
         "--interval: must be a whole number from 10 to 3600000, not 0"),
        (("can", "dump", "--simulate", "--channel", "5"),
         "--channel: must be a whole number from 0 to 1, not 5"),
        (("j1939", "dump", "--simulate", "-c", "2"), "--channel: "),
        # Values only the command checks.
        (("can", "send", "--simulate", "800#00"), "not a frame of the form 123#DEADBEEF: 800#00"),
        (("can", "send", "--simulate", "123#XYZ"), "not a frame"),
        (("can", "send", "--simulate", "123#001122334455667788"), "not a frame"),
        (("can", "send", "--simulate", "--id", "0x20000000", "--ext"),
         "not a valid 29-bit identifier: 0x20000000"),
        (("can", "send", "--simulate", "--id", "800"),
         r"not a valid 11-bit identifier: 800 \(at most 7FF; --ext for a 29-bit one\)"),
        (("can", "send", "--simulate", "--id", "zz"),
         r"not a valid 11-bit identifier: zz \(hex digits, e\.g\. 7DF or 0x7DF\)"),
        (("can", "send", "--simulate", "--id", "1", "--data", "0x"),
         "data must be up to 8 hex bytes: 0x"),
        (("can", "send", "--simulate", "--id", "1", "--data", "10x1"),
         "data must be up to 8 hex bytes: 10x1"),
        (("can", "send", "--simulate", "123##1DEADBEEF"),
         "CAN FD frames cannot be sent by the box: 123##1DEADBEEF"),
        # Options before the command: told where they go.
        (("--json", "info", "--simulate"),
         "'--json' goes after the command: mivo info --simulate --json"),
        (("--port", "/dev/ttyUSB0", "can", "dump"),
         "'--port /dev/ttyUSB0' goes after the command: mivo can dump --port /dev/ttyUSB0"),
        (("can", "send", "--simulate", "--id", "1", "--data", "XYZ"),
         "data must be up to 8 hex bytes: XYZ"),
        (("can", "config", "--simulate", "-c", "0", "--bitrate", "300000"),
         "unsupported bit rate 300000"),
        (("can", "filter", "set", "--simulate", "--id", "XYZ"), "not a valid filter identifier"),
        (("can", "filter", "set", "--simulate", "--id", "20000000"),
         r"not a valid filter identifier: 20000000 \(at most 1FFFFFFF\)"),
        (("j1939", "send", "--simulate", "--pgn", "40000"), "not a valid PGN: 40000"),
        (("j1939", "send", "--simulate", "--pgn", "F004", "--data", "0"),
         "data must be up to 8 hex bytes: 0"),
        (("obd2", "query", "--simulate", "--pid", "0x100"), "not a valid PID: 0x100"),
        (("obd2", "query", "--simulate", "--pid", "ZZ"), "not a valid PID: ZZ"),
        (("j1708", "send", "--simulate", "--mid", "1", "--data", "00", "--priority", "0"),
         "--priority: must be a whole number from 1 to 8, not 0"),
        (("j1708", "send", "--simulate", "--mid", "1", "--data", "00", "--priority", "200"),
         "--priority: must be a whole number from 1 to 8, not 200"),
        (("j1708", "send", "--simulate", "--mid", "1", "--data", "00" * 20),
         "a J1708 message holds at most 19 data bytes, not 20"),
        (("j1708", "filter", "add", "--simulate", "--mid", "256"), "--mid: "),
        (("j1708", "filter", "list", "--simulate", "--mid", "3"), "The following arguments? "
                                                                   "were? not expected"),
        (("j1708", "filter", "count", "--simulate", "--mid", "3"), "The following argument"),
        (("j1708", "filter", "reset", "--simulate", "--mid", "3"), "The following argument"),
        (("settings", "set", "--simulate"), "nothing to set"),
        (("settings", "set", "--simulate", "--auto-request", "0", "1", "-5"),
         "--auto-request: must be a whole number from 0 to 65535, not -5"),
        (("settings", "set", "--simulate", "--auto-request", "0", "300", "5"),
         "--auto-request: PORT and MODE must be whole numbers from 0 to 255"),
        (("adr", "set-speed-request", "--simulate", "7DF-0201"),
         r"not a CAN frame \(ID#DATA\): 7DF-0201"),
    )

    def test_refused_with_status_2(self):
        # Each is refused at once; a few at a time keep the burst off the other tests.
        results = run_all(*(args for args, _ in self.CASES), at_once=6)
        for (args, message), r in zip(self.CASES, results):
            with self.subTest(args=args):
                self.assertFails(r, message + r".* \(see 'mivo[a-z0-9 -]* --help'\)$", code=2)
                self.assertLess(len(r.err[0]), 240, r)  # plain, not a 300-digit bound
                self.assertEqual(r.lines, [], r)

    def test_version(self):
        r = run("--version")
        self.assertEqual((r.code, r.err), (0, []), r)
        self.assertRegex("\n".join(r.lines), r"^mivo \d+\.\d+\.\d+$")

    def test_simbox_command_line(self):
        help = subprocess.run([SIMBOX, "--help"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((help.returncode, help.stderr), (0, ""))
        self.assertIn("usage: ", help.stdout)
        for args, message in ((("--bogus",), "unknown option --bogus"),
                              (("--can-period", "x"), "--can-period: not a whole number"),
                              (("--baud",), "--baud needs a value"),
                              (("--baud", "0"), "--baud: not a whole number"),
                              (("--baud", "9600"), "--baud: 9600 is not a baud rate of the box")):
            with self.subTest(args=args):
                p = subprocess.run([SIMBOX, *args], capture_output=True, text=True,
                                   timeout=TIMEOUT)
                self.assertEqual((p.returncode, p.stdout), (2, ""))
                self.assertTrue(p.stderr.startswith("mivo-simbox: " + message), p.stderr)


class Help(Case):
    def subcommands(self, path):
        r = run(*path, "--help")
        self.assertEqual((r.code, r.err), (0, []), r)
        self.assertRegex("\n".join(r.lines), r"Examples?:\s*\n?\s*mivo ", f"{path}: {r}")
        names = []
        if "Subcommands:" in r.lines:
            for line in r.lines[r.lines.index("Subcommands:") + 1:]:
                m = re.match(r"^  (\S+)\s", line)
                if not m:
                    break
                names.append(m.group(1))
        return names

    def test_every_command_has_help_with_an_example(self):
        seen = set()
        todo = [()]
        while todo:
            path = todo.pop()
            seen.add(path)
            todo.extend((*path, name) for name in self.subcommands(path))
        # The walk went down to the leaves.
        self.assertLessEqual({("j1939", "filter", "list"), ("settings", "reboot"), ("ports",)},
                             seen)


if __name__ == "__main__":
    unittest.main()
