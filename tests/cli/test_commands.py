"""The mivo tool run as a user runs it: against the simulated box, a stand-alone mivo-simbox,
a pseudo-terminal nobody answers and ports that do not exist.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_commands.py CanCommands
"""

import concurrent.futures
import json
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


class InfoAndPorts(Case):
    def test_info(self):
        text, js = both("info", "--simulate")
        self.assertOk(text)
        self.assertRegex(text.lines[0], r"^port     /dev/\S+$")
        self.assertEqual(text.lines[1:], ["baud     921600", "firmware 1.4.2 (year 26, week 51)"])
        [rec] = self.assertJson(js, 1)
        self.assertEqual(rec["baud"], 921600)
        self.assertEqual(rec["firmware"], "1.4.2")
        self.assertEqual((rec["year"], rec["week"]), (26, 51))
        self.assertTrue(rec["path"].startswith("/dev/"))

    def test_info_json_escapes_the_path(self):
        # Quote, backslash, control characters and UTF-8 in the one field a user names.
        with StandaloneBox() as box, tempfile.TemporaryDirectory() as tmp:
            link = os.path.join(tmp, 'box "1" \\ \t\x01\x7f\n \u00e9')
            os.symlink(box.path, link)
            [rec] = self.assertJson(run("info", "--port", link, "--baud", "921600", "--json"), 1)
            self.assertEqual(rec["path"], link)

    def test_ports(self):
        text, js = both("ports")
        self.assertEqual(text.code, 0, text)
        records = self.assertJson(js) if js.lines else []
        self.assertEqual([r["path"] for r in records], text.lines)
        for path in text.lines:
            self.assertTrue(path.startswith("/dev/"), text)
        if not text.lines:
            self.assertEqual(text.err, ["mivo: no serial ports found"])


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


class J1939Commands(Case):
    def test_dump(self):
        text, js = both("j1939", "dump", "--simulate", "-n", "8")
        self.assertOk(text)
        self.assertEqual(len(text.lines), 8, text)
        self.assertTrue(any(re.search(r"pgn 0x0F004 .* engine speed [\d.]+ rpm$", l)
                            for l in text.lines), text)
        records = self.assertJson(js, 8)
        for rec in records:
            self.assertTimestamp(rec)
            self.assertEqual((rec["priority"], rec["sa"]), (rec["id"] >> 26, rec["id"] & 0xFF))
            self.assertRegex(rec["data"], HEX)
        engine = [r for r in records if r["pgn"] == 0xF004]
        self.assertTrue(engine, js)
        self.assertEqual((engine[0]["name"], engine[0]["unit"]), ("engine speed", "rpm"))
        self.assertIsInstance(engine[0]["value"], (int, float))

    def test_send(self):
        text, js = both("j1939", "send", "--simulate", "--pgn", "0xFEF1", "--sa", "17",
                        "--data", "FF0032")
        self.assertOk(text)
        self.assertEqual(text.lines, ["sent pgn 0x0FEF1 from 0x17 on can0"])
        [rec] = self.assertJson(js, 1)
        self.assertEqual((rec["result"], rec["pgn"], rec["sa"], rec["priority"], rec["data"]),
                         ("sent", 0xFEF1, 0x17, 6, "FF0032"))

    def test_filter(self):
        with StandaloneBox() as box:
            for pgn in ("F004", "FEF1"):
                [rec] = self.assertJson(run("j1939", "filter", "add", *box.args(), "--pgn", pgn,
                                            "--json"), 1)
                self.assertEqual((rec["result"], rec["pgn"]), ("added", int(pgn, 16)))
            text = run("j1939", "filter", "list", *box.args())
            js = run("j1939", "filter", "list", *box.args(), "--json")
            count = run("j1939", "filter", "count", *box.args(), "--json")
            self.assertOk(text)
            self.assertIn("mivo: waiting for the filter count of can0 (about 2 s)...", text.err)
            self.assertEqual(text.lines, ["can0: 2 J1939 filters", "  0: pgn 0x0F004",
                                          "  1: pgn 0x0FEF1"])
            self.assertEqual(self.assertJson(js, 2), [
                {"interface": "can0", "port": 0, "index": 0, "pgn": 0xF004},
                {"interface": "can0", "port": 0, "index": 1, "pgn": 0xFEF1}])
            self.assertEqual(self.assertJson(count, 1),
                             [{"interface": "can0", "port": 0, "count": 2}])

            self.assertOk(run("j1939", "filter", "remove", *box.args(), "--pgn", "F004"))
            again = run("j1939", "filter", "remove", *box.args(), "--pgn", "F004")
            self.assertEqual(again.code, 1, again)
            self.assertEqual(again.err[-1], "mivo: pgn 0x0F004 is not in the J1939 filter list "
                                            "of can0: nothing removed")
            self.assertEqual(run("j1939", "filter", "list", *box.args()).lines[1:],
                             ["  0: pgn 0x0FEF1"])
            [rec] = self.assertJson(run("j1939", "filter", "reset", *box.args(), "--json"), 1)
            self.assertEqual(rec, {"result": "cleared", "interface": "can0", "port": 0})
            self.assertEqual(self.assertJson(run("j1939", "filter", "list", *box.args(),
                                                 "--json")), [])


class Obd2Commands(Case):
    def test_query(self):
        text, js, supported = run_all(("obd2", "query", "--simulate", "--pid", "0x0C"),
                                      ("obd2", "query", "--simulate", "--pid", "0C", "--json"),
                                      ("obd2", "query", "--simulate", "--pid", "00", "--json"))
        self.assertOk(text)
        self.assertRegex(text.lines[0], r"^pid 0x0C  from 7E8  \[2\]( [0-9A-F]{2}){2}  "
                                        r"engine speed [\d.]+ rpm$")
        [rec] = self.assertJson(js, 1)
        self.assertEqual((rec["service"], rec["pid"], rec["id"], rec["name"], rec["unit"]),
                         (1, 0x0C, 0x7E8, "engine speed", "rpm"))
        raw = int(rec["data"], 16)
        self.assertAlmostEqual(rec["value"], raw / 4, places=3)
        self.assertIsNone(rec["supported"])
        [rec] = self.assertJson(supported, 1)
        self.assertIn(0x0C, rec["supported"])
        self.assertEqual(rec["data"], "%08X" % sum(1 << (32 - p) for p in rec["supported"]))


    def test_values_the_tool_decodes(self):
        # (PID, name, unit, the value from the data bytes). Every value comes from the tool's
        # table, also where the library's realdata holds the raw number (coolant) or its own
        # conversion (fuel level, voltage).
        cases = (
            (0x05, "coolant temperature", "\u00b0C", lambda b: b[0] - 40),
            (0x0D, "vehicle speed", "km/h", lambda b: b[0]),
            (0x0E, "timing advance", "\u00b0 before TDC", lambda b: b[0] / 2 - 64),
            (0x11, "throttle position", "%", lambda b: b[0] * 100 / 255),
            (0x1F, "run time since engine start", "s", lambda b: b[0] * 256 + b[1]),
            (0x2F, "fuel level", "%", lambda b: b[0] * 100 / 255),
            (0x42, "control module voltage", "V", lambda b: (b[0] * 256 + b[1]) / 1000),
        )
        results = run_all(*(("obd2", "query", "--simulate", "--pid", "%02X" % pid, "--json")
                            for pid, *_ in cases),
                          ("obd2", "query", "--simulate", "--pid", "0D"),
                          ("obd2", "query", "--simulate", "--pid", "42"))
        for (pid, name, unit, decode), r in zip(cases, results):
            with self.subTest(pid=pid):
                [rec] = self.assertJson(r, 1)
                self.assertEqual((rec["pid"], rec["name"], rec["unit"], rec["conversion"]),
                                 (pid, name, unit, "tool"))
                self.assertAlmostEqual(rec["value"], decode(bytes.fromhex(rec["data"])), places=9)
        # Text shows the decimals the PID's resolution is worth.
        self.assertRegex(results[-1].lines[0], r"^pid 0x42  from 7E8  \[2\]( [0-9A-F]{2}){2}  "
                                               r"control module voltage \d+\.\d{3} V$")
        self.assertRegex(results[-2].lines[0], r"^pid 0x0D  from 7E8  \[1\] [0-9A-F]{2}  "
                                               r"vehicle speed \d+ km/h$")


def signed16(high, low):
    return int.from_bytes(bytes((high, low)), "big", signed=True)


class SensorCommands(Case):
    def test_axes_are_signed_values_with_units(self):
        text, js = both("sensors", "--simulate", "-n", "6")
        self.assertOk(text)
        self.assertEqual(len(text.lines), 6, text)
        number = r" +-?\d+"
        for line in text.lines:
            self.assertRegex(line, rf"^(acc   x{number}  y{number}  z{number} mg|"
                                   rf"gyro  x{number}\.\d\d  y{number}\.\d\d  z{number}\.\d\d "
                                   r"\u00b0/s)  \(sample \d+\)$")
        kinds = set()
        for rec in self.assertJson(js, 6):
            self.assertTimestamp(rec)
            self.assertRegex(rec["data"], r"^[0-9A-F]{32}$")
            b = bytes.fromhex(rec["data"])
            # The axes follow dlc_cfg, high byte first; the gyroscope counts 0.01 degree/s.
            scale, unit = {"acc": (1, "mg"), "gyro": (100, "\u00b0/s")}[rec["sensor"]]
            self.assertEqual(rec["code"], {"acc": 0x8A, "gyro": 0x91}[rec["sensor"]])
            self.assertEqual([rec["x"], rec["y"], rec["z"]],
                             [signed16(b[i], b[i + 1]) / scale for i in (1, 3, 5)], rec)
            self.assertEqual((rec["unit"], rec["sample"]), (unit, b[7]))
            kinds.add(rec["sensor"])
        self.assertEqual(kinds, {"acc", "gyro"})
        # Lying flat, the accelerometer feels about 1 g on Z.
        acc = [r for r in js.records() if r["sensor"] == "acc"]
        self.assertTrue(all(800 < r["z"] < 1200 for r in acc), acc)


class SettingsCommands(Case):
    def test_show(self):
        text, js = both("settings", "show", "--simulate")
        self.assertOk(text)
        self.assertIn("SKU                   MIVO-SIM", text.lines)
        self.assertIn("bus mode port 0       0 (raw CAN)", text.lines)
        self.assertIn("CAN bit rate port 0   2 (500 kbit/s)", text.lines)
        [rec] = self.assertJson(js, 1)
        self.assertEqual((rec["port0_speed_code"], rec["port0_bitrate"]), (2, 500000))
        self.assertEqual((rec["sku"], rec["port0_mode"], rec["port0_mode_name"]),
                         ("MIVO-SIM", 0, "raw CAN"))
        for key in ("uart_baud_code", "port1_speed_code", "j1708_mode", "j1708_retries",
                    "can_to_adr_period", "fb_flag", "fb_calibration"):
            self.assertIsInstance(rec[key], int, key)

        self.assertFails(run("settings", "show", "--port", "/dev/nonexistent"),
                         "no such port: /dev/nonexistent$")

    def test_show_names_the_rates_the_ports_were_set_to(self):
        with StandaloneBox() as box:
            for channel, rate in (("0", "1000000"), ("1", "125000")):
                self.assertOk(run("can", "config", *box.args(), "-c", channel, "--bitrate", rate))
            text = run("settings", "show", *box.args())
            [rec] = self.assertJson(run("settings", "show", *box.args(), "--json"), 1)
        self.assertOk(text)
        self.assertIn("CAN bit rate port 0   0 (1 Mbit/s)", text.lines)
        self.assertIn("CAN bit rate port 1   5 (125 kbit/s)", text.lines)
        self.assertEqual((rec["port0_speed_code"], rec["port0_bitrate"], rec["port1_speed_code"],
                          rec["port1_bitrate"]), (0, 1000000, 5, 125000))

    def test_set_and_clear(self):
        text, js, clear = run_all(
            ("settings", "set", "--simulate", "--nmea", "1"),
            ("settings", "set", "--simulate", "--nmea", "0", "--auto-request", "0", "1", "500",
             "--json"),
            ("settings", "clear-fb", "--simulate", "--json"))
        self.assertOk(text)
        self.assertEqual(text.lines, ["done"])
        [rec] = self.assertJson(js, 1)
        self.assertEqual(rec, {"result": "set", "nmea": 0,
                               "auto_request": {"port": 0, "mode": 1, "period": 500}})
        self.assertEqual(self.assertJson(clear, 1), [{"result": "cleared"}])

        # A new UART speed may cut the link: asked like save, reset and reboot.
        asked = run("settings", "set", "--simulate", "--uart", "3", stdin=subprocess.PIPE)
        self.assertFails(asked, "not sending 'set --uart' without --yes: standard input is not "
                                "a terminal")
        self.assertEqual(asked.lines, [])
        self.assertEqual(self.assertJson(run("settings", "set", "--simulate", "--uart", "3",
                                             "--yes", "--json"), 1),
                         [{"result": "set", "uart": 3}])

    def test_maintenance(self):
        save, reset, reboot, quick = run_all(
            ("settings", "save", "--simulate", "--yes"),
            ("settings", "factory-reset", "--simulate", "--yes", "--json"),
            ("settings", "reboot", "--simulate", "--yes", "--json"),
            ("settings", "reboot", "--simulate", "--yes", "--no-wait"))
        self.assertOk(save)
        self.assertEqual(save.lines, ["save command sent"])
        self.assertEqual(self.assertJson(reset, 1), [{"result": "sent", "command": "factory-reset"}])
        self.assertEqual(self.assertJson(reboot, 1), [{"result": "rebooted", "command": "reboot"}])
        self.assertIn("mivo: waiting for the box to answer again after the reboot...", reboot.err)
        self.assertOk(quick)
        self.assertEqual(quick.lines, ["reboot sent"])

        # Nobody to ask: refused before the port is opened, whatever the input holds.
        for command in ("save", "factory-reset", "reboot"):
            with self.subTest(command=command):
                r = run("settings", command, "--simulate", stdin=subprocess.PIPE)
                self.assertFails(r, f"not sending '{command}' without --yes: standard input "
                                    "is not a terminal")
                self.assertEqual(r.lines, [])


class AdrCommands(Case):
    def test_show(self):
        text, js = both("adr", "show", "--simulate")
        self.assertOk(text)
        self.assertTrue(text.lines[0].startswith("speed source            port 0, id "), text)
        self.assertTrue(any(l.startswith("speed in use            ") for l in text.lines), text)
        [rec] = self.assertJson(js, 1)
        self.assertEqual(set(rec), {"speed_source", "direction_source", "speed_request",
                                    "direction_request", "speed"})
        self.assertIn("start_byte", rec["speed_source"])
        self.assertCanFrame(rec["speed_request"])
        self.assertIsInstance(rec["speed"]["speed"], int)

    def test_set(self):
        with StandaloneBox() as box:
            results = [run(*args) for args in (
                ("adr", "set-speed-source", *box.args(), "--id", "18FEF100", "--start-byte", "1",
                 "--len", "2", "--json"),
                ("adr", "set-direction-source", *box.args(), "--id", "3E8", "--bit", "7"),
                ("adr", "set-speed-request", *box.args(), "7DF#02010D", "--json"),
                ("adr", "feed", *box.args(), "--speed", "60", "--direction", "1", "--json"))]
            [rec] = self.assertJson(results[0], 1)
            self.assertEqual(rec, {"result": "set", "setting": "speed_source"})
            self.assertOk(results[1])
            self.assertEqual(results[1].lines, ["done"])
            [rec] = self.assertJson(results[2], 1)
            self.assertEqual(rec, {"result": "set", "setting": "speed_request"})
            [rec] = self.assertJson(results[3], 1)
            self.assertEqual(rec, {"result": "sent", "speed": 60, "direction": 1})

            [shown] = self.assertJson(run("adr", "show", *box.args(), "--json"), 1)
            self.assertEqual((shown["speed_source"]["id"], shown["speed_source"]["extended"],
                              shown["speed_source"]["start_byte"], shown["speed_source"]["len"]),
                             (0x18FEF100, True, 1, 2))
            self.assertEqual((shown["speed_request"]["id"], shown["speed_request"]["data"]),
                             (0x7DF, "02010D"))

    def test_state(self):
        text, js = both("adr", "state", "--simulate", "--mode", "5", "-n", "2")
        self.assertOk(text)
        self.assertEqual(text.lines, ["port 0  mode 5  state 0"] * 2)
        for rec in self.assertJson(js, 2):
            self.assertTimestamp(rec)
            self.assertEqual((rec["port"], rec["mode"]), (0, 5))


class J1708Commands(Case):
    def test_dump(self):
        text, js = both("j1708", "dump", "--simulate", "-n", "4")
        self.assertOk(text)
        for line in text.lines:
            self.assertRegex(line, r"^MID +\d+  p \d  \[ ?\d+\] ( [0-9A-F]{2})*$")
        for rec in self.assertJson(js, 4):
            self.assertTimestamp(rec)
            self.assertIn(rec["mid"], range(256))
            self.assertEqual(len(rec["data"]), 2 * rec["dlc"])

    def test_send(self):
        text, js = both("j1708", "send", "--simulate", "--mid", "128", "--data", "BE 20 4E")
        self.assertOk(text)
        self.assertEqual(text.lines, ["sent"])
        self.assertEqual(self.assertJson(js, 1), [{"result": "sent", "mid": 128, "priority": 8,
                                                   "dlc": 3, "data": "BE204E"}])

    def test_filter(self):
        with StandaloneBox() as box:
            added = self.assertJson(run("j1708", "filter", "add", *box.args(), "--mid", "136",
                                        "--json"), 1)
            self.assertEqual(added, [{"result": "added", "mid": 136}])
            text = run("j1708", "filter", "list", *box.args())
            js = run("j1708", "filter", "list", *box.args(), "--json")
            count = run("j1708", "filter", "count", *box.args(), "--json")
            self.assertOk(text)
            self.assertEqual(text.lines, ["0: MID 136"])
            self.assertEqual(self.assertJson(js, 1), [{"index": 0, "mid": 136}])
            self.assertEqual(self.assertJson(count, 1), [{"count": 1}])
            self.assertEqual(self.assertJson(run("j1708", "filter", "reset", *box.args(),
                                                 "--json"), 1), [{"result": "cleared"}])
            empty = run("j1708", "filter", "list", *box.args())
            self.assertOk(empty)
            self.assertEqual(empty.lines, ["no MID filters: every message passes"])


class ConnectionErrors(Case):
    def test_not_a_port(self):
        with tempfile.NamedTemporaryFile() as plain:
            for path, message in (("/dev/nonexistent", "no such port"),
                                  ("/dev/null", "not a serial port"),
                                  (plain.name, "not a serial port")):
                with self.subTest(path=path):
                    # Told at once: no baud rate is tried.
                    self.assertFails(run("info", "--port", path), f"{message}: {path}$")

    def test_port_busy(self):
        with StandaloneBox() as box:
            holder = subprocess.Popen([MIVO, "can", "dump", *box.args()], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
            try:
                # Holding the port once it forwards frames.
                line = holder.stdout.readline()
                while is_trace(line.rstrip("\n")):
                    line = holder.stdout.readline()
                self.assertRegex(line.rstrip("\n"), CANDUMP)
                r = run("info", *box.args())
                self.assertFails(r, f"port busy: {box.path} is in use by pid {holder.pid} "
                                    r"\(mivo\)$")
                # Known before the search, so no rate is tried.
                self.assertFails(run("info", "--port", box.path), "port busy: ")
            finally:
                holder.send_signal(signal.SIGINT)
                holder.communicate(timeout=TIMEOUT)
            self.assertEqual(holder.returncode, 0)

    def test_box_not_answering(self):
        # Two terminals nobody answers on, one per run: the runs go side by side.
        terminals = [pty.openpty() for _ in range(2)]
        try:
            fixed_path, search_path = (os.ttyname(slave) for _, slave in terminals)
            fixed, search = run_all(("info", "--port", fixed_path, "--baud", "921600"),
                                    ("can", "send", "--port", search_path, "123#00", "--json"))
            self.assertFails(fixed, f"no answer from a box on {fixed_path} at 921600 baud$")
            # The search says what it tries, then fails with one line.
            self.assertEqual(search.code, 1, search)
            self.assertEqual(search.err[-1], f"mivo: no answer from a box on {search_path} at "
                                             "any supported baud rate")
            self.assertEqual(search.err[:-1], [f"mivo: trying {b} baud..." for b in
                                               (921600, 115200, 230400, 460800, 512000)])
            self.assertEqual(search.lines, [])
        finally:
            for fds in terminals:
                for fd in fds:
                    os.close(fd)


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
        with concurrent.futures.ThreadPoolExecutor(len(self.STREAMS)) as pool:
            outcomes = list(pool.map(self.lose_the_box, self.STREAMS))
        for args, (first, path, r) in zip(self.STREAMS, outcomes):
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
