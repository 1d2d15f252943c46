#!/usr/bin/env python3
"""python_can_monitor: watches a CAN port of the box with python-can and asks for the speed.

    python3 python_can_monitor.py [CHANNEL] [--count N]

CHANNEL is the box's serial port ("/dev/ttyUSB0", or "/dev/ttyUSB0:1" for CAN port 1) or
"simulate" to start the simulated box (default). The program prints the first N frames
(default 10) the vehicle sends, as python-can's Printer shows them, then sends one OBD-II
request for the vehicle speed (PID 0x0D) and prints the answer. It exits with 0, or with 1 and
a one-line reason when the box cannot be opened or nothing arrives within 10 seconds.

It needs python-can (Debian: python3-can) and the mivo_can package on the path: installed, or
from the source tree with PYTHONPATH=python, and libMivoSDK_New where the loader finds it (or
named by MIVOSDK_NEW_LIB).
"""

import argparse
import sys
import time

import can

SPEED_REQUEST = can.Message(arbitration_id=0x7DF, is_extended_id=False,
                            data=[0x02, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("channel", nargs="?", default="simulate")
    parser.add_argument("--count", type=int, default=10)
    args = parser.parse_args()

    try:
        # The interface name is all python-can needs: mivo_can registers "mivo" as a
        # python-can interface when it is installed.
        bus = can.Bus(interface="mivo", channel=args.channel, bitrate=500000)
    except (can.CanError, OSError, ValueError) as e:
        print(f"python_can_monitor: cannot open {args.channel}: {e}", file=sys.stderr)
        return 1

    with bus:
        # A Notifier reads the bus on its own thread and hands every frame to its listeners:
        # the Printer shows it, the BufferedReader keeps it for us.
        reader = can.BufferedReader()
        notifier = can.Notifier(bus, [can.Printer(), reader], timeout=0.1)
        seen = 0
        deadline = time.monotonic() + 10
        while seen < args.count and time.monotonic() < deadline:
            if reader.get_message(timeout=0.5) is not None:
                seen += 1
        notifier.stop()
        if seen < args.count:
            print(f"python_can_monitor: only {seen} of {args.count} frames in 10 s",
                  file=sys.stderr)
            return 1

        # One request, then the answer of the first controller that replies (0x7E8..0x7EF).
        bus.send(SPEED_REQUEST)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            m = bus.recv(timeout=0.2)
            if m is None or not 0x7E8 <= m.arbitration_id <= 0x7EF:
                continue
            if len(m.data) >= 4 and m.data[1] == 0x41 and m.data[2] == 0x0D:
                print(f"vehicle speed: {m.data[3]} km/h (from {m.arbitration_id:X})")
                return 0
        print("python_can_monitor: no answer to the speed request", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
