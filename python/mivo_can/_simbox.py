"""Runs mivo-simbox, the simulated box, as a child process for channel="simulate".

The child ends with this process however this process ends: it is started with a parent-death
signal, so even a SIGKILL of the interpreter leaves no simulator behind. The kernel sends that
signal when the thread that started the child ends, not the process, so every simulator is
started from one daemon thread that lives as long as the process.
"""

import ctypes
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from ._paths import build_tree_files

SIMBOX_ENV = "MIVO_SIMBOX"
START_TIMEOUT = 10.0  # seconds for the simulator to print its pseudo-terminal
STOP_TIMEOUT = 5.0
_PR_SET_PDEATHSIG = 1


def find_simbox():
    explicit = os.environ.get(SIMBOX_ENV)
    if explicit:
        return explicit
    built = build_tree_files(os.path.join("tools", "simbox", "mivo-simbox"))
    return built[0] if built else shutil.which("mivo-simbox")


def simbox_options(program):
    """The options mivo-simbox lists in its help (e.g. "--wired"), to tell what it can do."""
    try:
        done = subprocess.run([program, "--help"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=STOP_TIMEOUT, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return set()
    text = (done.stdout + done.stderr).decode(errors="replace")
    words = (word.strip("[],.:") for word in text.split())
    return {word for word in words if word.startswith("--")}


def _end_with_parent(parent):
    prctl = ctypes.CDLL(None, use_errno=True).prctl

    def in_child():
        prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:  # the parent died before the signal was armed
            os._exit(1)

    return in_child


class _Spawner:
    """The daemon thread that starts the simulators (see above)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._jobs = None

    def popen(self, *args, **kwargs):
        with self._lock:
            if self._jobs is None:
                self._jobs = queue.Queue()
                threading.Thread(target=self._run, name="mivo-simbox starter",
                                 daemon=True).start()
        done = queue.Queue(maxsize=1)
        self._jobs.put((args, kwargs, done))
        ok, result = done.get()
        if not ok:
            raise result
        return result

    def _run(self):
        while True:
            args, kwargs, done = self._jobs.get()
            try:
                done.put((True, subprocess.Popen(
                    *args, preexec_fn=_end_with_parent(os.getpid()), **kwargs)))
            except BaseException as e:  # handed to the caller, raised there
                done.put((False, e))


_spawner = _Spawner()


class Simulator:
    """One mivo-simbox process; `path` is the pseudo-terminal it serves."""

    def __init__(self, baudrate, extra_args=()):
        program = find_simbox()
        if program is None:
            raise OSError(f"mivo-simbox not found: put it on PATH or set {SIMBOX_ENV}")
        self.program = program
        # stdout goes to a file rather than a pipe: nobody reads the simulator after its first
        # line, and a full pipe would stall it.
        self._out = tempfile.TemporaryFile(mode="w+b")
        self._err = tempfile.TemporaryFile(mode="w+b")
        self.process = _spawner.popen(
            [program, "--baud", str(baudrate), *map(str, extra_args)],
            stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)
        try:
            self.path = self._first_line()
        except BaseException:
            self.stop()
            raise

    def _first_line(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            self._out.seek(0)
            text = self._out.read()
            if b"\n" in text:
                return text.split(b"\n", 1)[0].decode().strip()
            if self.process.poll() is not None:
                self._err.seek(0)
                said = self._err.read().decode(errors="replace").strip().splitlines()
                raise OSError(f"mivo-simbox exited with status {self.process.returncode}"
                              + (f": {said[0]}" if said else ""))
            if time.monotonic() > deadline:
                raise OSError("mivo-simbox printed no pseudo-terminal path")
            time.sleep(0.01)

    @property
    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_TIMEOUT)
        if self._err.closed:
            return
        # What it said on standard error (a sanitizer's report, say) is passed on, not lost.
        self._err.seek(0)
        said = self._err.read()
        if said:
            sys.stderr.write(said.decode(errors="replace"))
        self._out.close()
        self._err.close()
