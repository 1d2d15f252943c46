"""The diagnostics commands (mivo obd2 vin|dtc|clear|pids, mivo j1939 dtc|nodes|request, j1939
send --da) against the simulated box's controllers, as a user runs them.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them)."""

import subprocess
import unittest

from test_commands import SIMBOX, Case, StandaloneBox, both, run, run_all


class Box(StandaloneBox):
    """A mivo-simbox process started with options for its controllers."""

    def __init__(self, *options):
        self.options = options

    def __enter__(self):
        self.proc = subprocess.Popen([SIMBOX, *self.options], stdout=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()
        if not self.path.startswith("/dev/"):
            self.proc.kill()
            raise RuntimeError(f"mivo-simbox printed {self.path!r}")
        return self


class Obd2Diagnostics(Case):
    def test_vin_names_codes_and_pids_from_the_default_vehicle(self):
        vin, vin_js, dtc, ext, pids, pids_js = run_all(
            ("obd2", "vin", "--simulate"), ("obd2", "vin", "--simulate", "--json"),
            ("obd2", "dtc", "--simulate"), ("obd2", "dtc", "--simulate", "--ext", "--json"),
            ("obd2", "pids", "--simulate"), ("obd2", "pids", "--simulate", "--json"))
        self.assertOk(vin)
        self.assertEqual(vin.lines, ["7E8: 1M8GDM9AXKP042788  ECM-EngineControl"])
        [rec] = self.assertJson(vin_js)
        self.assertEqual(rec, {"interface": "can0", "port": 0, "id": 0x7E8, "extended": False,
                               "ecu": 0, "name": "ECM-EngineControl",
                               "vin": "1M8GDM9AXKP042788", "valid": True, "check_digit": True})
        self.assertOk(dtc)
        self.assertEqual(dtc.lines, ["7E8: P0301 (stored)", "7E8: P0420 (stored)",
                                     "7E9: no stored trouble codes"])
        self.assertEqual([(r["id"], r["code"], r["kind"]) for r in self.assertJson(ext)],
                         [(0x18DAF110, "P0301", "stored"), (0x18DAF110, "P0420", "stored")])
        self.assertOk(pids)
        self.assertRegex(pids.lines[0], r"^7E8: supported PIDs 04 05 .*0C 0D .* 20 .* 40 42$")
        [rec] = self.assertJson(pids_js)
        self.assertIn(0x0C, rec["pids"])
        self.assertIn(0x42, rec["pids"])

    def test_box_options_clear_and_permanent_codes(self):
        with Box("--vin", "WVWZZZ1JZXW000001", "--dtc", "P0171,U0100",
                 "--pending-every", "0") as box:
            vin = run("obd2", "vin", *box.args())
            self.assertOk(vin)
            self.assertEqual(vin.lines, ["7E8: WVWZZZ1JZXW000001  (check digit does not match; "
                                         "required in North America only)  ECM-EngineControl"])
            self.assertEqual(run("obd2", "dtc", *box.args(), "--ecu", "0").lines,
                             ["7E8: P0171 (stored)", "7E8: U0100 (stored)"])
            refused = run("obd2", "clear", *box.args())
            self.assertFails(refused, "obd2 clear clears .*add --yes", code=2)
            cleared = run("obd2", "clear", *box.args(), "--yes", "--json")
            self.assertEqual([(r["result"], r["id"]) for r in self.assertJson(cleared)],
                             [("cleared", 0x7E8), ("cleared", 0x7E9)])
            after, pending, permanent = (
                run("obd2", "dtc", *box.args(), "--ecu", "0", *flag)
                for flag in ((), ("--pending",), ("--permanent",)))
            self.assertEqual(after.lines, ["7E8: no stored trouble codes"])
            self.assertEqual(pending.lines, ["7E8: no pending trouble codes"])
            self.assertEqual(permanent.lines, ["7E8: P0171 (permanent)", "7E8: U0100 (permanent)"])

    def test_refusal_in_words_and_no_answer(self):
        # The transmission controller has no VIN: it says so, and the command fails.
        refused, none = run_all(("obd2", "vin", "--simulate", "--ecu", "1"),
                                ("obd2", "vin", "--simulate", "--sim-wired"))
        self.assertEqual(refused.code, 1, refused)
        self.assertEqual(refused.lines, ["7E9: refused: request out of range (0x31)"])
        self.assertEqual(refused.err[-1], "mivo: no controller gave a VIN")
        self.assertEqual(none.code, 1, none)
        self.assertEqual(none.err[-1], "mivo: no controller answered the request for a VIN")

    def test_bad_command_lines(self):
        for args, pattern in [(("obd2", "dtc", "--pending", "--permanent"), "excludes"),
                              (("obd2", "vin", "--ecu", "8"), "--ecu: 0 to 7"),
                              (("obd2", "vin", "--ecu", "256"), "--ecu")]:
            r = run(*args, "--simulate")
            self.assertEqual(r.code, 2, r)
            self.assertRegex(r.err[-1], pattern)


class J1939Diagnostics(Case):
    def test_nodes_dtc_and_requests(self):
        nodes, nodes_js, dtc, dm2, nack = run_all(
            ("j1939", "nodes", "--simulate"), ("j1939", "nodes", "--simulate", "--json"),
            ("j1939", "dtc", "--simulate", "--count", "6", "--json"),
            ("j1939", "request", "--simulate", "FECB", "--to", "0"),
            ("j1939", "request", "--simulate", "F004", "--to", "3", "--json"))
        self.assertOk(nodes)
        self.assertEqual([l.split()[1] for l in nodes.lines], ["0x00", "0x03", "0x0B"])
        self.assertIn("function 0 (engine)", nodes.lines[0])
        recs = self.assertJson(nodes_js, 3)
        self.assertEqual([(r["sa"], r["function"], r["industry_group"], r["arbitrary_address"])
                          for r in recs], [(0, 0, 1, True), (3, 3, 1, True), (11, 9, 1, True)])
        # Six DM1s are two rounds, eight lines: the engine's two codes come in one multi-packet
        # DM1, the others' in single frames; the transmission has none.
        codes = {(r["sa"], r["spn"], r.get("fmi")) for r in self.assertJson(dtc, 8)}
        self.assertEqual(codes, {(0, 110, 0), (0, 100, 1), (3, None, None), (11, 789, 7)})
        self.assertOk(dm2)
        self.assertEqual(dm2.lines[0], "can0  pgn 0x0FECB  from 0x00  [14] 00 FF 6E 00 00 03 64 00 "
                                       "01 02 5B 00 03 05")
        self.assertEqual(len(dm2.lines), 4)
        self.assertRegex(dm2.lines[3], r"DM2  SPN 91 FMI 3 .* count 5")
        [rec] = self.assertJson(nack)
        self.assertEqual((rec["result"], rec["sa"], rec["pgn"]), ("nack", 3, 0xF004))

    def test_dump_shows_multipacket_messages_whole_and_filters_by_pgn(self):
        whole, pieces = run_all(
            ("j1939", "dump", "--simulate", "--channel", "0", "--count", "6", "--pgn", "FECA",
             "--json"),
            ("j1939", "dump", "--simulate", "--channel", "0", "--count", "3", "--pgn", "EB00",
             "--tp-frames"))
        recs = self.assertJson(whole, 6)
        self.assertEqual({r["pgn"] for r in recs}, {0xFECA})
        [engine, *_] = [r for r in recs if r["sa"] == 0]
        self.assertEqual((engine["dlc"], engine["data"], engine["da"], engine["multipacket"]),
                         (10, "44FF6E00000364000102", 255, True))
        self.assertOk(pieces)
        self.assertEqual(len(pieces.lines), 3)
        for line in pieces.lines:
            self.assertRegex(line, r"^  can0  prio 7  pgn 0x0EBFF  sa 0x00  \[8\]  0[12] .*  TP.DT$")

    def test_dump_names_the_pgns_it_knows(self):
        # The engine's EEC1 and CCVS, the controllers' DM1s, whole or (--tp-frames) as TP.CM
        # and TP.DT pieces.
        text, js, pieces = run_all(
            ("j1939", "dump", "--simulate", "--channel", "1", "--count", "6"),
            ("j1939", "dump", "--simulate", "--channel", "1", "--count", "6", "--json"),
            ("j1939", "dump", "--simulate", "--channel", "0", "--count", "12", "--tp-frames",
             "--json"))
        known = {0xF004: ("EEC1", "Electronic Engine Controller 1"),
                 0xFEF1: ("CCVS", "Cruise Control/Vehicle Speed"),
                 0xFECA: ("DM1", "Active Diagnostic Trouble Codes"),
                 0xEC00: ("TP.CM", "Transport Protocol - Connection Management"),
                 0xEB00: ("TP.DT", "Transport Protocol - Data Transfer")}
        self.assertOk(text)
        for line in text.lines:
            name = known[int(line.split()[4], 16)][0]
            self.assertRegex(line, r"\] +([0-9A-F]{2} )*[0-9A-F]{2}  " + name + "(  |$)")
        recs = self.assertJson(js, 6) + self.assertJson(pieces, 12)
        for r in recs:
            pgn = r["pgn"] & 0x3FF00 if (r["pgn"] >> 8 & 0xFF) < 0xF0 else r["pgn"]
            self.assertEqual((r["pgn_name"], r["pgn_title"]), known[pgn], r)
        self.assertTrue({0xEC00, 0xEB00} <= {r["pgn"] & 0x3FF00 for r in recs})

    def test_dm1_of_a_single_code_and_send_with_a_destination(self):
        with Box("--j1939-dtc", "5000:3:7") as box:
            r = run("j1939", "request", *box.args(), "FECA", "--to", "0", "--json")
            recs = self.assertJson(r)
            # MIL and amber lamps on, SPN 5000 FMI 3 seen 7 times, padded to one frame.
            self.assertEqual((recs[0]["dlc"], recs[0]["data"]), (8, "44FF88130307FFFF"), recs)
            code = [x for x in recs if "spn" in x][0]  # broadcasts may follow the answer
            self.assertEqual((code["spn"], code["fmi"], code["occurrences"]), (5000, 3, 7))
            self.assertEqual(code["lamps"]["mil"], "on")
        text, js = both("j1939", "send", "--simulate", "--pgn", "EA00", "--da", "17", "--sa", "F9",
                        "--data", "EEFE00")
        self.assertEqual(text.lines, ["sent pgn 0x0EA17 from 0xF9 on can0"])
        self.assertEqual(self.assertJson(js)[0]["pgn"], 0xEA17)
        pdu2 = run("j1939", "send", "--simulate", "--pgn", "FEF1", "--da", "17")
        self.assertEqual(pdu2.code, 2, pdu2)
        self.assertRegex(pdu2.err[-1], "PDU2 and has no destination")


if __name__ == "__main__":
    unittest.main()
