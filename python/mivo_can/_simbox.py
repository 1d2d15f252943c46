"""Runs mivo-simbox, the simulated box, as a child process for channel="simulate"."""

import os
import shutil
import subprocess
import tempfile
import time

SIMBOX_ENV = "MIVO_SIMBOX"
START_TIMEOUT = 10.0  # seconds for the simulator to print its pseudo-terminal
STOP_TIMEOUT = 5.0


def find_simbox():
    explicit = os.environ.get(SIMBOX_ENV)
    if explicit:
        return explicit
    return shutil.which("mivo-simbox")


class Simulator:
    """One mivo-simbox process; `path` is the pseudo-terminal it serves."""

    def __init__(self, baudrate, extra_args=()):
        program = find_simbox()
        if program is None:
            raise OSError(f"mivo-simbox not found: put it on PATH or set {SIMBOX_ENV}")
        # stdout goes to a file rather than a pipe: nobody reads the simulator after its first
        # line, and a full pipe would stall it.
        self._out = tempfile.TemporaryFile(mode="w+b")
        self.process = subprocess.Popen(
            [program, "--baud", str(baudrate), *map(str, extra_args)],
            stdin=subprocess.DEVNULL, stdout=self._out)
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
                raise OSError(f"mivo-simbox exited with status {self.process.returncode}")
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
        self._out.close()
