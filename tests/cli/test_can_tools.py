"""The mivo tool's CAN engineer's tools, run as a user runs them: host-side filters,
repeated sending, replay loops and maps, Vector ASC logs and bus statistics.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_can_tools.py HostFilters
"""

import json
import subprocess
import time
import unittest

from test_commands import CANDUMP, MIVO, TIMEOUT, Case, StandaloneBox, run, run_all


def frame_ids(r):
    """(interface, identifier) of each candump screen line."""
    out = []
    for line in r.lines:
        fields = line.split()
        out.append((fields[0], fields[1]))
    return out


class HostFilters(Case):
    def test_dumps_show_only_what_passes(self):
        cases = [
            (["can", "dump", "-n", "6", "-f", "18FEF100:1FFFFFFF"], {"18FEF100"}),
            (["can", "dump", "-n", "6", "-f", "123:7FF,2A0:7FF"], {"123", "2A0"}),
            (["can", "dump", "-n", "6", "-f", "123:7FF", "-f", "3E9:7FF"], {"123", "3E9"}),
            (["can", "dump", "-n", "14", "-f", "7FF~7FF"],
             {"0CF00400", "18FEF100", "123", "2A0", "18FEEE00", "3E9"}),
            (["j1939", "dump", "-L", "-n", "4", "-f", "00FEF100:03FFFF00"], {"18FEF100"}),
        ]
        results = run_all(*[(*args, "--simulate") for args, _ in cases])
        for (args, wanted), r in zip(cases, results):
            self.assertOk(r)
            self.assertEqual(len(r.lines), int(args[args.index("-n") + 1]), r)
            if args[0] == "can":
                for line in r.lines:
                    self.assertRegex(line, CANDUMP)
                ids = {i for _, i in frame_ids(r)}
            else:
                ids = {line.split()[2].split("#")[0] for line in r.lines}
            self.assertEqual(ids, wanted, r)

    def test_sniff_filters_its_lines(self):
        p = subprocess.Popen([MIVO, "can", "sniff", "--simulate", "--json", "-f", "2A0:7FF",
                              "-f", "18FEEE00:1FFFFFFF"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        try:
            seen = set()
            deadline = time.monotonic() + 10
            while len(seen) < 2 and time.monotonic() < deadline:
                rec = json.loads(p.stdout.readline())
                seen.add(rec["id"])
            time.sleep(0.3)
        finally:
            p.terminate()
            rest = p.communicate(timeout=TIMEOUT)[0]
        for line in rest.splitlines():
            seen.add(json.loads(line)["id"])
        self.assertEqual(seen, {0x2A0, 0x18FEEE00})

    def test_box_keeps_its_filters(self):
        with StandaloneBox() as box:
            before = run("can", "filter", "get", "--bank", "0", *box.args())
            self.assertOk(before)
            self.assertOk(run("can", "dump", "-n", "2", "-f", "123:7FF", *box.args()))
            after = run("can", "filter", "get", "--bank", "0", *box.args())
            self.assertEqual(after.lines, before.lines)

    def test_bad_filters_are_refused_before_the_box(self):
        for args in (["can", "dump"], ["can", "sniff"], ["j1939", "dump"]):
            r = run(*args, "--port", "/dev/ttyUSB9", "-f", "123")
            self.assertEqual(r.code, 2, r)
            self.assertIn("filter 123: no ':' or '~'", r.err[0], r)


if __name__ == "__main__":
    unittest.main()
