#!/usr/bin/python3
"""The slcan gateway at line rate against a plain reader: CPU time and frames delivered.

Usage: slcan_cpu.py MIVO MIVO_SIMBOX [SECONDS]

A mivo-simbox sends a round of vehicle frames every millisecond, more than the serial line
carries, so the line runs full. First `mivo can dump` reads it for SECONDS (the baseline),
then `mivo slcan` with a client open on each channel. Prints frames per second and CPU
per cent of each, side by side; it asserts nothing.
"""
import os
import select
import subprocess
import sys
import time
import tty

CLOCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK  # utime + stime


def measure(argv, seconds, clients):
    """Runs argv; `clients(proc)` gives the descriptors whose lines count as frames."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        fds = clients(proc)
        frames, started, cpu0 = 0, None, 0
        end = None
        while end is None or time.monotonic() < end:
            ready, _, _ = select.select(fds, [], [], 0.5)
            for fd in ready:
                chunk = os.read(fd, 65536)
                frames += chunk.count(b"\r") + chunk.count(b"\n") if started else 0
            if started is None and ready:
                time.sleep(1)  # past the open and the mode switches
                while select.select(fds, [], [], 0)[0]:  # what came meanwhile is not counted
                    for fd in select.select(fds, [], [], 0)[0]:
                        os.read(fd, 65536)
                started, cpu0 = time.monotonic(), cpu_seconds(proc.pid)
                end = started + seconds
        cpu = cpu_seconds(proc.pid) - cpu0
        took = time.monotonic() - started
        return frames / took, 100 * cpu / took
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    mivo, simbox = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    box = subprocess.Popen([simbox, "--can-period", "1", "--j1939-period", "0"],
                           stdout=subprocess.PIPE, text=True)
    path = box.stdout.readline().strip()
    link = ["--port", path, "--baud", "921600"]
    try:
        dump = measure([mivo, "can", "dump", *link], seconds, lambda p: [p.stdout.fileno()])

        def slcan_clients(proc):
            fds = []
            while len(fds) < 2:
                line = proc.stdout.readline().decode()
                if line.startswith("can"):
                    fd = os.open(line.split()[1], os.O_RDWR | os.O_NOCTTY)
                    tty.setraw(fd)
                    os.write(fd, b"O\r")
                    fds.append(fd)
            return fds

        gateway = measure([mivo, "slcan", *link], seconds, slcan_clients)
    finally:
        box.terminate()
        box.wait(10)
    print(f"{'':24} {'frames/s':>10} {'CPU %':>8}")
    print(f"{'mivo can dump (baseline)':24} {dump[0]:10.0f} {dump[1]:8.1f}")
    print(f"{'mivo slcan, 2 clients':24} {gateway[0]:10.0f} {gateway[1]:8.1f}")


if __name__ == "__main__":
    main()
