"""The accelerometer and gyroscope stream.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_sensors.py SensorCommands
"""

import unittest

from cli_support import Case, both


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


if __name__ == "__main__":
    unittest.main()
