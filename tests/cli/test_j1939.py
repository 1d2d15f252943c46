"""The J1939 commands.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_j1939.py J1939Commands
"""

import re
import unittest

from cli_support import HEX, Case, StandaloneBox, both, run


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
            # Not in the box's table: it would go out as a filter for another PGN.
            odd = run("j1939", "filter", "add", *box.args(), "--pgn", "12345")
            self.assertEqual(odd.code, 1, odd)
            self.assertEqual(odd.err[-1], "mivo: pgn 0x12345 is not in the box's parameter group "
                                          "table: the box filters only by the PGNs it lists")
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


if __name__ == "__main__":
    unittest.main()
