#!/usr/bin/python3
"""DBC decoding in the tool, beside baselines from the same run.

Usage: dbc_cli_bench.py MIVO MIVO_SIMBOX [FRAMES] [SECONDS]

1. `mivo can decode --json` of a log of FRAMES frames (default 1000000) beside the reference
   decoder (../shared/dbc/reference-decode, canmatrix) on the same log: frames per second.
   The reference is left out when it or canmatrix is missing.
2. `mivo can dump --dbc` at line rate (a mivo-simbox sending more than the serial line carries)
   beside plain `mivo can dump`: frames per second and CPU per cent, for SECONDS (default 5).
Prints the figures; it asserts nothing.
"""
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slcan_cpu import measure  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "..", "shared", "dbc", "reference-decode")

# The simulated box's frames, each with eight signals of 1 to 16 bits.
IDS = [(0x0CF00400, True), (0x18FEF100, True), (0x123, False), (0x2A0, False),
       (0x18FEEE00, True), (0x3E9, False)]
LENGTHS = [16, 12, 4, 8, 1, 7, 11, 5]


def write_dbc(path):
    lines = ['VERSION ""', "NS_ :", "BS_:", "BU_: ECU"]
    for k, (ident, extended) in enumerate(IDS):
        raw = ident | (0x80000000 if extended else 0)
        lines.append(f"BO_ {raw} M{k}: 8 ECU")
        at = 0
        for s, length in enumerate(LENGTHS):
            sign = "-" if s % 3 == 0 else "+"
            lines.append(f' SG_ S{s} : {at}|{length}@1{sign} (0.5,-10) [0|0] "u" ECU')
            at += length
    lines.append('VAL_ 291 S4 0 "off" 1 "on";')
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_log(path, frames):
    rng = random.Random(1)
    with open(path, "w") as f:
        for i in range(frames):
            ident, extended = IDS[i % len(IDS)]
            data = rng.getrandbits(64).to_bytes(8, "little").hex().upper()
            ident_text = f"{ident:08X}" if extended else f"{ident:03X}"
            f.write(f"({1700000000 + i / 1000:.6f}) can0 {ident_text}#{data}\n")


def timed(argv):
    start = time.monotonic()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def reference_usable():
    return os.path.exists(REFERENCE) and subprocess.run(
        ["/usr/bin/python3", "-c", "import canmatrix"], capture_output=True).returncode == 0


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    mivo, simbox = sys.argv[1], sys.argv[2]
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 5
    with tempfile.TemporaryDirectory() as tmp:
        dbc, log = os.path.join(tmp, "bench.dbc"), os.path.join(tmp, "bench.log")
        write_dbc(dbc)
        write_log(log, frames)
        ours = frames / timed([mivo, "can", "decode", "--dbc", dbc, "--json", log])
        print(f"{'':34} {'frames/s':>10}")
        print(f"{'mivo can decode --json':34} {ours:10.0f}")
        if reference_usable():
            theirs = frames / timed([REFERENCE, dbc, log])
            print(f"{'reference-decode (canmatrix)':34} {theirs:10.0f}   ({ours / theirs:.1f}x)")
        else:
            print("reference-decode or canmatrix missing: no baseline")

        box = subprocess.Popen([simbox, "--can-period", "1", "--j1939-period", "0"],
                               stdout=subprocess.PIPE, text=True)
        path = box.stdout.readline().strip()
        link = ["--port", path, "--baud", "921600"]
        stdout = lambda p: [p.stdout.fileno()]  # noqa: E731
        try:
            plain = measure([mivo, "can", "dump", *link], seconds, stdout)
            decoded = measure([mivo, "can", "dump", "--dbc", dbc, *link], seconds, stdout)
        finally:
            box.terminate()
            box.wait(10)
        print(f"{'':34} {'frames/s':>10} {'CPU %':>8}")
        print(f"{'mivo can dump (baseline)':34} {plain[0]:10.0f} {plain[1]:8.1f}")
        print(f"{'mivo can dump --dbc':34} {decoded[0]:10.0f} {decoded[1]:8.1f}   "
              f"({decoded[1] / plain[1]:.2f}x CPU)")


if __name__ == "__main__":
    main()
