"""The tool finding and opening the box: ports, info, the baud search, ports that
fail.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_connection.py InfoAndPorts
"""

import os
import pty
import signal
import subprocess
import tempfile
import unittest

from cli_support import CANDUMP, MIVO, TIMEOUT, Case, StandaloneBox, both, is_trace, run, run_all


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
            # The search says what it tries, then fails with one line that tells each rate's
            # outcome.
            self.assertEqual(search.code, 1, search)
            self.assertEqual(search.err[-1], f"mivo: no answer from a box on {search_path}: " +
                             "; ".join(f"{b} opened, no answer" for b in
                                       (921600, 115200, 230400, 460800, 512000)))
            self.assertEqual(search.err[:-1], [f"mivo: trying {b} baud..." for b in
                                               (921600, 115200, 230400, 460800, 512000)])
            self.assertEqual(search.lines, [])
        finally:
            for fds in terminals:
                for fd in fds:
                    os.close(fd)


if __name__ == "__main__":
    unittest.main()
