#!/usr/bin/python3
"""One-shot commands against a box at a known rate: how long each takes, beside what it cannot
avoid, measured in the same run.

Usage: one_shot_bench.py MIVO MIVO_SIMBOX [RUNS]

A mivo-simbox answers on a pseudo-terminal at 921600 baud. Each command runs RUNS times
(default 20), and the fastest, median and slowest wall times are printed beside two
baselines: `mivo --version` (starting the tool, no port) and the pseudo-terminal's own round
trip (a 21-byte frame written and echoed back by a reader on the far end, as the box's answer
comes back). It asserts nothing.
"""
import os
import statistics
import subprocess
import sys
import threading
import time
import tty


def timed(argv, runs):
    times = []
    for _ in range(runs):
        start = time.monotonic()
        p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           timeout=60)
        times.append(time.monotonic() - start)
        if p.returncode != 0:
            sys.exit(f"{' '.join(argv)} failed: {p.stderr.strip()}")
    return times


def pty_round_trips(runs):
    """A 21-byte frame out and back through a pseudo-terminal pair in raw mode."""
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)

    def echo():
        while True:
            got = b""
            while len(got) < 21:
                chunk = os.read(slave, 21 - len(got))
                if not chunk:
                    return
                got += chunk
            if got == b"\0" * 21:
                return
            os.write(slave, got)

    t = threading.Thread(target=echo)
    t.start()
    frame = bytes(range(1, 22))
    times = []
    for _ in range(runs):
        start = time.monotonic()
        os.write(master, frame)
        got = b""
        while len(got) < 21:
            got += os.read(master, 21 - len(got))
        times.append(time.monotonic() - start)
    os.write(master, b"\0" * 21)
    t.join()
    os.close(master)
    os.close(slave)
    return times


def line(name, times):
    ms = [1000 * t for t in times]
    print(f"{name:<44} {min(ms):9.2f} {statistics.median(ms):9.2f} {max(ms):9.2f}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    mivo, simbox = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    box = subprocess.Popen([simbox, "--baud", "921600"], stdout=subprocess.PIPE, text=True)
    try:
        port = box.stdout.readline().strip()
        at = ["--port", port, "--baud", "921600"]
        print(f"{'ms, ' + str(runs) + ' runs each':<44} {'fastest':>9} {'median':>9} {'slowest':>9}")
        line("pty round trip of 21 bytes (baseline)", pty_round_trips(runs))
        line("mivo --version (baseline: the tool starts)", timed([mivo, "--version"], runs))
        line("mivo can send --port P --baud 921600", timed([mivo, "can", "send", *at, "123#00"],
                                                           runs))
        line("mivo info --port P --baud 921600", timed([mivo, "info", *at], runs))
        line("mivo info --port P (searched, found first)", timed([mivo, "info", "--port", port],
                                                                 runs))
        line("mivo can send --simulate", timed([mivo, "can", "send", "--simulate", "123#00"],
                                               runs))
        line("mivo info --simulate", timed([mivo, "info", "--simulate"], runs))
    finally:
        box.terminate()
        box.wait(10)


if __name__ == "__main__":
    main()
