"""The J1708 commands.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_j1708.py J1708Commands
"""

import unittest

from cli_support import Case, StandaloneBox, both, run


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


if __name__ == "__main__":
    unittest.main()
