"""The dead-reckoning commands.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_adr.py AdrCommands
"""

import unittest

from cli_support import Case, StandaloneBox, both, run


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


if __name__ == "__main__":
    unittest.main()
