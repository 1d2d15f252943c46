#!/usr/bin/env python3
"""Runs a client program against a fresh mivo-simbox.

    run_with_simbox.py SIMBOX [--timeout S] [--env NAME=VALUE]... -- PROGRAM ARGS...

Starts SIMBOX, takes the pseudo-terminal path from its first output line, runs PROGRAM with
every "@PORT@" in its arguments replaced by that path and the --env settings added to its
environment only (a sanitizer runtime to preload, say), and exits with the program's status.
The simulator is stopped whatever happens; every wait is bounded.
"""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time


def first_line(path, box, timeout):
    # The simulator writes into a file, not a pipe, so that nothing it prints later can stall
    # it and no reader thread is needed; poll the file for the first line with a deadline.
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and box.poll() is None:
        with open(path, "rb") as f:
            line = f.readline()
        if line.endswith(b"\n"):
            return line.decode().strip()
        time.sleep(0.02)
    return None


_libc = ctypes.CDLL(None)
PR_SET_PDEATHSIG = 1


def die_with_parent():
    # Runs in the child before exec: should this driver be killed (a test timeout), neither
    # the simulator nor the client may outlive it.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(usage="%(prog)s SIMBOX [--timeout S] [--env NAME=VALUE]... "
                                     "-- PROGRAM ARGS...")
    parser.add_argument("simbox")
    parser.add_argument("--timeout", type=float, default=45.0,
                        help="seconds the program may run")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    argv = sys.argv[1:]
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        parser.error("no program given after --")
    split = argv.index("--")
    args = parser.parse_args(argv[:split])
    command = argv[split + 1:]

    env = dict(os.environ)
    env.update(e.split("=", 1) for e in args.env)

    with tempfile.NamedTemporaryFile(prefix="simbox-", suffix=".out") as out:
        box = subprocess.Popen([args.simbox], stdout=out, preexec_fn=die_with_parent)
        try:
            rc = run_client(out.name, box, command, env, args.timeout)
        finally:
            stop(box)
    if box.returncode != 0:
        # A simulator that crashed or tripped a sanitizer is a fault too.
        print("run_with_simbox: the simulator exited with %d" % box.returncode, file=sys.stderr)
        rc = rc or 1
    return rc


def run_client(out, box, command, env, timeout):
    path = first_line(out, box, 10.0)
    if not path:
        print("run_with_simbox: the simulator printed no terminal path", file=sys.stderr)
        return 1
    argv = [a.replace("@PORT@", path) for a in command]
    print("run_with_simbox: " + " ".join(argv), flush=True)
    try:
        return subprocess.run(argv, env=env, timeout=timeout,
                              preexec_fn=die_with_parent).returncode
    except subprocess.TimeoutExpired:
        print("run_with_simbox: %s did not finish within %.0f s" % (argv[0], timeout),
              file=sys.stderr)
        return 1
    except OSError as e:
        print("run_with_simbox: cannot run %s: %s" % (argv[0], e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
