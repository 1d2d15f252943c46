"""The box's settings.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_settings.py SettingsCommands
"""

import subprocess
import unittest

from cli_support import Case, StandaloneBox, both, run, run_all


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


if __name__ == "__main__":
    unittest.main()
