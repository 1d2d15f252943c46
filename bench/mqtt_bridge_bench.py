#!/usr/bin/env python3
"""Records per second `mivo bridge mqtt` publishes to a local Mosquitto broker from a box that
floods its line, with the bridge's CPU, beside the box's line rate and, measured in the same
run, what `mivo can dump` alone takes in from the same box.

  python3 bench/mqtt_bridge_bench.py [BUILD_DIR] [--seconds N]

BUILD_DIR defaults to build/release (mivo and mivo-simbox are taken from it).
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

# 921600 baud, 10 bits a byte, 21 bytes a frame.
LINE_RATE = 921600 / 10 / 21


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for_port(port, proc):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.02)
    raise SystemExit("mosquitto did not start")


def measure(args, mivo, port, box, seconds, extra):
    """Runs the bridge for `seconds` after its first record; records/s received and CPU %."""
    out = tempfile.NamedTemporaryFile(mode="w+", delete=False)
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "bench/can/#"],
                           stdout=out, stderr=subprocess.DEVNULL)
    time.sleep(0.3)  # mosquitto_sub has no way to say it has subscribed
    bridge = subprocess.Popen([mivo, "bridge", "mqtt", "--port", box, "--baud", "921600",
                               "--json", "--broker", f"mqtt://127.0.0.1:{port}", "--prefix",
                               "bench", "--can", "0,1", *extra],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    while os.path.getsize(out.name) == 0:  # the box is set up and records flow
        if bridge.poll() is not None:
            raise SystemExit("the bridge ended: " + bridge.stdout.read())
        time.sleep(0.05)
    batched = "--batch-ms" in extra
    lines0 = count_records(out.name, batched)
    cpu0, t0 = cpu_seconds(bridge.pid), time.monotonic()
    time.sleep(seconds)
    lines1 = count_records(out.name, batched)
    cpu1, t1 = cpu_seconds(bridge.pid), time.monotonic()
    bridge.terminate()
    stats = json.loads([l for l in bridge.communicate(timeout=30)[0].splitlines()
                        if l.startswith("{")][-1])
    sub.terminate()
    sub.wait()
    os.unlink(out.name)
    return (lines1 - lines0) / (t1 - t0), 100 * (cpu1 - cpu0) / (t1 - t0), stats


def count_records(path, batched):
    """Records mosquitto_sub has written so far: one a line, or a JSON array a line."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    return sum(len(json.loads(l)) for l in lines) if batched else len(lines)


def dump_rate(mivo, box, seconds):
    """Frames per second `mivo can dump` reads from the box: the baseline without MQTT."""
    p = subprocess.Popen([mivo, "can", "dump", "--port", box, "--baud", "921600",
                          "--seconds", str(seconds + 1)],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    stamps = []
    for line in p.stdout:
        if line.startswith(b"  can"):
            stamps.append(time.monotonic())
    _, _, usage = os.wait4(p.pid, 0)
    cpu = 100 * (usage.ru_utime + usage.ru_stime) / (time.monotonic() - start)
    inside = [t for t in stamps if t >= stamps[0] + 0.5]  # past the set-up
    rate = (len(inside) - 1) / (inside[-1] - inside[0]) if len(inside) > 1 else 0.0
    return rate, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--seconds", type=float, default=5)
    args = parser.parse_args()
    mivo = os.path.join(args.build, "tools/mivo/mivo")
    simbox = os.path.join(args.build, "tools/simbox/mivo-simbox")
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"

    port = free_port()
    conf = tempfile.NamedTemporaryFile(mode="w", suffix=".conf", delete=False)
    conf.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n")
    conf.close()
    outbox = tempfile.mkdtemp(prefix="mivo-bench-outbox-")
    broker = subprocess.Popen([mosquitto, "-c", conf.name], stderr=subprocess.DEVNULL)
    # Raw CAN every millisecond: seven frames a round on the two ports, more than the line holds.
    box = subprocess.Popen([simbox, "--can-period", "1", "--j1939-period", "0",
                            "--sensor-rate", "0", "--adr-period", "0", "--j1708-period", "0"],
                           stdout=subprocess.PIPE, text=True)
    try:
        wait_for_port(port, broker)
        path = box.stdout.readline().strip()
        print(f"line rate at 921600 baud:          {LINE_RATE:8.0f} frames/s")
        rate, cpu = dump_rate(mivo, path, args.seconds)
        print(f"mivo can dump from the same box:   {rate:8.0f} frames/s, its CPU {cpu:5.1f} % "
              "(baseline, no MQTT)")
        for label, extra in (("QoS 0", []), ("QoS 1", ["--qos", "1"]),
                             ("QoS 1, session and outbox",
                              ["--qos", "1", "--session", "mivo-bench", "--outbox",
                               os.path.join(outbox, "box")]),
                             ("QoS 0, 100 ms batches", ["--batch-ms", "100"])):
            rate, cpu, stats = measure(args, mivo, port, path, args.seconds, extra)
            print(f"bridge, {label:24s}   {rate:8.0f} records/s received, bridge CPU {cpu:5.1f} %"
                  f" (published {stats['published']}, dropped {stats['dropped']} in all)")
    finally:
        box.terminate()
        box.wait()
        broker.terminate()
        broker.wait()
        os.unlink(conf.name)
        shutil.rmtree(outbox, ignore_errors=True)


if __name__ == "__main__":
    main()
