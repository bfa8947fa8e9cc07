"""The real kovreld binary as a child process: output captured, waits with deadlines."""

import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import termios
import threading
import time

DEADLINE = 30.0


def wait_until(condition, timeout=DEADLINE, interval=0.02, what="condition"):
    """Polls `condition` until it returns something true, or fails after `timeout`."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


class KovreldProcess:
    """Runs kovreld with the given arguments and collects what it prints."""

    def __init__(self, binary, args, command_prefix=(), **popen_options):
        # The prefix runs first and must exec the binary, so that the pid is the daemon's.
        self.args = list(command_prefix) + [binary] + list(args)
        self._lines = []
        self._raw = bytearray()
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            self.args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            **popen_options,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @property
    def pid(self):
        return self.process.pid

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            select.select([fd], [], [])
            # Read and kept in one step, so that output() never sees the pipe
            # empty while a chunk is on its way to _raw.
            with self._changed:
                chunk = os.read(fd, 65536)
                if not chunk:
                    self._changed.notify_all()
                    return
                self._raw += chunk
                self._changed.notify_all()

    def _unread(self):
        try:
            waiting = fcntl.ioctl(self.process.stdout.fileno(), termios.FIONREAD, b"\0\0\0\0")
        except OSError:
            return False
        return struct.unpack("i", waiting)[0] > 0

    def output(self):
        """Everything printed so far, including what is still in the pipe:
        a line logged before a reply arrived is there when the reply is."""
        end = time.monotonic() + DEADLINE
        with self._changed:
            while self._unread() and self._reader.is_alive() and time.monotonic() < end:
                self._changed.wait(0.05)
            return self._raw.decode(errors="replace")

    def wait_for_log(self, pattern, timeout=DEADLINE):
        """Waits for a line matching the regular expression; returns the match."""
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._changed:
            while True:
                found = regex.search(self._raw.decode(errors="replace"))
                if found:
                    return found
                if not self._reader.is_alive() and self.process.poll() is not None:
                    raise AssertionError(
                        f"kovreld ended ({self.process.returncode}) before /{pattern}/:\n"
                        + self._raw.decode(errors="replace"))
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(
                        f"no /{pattern}/ in kovreld's output:\n" + self._raw.decode(errors="replace"))
                self._changed.wait(min(left, 0.5))

    def wait(self, timeout=DEADLINE):
        """Waits for the process to end; returns its exit status."""
        status = self.process.wait(timeout)
        self._reader.join(timeout)
        return status

    def stop(self, signum=signal.SIGTERM, timeout=DEADLINE):
        """Sends `signum` and waits for the end; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signum)
        return self.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(DEADLINE)


def wait_for_path(path, timeout=DEADLINE):
    return wait_until(lambda: os.path.lexists(path), timeout, what=path)


def signal_claimed(pid, signum):
    """True once process `pid` blocks or catches `signum` (so it no longer dies of it)."""
    masks = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("SigBlk", "SigCgt"):
                masks[key] = int(value.strip(), 16)
    bit = 1 << (signum - 1)
    return any(mask & bit for mask in masks.values())
