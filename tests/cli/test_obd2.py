"""The OBD-II commands.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_obd2.py Obd2Commands
"""

import unittest

from cli_support import Case, run_all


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


if __name__ == "__main__":
    unittest.main()
