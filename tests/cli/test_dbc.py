"""The tool's DBC commands and options as a user runs them: mivo can decode, mivo dbc show,
--dbc on can dump, j1939 dump, can sniff and can send, against the simulated box and the
fixtures in tests/dbc/fixtures; mivo can decode beside the reference decoder on corpus files
when ../shared/dbc and canmatrix are there.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them):
  MIVO=... MIVO_SIMBOX=... python3 test_dbc.py -v Dbc
"""

import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_commands import MIVO, TIMEOUT, Case, run, run_all  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(ROOT, "tests", "dbc", "fixtures")
SHARED = os.path.join(ROOT, "..", "shared", "dbc")


def fixture(name):
    return os.path.join(FIXTURES, name)


class Dbc(Case):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # The simulated box's EEC1 (engine speed in bytes 3-4, 0.125 rpm a bit) and its
        # counter frame 0x123 (a count in byte 3).
        cls.sim = fixture("simulated_box.dbc")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_decode_prints_one_record_per_frame_in_order(self):
        log = self.write("mixed.log", "\n".join([
            "(1700000000.500000) can0 190#0302",              # value_tables: Trans
            "(1700000000.600000) can1 12C#0111223344556677",  # multiplex: Simple, Mux 1
            "this is not a frame",
            "",
            "(1700000000.700000) can0 18F00417#0000006009000000",  # j1939: EEC1 by PGN
            "(1700000000.800000) can0 065##1" + "10DEBC9A785634120F" + "00" * 15,  # FD: Wide
            "(1700000000.900000) can0 7FF#00",                # no message
            "(1700000001.000000) can0 190#R",                 # remote: nothing to decode
        ]) + "\n")
        dbc = ["--dbc", fixture("value_tables.dbc"), "--dbc", fixture("multiplex.dbc"),
               "--dbc", fixture("j1939.dbc"), "--dbc", fixture("bit_orders.dbc")]
        js, text, piped = run_all(("can", "decode", *dbc, "--json", log),
                                  ("can", "decode", *dbc, log),
                                  ("can", "decode", *dbc, "--json", "-"))
        records = [json.loads(l) for l in js.lines]

        def frame(time, channel, ident, extended, message, signals, labels={}, units={}):
            return {"time": time, "channel": channel, "id": ident, "extended": extended,
                    "message": message, "signals": signals, "labels": labels, "units": units}
        self.assertEqual(records, [
            frame(1700000000.5, "can0", 0x190, False, "Trans", {"Gear": 3, "Mode": 2},
                  {"Gear": "Drive", "Mode": "\u20acuro"}),
            frame(1700000000.6, "can1", 0x12C, False, "Simple",
                  {"Mux": 1, "B": 0x2211, "Always": 0x77}),
            frame(1700000000.7, "can0", 0x18F00417, True, "EEC1", {"EngineSpeed": 300},
                  units={"EngineSpeed": "rpm"}),
            frame(1700000000.8, "can0", 0x65, False, "Wide",
                  {"IntelWide": float(0xF123456789ABCDE1), "MotoWide": 0}),
            frame(1700000000.9, "can0", 0x7FF, False, None, {}),
            frame(1700000001.0, "can0", 0x190, False, None, {}),
        ], js)
        self.assertEqual(js.err, ["mivo: 1 line was not a candump log frame and left out "
                                  "(the first: line 3)"])
        self.assertEqual(text.lines[0],
                         "(1700000000.500000) can0 190#0302  Trans Gear=3 (Drive) Mode=2 (\u20acuro)")
        self.assertEqual(text.lines[2], "(1700000000.700000) can0 18F00417#0000006009000000  "
                                        "EEC1 EngineSpeed=300 rpm")
        self.assertEqual(text.lines[4], "(1700000000.900000) can0 7FF#00")
        with open(log) as f:
            piped = run("can", "decode", *dbc, "--json", stdin=f)
        self.assertEqual([json.loads(l) for l in piped.lines], records)

    def test_malformed_files_are_refused_with_file_line_and_what_was_expected(self):
        bad = self.write("bad.dbc", 'VERSION ""\nBO_ 1 M: 8 E\n SG_ S : 0|8@1+ (1,0) [0|0] E\n')
        show, dump, decode, missing = run_all(
            ("dbc", "show", bad), ("can", "dump", "--simulate", "-n", "1", "--dbc", bad),
            ("can", "decode", "--dbc", bad, "-"),
            ("dbc", "show", os.path.join(self.tmp.name, "none.dbc")))
        for r in (show, dump, decode):
            self.assertFails(r, f"{bad}:3: expected a unit string, found 'E'", code=2)
        self.assertFails(missing, "cannot read .*none.dbc: No such file", code=2)

    def test_show_lists_layout_ranges_units_and_value_tables(self):
        text, js, one, unknown = run_all(
            ("dbc", "show", fixture("multiplex.dbc")),
            ("dbc", "show", fixture("value_tables.dbc"), "--json"),
            ("dbc", "show", fixture("j1939.dbc"), "EEC1"),
            ("dbc", "show", fixture("j1939.dbc"), "EEC2"))
        self.assertOk(text)
        self.assertIn("  Y  bit 8 length 8 intel unsigned  factor 1 offset 0  when Top = 5-7, 9",
                      text.lines)
        self.assertIn("  Inner  bit 4 length 4 intel unsigned  factor 1 offset 0  multiplexor  "
                      "when Top = 1", text.lines)
        [trans] = self.assertJson(js, 1)
        self.assertEqual((trans["message"], trans["id"], trans["size"]), ("Trans", 0x190, 2))
        gear, mode = trans["signals"]
        self.assertEqual(gear["labels"], {"0": "Park", "1": "Reverse", "2": "Neutral", "3": "Drive"})
        self.assertEqual((gear["minimum"], gear["maximum"], gear["length"]), (0, 3, 4))
        self.assertEqual(mode["comment"], "Stra\u00dfe")
        self.assertOk(one)
        self.assertEqual(one.lines, [
            "0x0CF00400  EEC1  8 bytes  from ECU  J1939 PGN 0x0F004",
            "  EngineSpeed  bit 24 length 16 intel unsigned  factor 0.125 offset 0  "
            "[0, 8031.875]  rpm"])
        self.assertFails(unknown, "no message EEC2 in ", code=2)

    def test_dump_and_j1939_dump_show_the_signals(self):
        can, can_js, j1939, j1939_js, other_port = run_all(
            ("can", "dump", "--simulate", "-n", "7", "--dbc", self.sim),
            ("can", "dump", "--simulate", "-n", "7", "--dbc", self.sim, "--json"),
            ("j1939", "dump", "--simulate", "-n", "12", "--dbc", self.sim),
            ("j1939", "dump", "--simulate", "-n", "12", "--dbc", self.sim, "--json"),
            ("can", "dump", "--simulate", "-n", "7", "--dbc", "1:" + self.sim, "--json"))
        self.assertOk(can)
        self.assertRegex("\n".join(can.lines), r"0CF00400   \[8\]  .*  EEC1 EngineSpeed=[\d.]+ rpm")
        self.assertRegex("\n".join(can.lines), r"  Counter Count=\d+ Low=\d( \((Park|Drive)\))?")
        decoded = 0
        for rec in self.assertJson(can_js, 7) + self.assertJson(j1939_js, 12):
            data = bytes.fromhex(rec["data"])
            if rec.get("error_frame") or len(data) > 8:
                continue  # error reports and multi-packet J1939 messages are not DBC frames
            if rec.get("id") == 0x0CF00400 or rec.get("pgn") == 0xF004:
                self.assertEqual(rec["message"], "EEC1")
                self.assertEqual(rec["signals"], {"EngineSpeed": (data[3] | data[4] << 8) * 0.125})
                self.assertEqual(rec["units"], {"EngineSpeed": "rpm"})
                decoded += 1
            elif rec.get("id") == 0x123:
                self.assertEqual(rec["signals"], {"Count": data[3], "Low": data[0] & 3})
                decoded += 1
            else:
                self.assertEqual((rec["message"], rec["signals"]), (None, {}), rec)
        self.assertGreaterEqual(decoded, 3)
        self.assertOk(j1939)
        self.assertRegex("\n".join(j1939.lines), r"(?m)pgn 0x0F004 .*  EEC1 EngineSpeed=[\d.]+ rpm$")
        self.assertNotRegex("\n".join(j1939.lines), r"pgn 0x0FEF1 .*EEC1")
        # A file for can1 only leaves can0's frames undecoded.
        for rec in self.assertJson(other_port, 7):
            if rec["port"] == 0:
                self.assertIsNone(rec["message"], rec)


    def test_j1939_dump_decodes_multipacket_messages_whole(self):
        # The simulated engine's DM1 holds two codes, 10 bytes sent by BAM: the second code's
        # FMI and count lie past the first 8 bytes. Its brakes send a single-frame DM1.
        dm1 = fixture("j1939_dm1.dbc")
        text, js = run_all(
            ("j1939", "dump", "--simulate", "--channel", "0", "--count", "4", "--pgn", "FECA",
             "--dbc", dm1),
            ("j1939", "dump", "--simulate", "--channel", "0", "--count", "4", "--pgn", "FECA",
             "--dbc", dm1, "--json"))
        recs = self.assertJson(js, 4)
        engine = [r for r in recs if r["sa"] == 0]
        self.assertTrue(engine, recs)
        for r in engine:
            self.assertEqual((r["multipacket"], r["dlc"], r["message"]), (True, 10, "DM1"))
            self.assertEqual(r["signals"], {"MalfunctionLamp": 1, "AmberWarningLamp": 1,
                                            "SPN1": 110, "FMI1": 0, "OC1": 3,
                                            "SPN2": 100, "FMI2": 1, "OC2": 2})
            self.assertEqual(r["labels"], {"MalfunctionLamp": "On"})
        for r in recs:
            self.assertEqual((r["pgn_name"], r["pgn_title"]),
                             ("DM1", "Active Diagnostic Trouble Codes"))
            if r["sa"] == 0x0B:  # 8 bytes: the signals past them are left out
                self.assertEqual((r["signals"]["SPN1"], r["signals"]["FMI1"]), (789, 7))
                self.assertNotIn("FMI2", r["signals"])
        self.assertOk(text)
        self.assertRegex("\n".join(text.lines),
                         r"(?m)^  can0  prio 6  pgn 0x0FECA  sa 0x00  da 0xFF  \[10\] 44 FF 6E "
                         r"00 00 03 64 00 01 02  DM1  DM1 MalfunctionLamp=1 \(On\) .* "
                         r"FMI2=1 OC2=2$")

    def test_sniff_lines_carry_the_latest_signal_values(self):
        p = subprocess.Popen([MIVO, "can", "sniff", "--simulate", "--dbc", self.sim],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        counters = []
        try:
            for line in p.stdout:
                if "  Counter Count=" in line:
                    counters.append(line.split("  Counter ")[1].split()[0])
                if len(counters) == 3:
                    break
        finally:
            p.send_signal(signal.SIGINT)
            p.wait(TIMEOUT)
            p.stdout.close()
        self.assertEqual(len(counters), 3)
        self.assertEqual(len(set(counters)), 3, counters)  # each line its frame's own count

    def test_send_encodes_values_and_labels_and_refuses_what_does_not_fit(self):
        ok, label, default, out_of_range, width, unknown, fd, no_label, twice = run_all(
            ("can", "send", "--simulate", "--dbc", fixture("value_tables.dbc"), "Trans",
             "Gear=Drive", "Mode=2", "--json"),
            ("can", "send", "--simulate", "--dbc", fixture("value_tables.dbc"), "Trans",
             "Mode=Gr\u00fcn", "--json"),
            ("can", "send", "--simulate", "--dbc", fixture("attributes.dbc"), "Status",
             "Flag=1", "--json", "-c", "1"),
            ("can", "send", "--simulate", "--dbc", fixture("numbers.dbc"), "Numbers", "Temp=60"),
            ("can", "send", "--simulate", "--dbc", fixture("numbers.dbc"), "Numbers",
             "Counter=16"),
            ("can", "send", "--simulate", "--dbc", fixture("numbers.dbc"), "Nothing"),
            ("can", "send", "--simulate", "--dbc", fixture("bit_orders.dbc"), "Wide"),
            ("can", "send", "--simulate", "--dbc", fixture("value_tables.dbc"), "Trans",
             "Gear=Sport"),
            ("can", "send", "--simulate", "--dbc", fixture("numbers.dbc"), "Numbers", "Counter=1",
             "Counter=2"))
        [rec] = self.assertJson(ok, 1)
        self.assertEqual((rec["result"], rec["id"], rec["dlc"], rec["data"]), ("sent", 0x190, 2, "0302"))
        self.assertEqual(self.assertJson(label, 1)[0]["data"], "0001")
        # Level takes its start value, 7.
        [rec] = self.assertJson(default, 1)
        self.assertEqual((rec["port"], rec["data"]), (1, "0701000000000000"))
        self.assertFails(out_of_range, r"Temp = 60 is outside its range \[-74, 53.5\]; nothing sent",
                         code=2)
        self.assertFails(width, r"Counter = 16 needs the raw value 16, which does not fit in 4 "
                                r"bits \(unsigned\); nothing sent", code=2)
        self.assertFails(unknown, "no message Nothing in the DBC files for can0", code=2)
        self.assertFails(fd, "Wide is a CAN FD message of 24 bytes", code=2)
        self.assertFails(no_label, "Gear has no value 'Sport' .its values: Park, Reverse, "
                                   "Neutral, Drive.", code=2)
        self.assertFails(twice, "Counter is given twice", code=2)
        for r in (out_of_range, width, unknown, fd, no_label, twice):
            self.assertEqual(r.lines, [], r)

    def test_decode_agrees_with_the_reference_decoder(self):
        reference = os.path.join(SHARED, "reference-decode")
        if not os.path.exists(reference):
            self.skipTest(f"no reference decoder in {SHARED}")
        if subprocess.run(["/usr/bin/python3", "-c", "import canmatrix"],
                          capture_output=True).returncode != 0:
            self.skipTest("canmatrix is not installed")
        rng = random.Random(3)
        for name in ("motohawk.dbc", "choices.dbc", "vehicle.dbc", "multiplex.dbc"):
            dbc = os.path.join(SHARED, "cantools-tests", name)
            messages = self.assertJson(run("dbc", "show", dbc, "--json"))
            lines = []
            for m in messages:
                for _ in range(5):
                    ident = f"{m['id']:08X}" if m["extended"] else f"{m['id']:03X}"
                    data = bytes(rng.getrandbits(8) for _ in range(m["size"])).hex().upper()
                    lines.append(f"(1700000000.250000) can0 {ident}#{data}")
            log = self.write(name + ".log", "\n".join(lines) + "\n")
            ours = self.assertJson(run("can", "decode", "--dbc", dbc, "--json", log))
            theirs = [json.loads(l) for l in subprocess.run(
                [reference, dbc, log], capture_output=True, text=True, check=True,
                timeout=TIMEOUT).stdout.splitlines()]
            self.assertEqual(len(ours), len(theirs))
            for a, b in zip(ours, theirs):
                del a["units"]
                self.assertEqual(set(a["signals"]), set(b["signals"]), (name, a, b))
                for s, v in b["signals"].items():
                    self.assertAlmostEqual(a["signals"][s], v, delta=1e-9 * max(1, abs(v)))
                a["signals"] = b["signals"] = None
                self.assertEqual(a, b, name)


if __name__ == "__main__":
    unittest.main()
