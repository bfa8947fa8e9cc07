"""Pseudo-terminals for tests: raw pairs, reads with deadlines, and an application that opens a port at once."""

import os
import pty
import select
import threading
import time
import tty

DEADLINE = 30.0


def open_raw_pty():
    """A raw pseudo-terminal pair: (master fd, slave fd, slave path)."""
    master, slave = pty.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def open_raw(path):
    """Opens a terminal device (or a link to one) in raw mode, as an application would."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def read_exactly(fd, count, timeout=DEADLINE):
    """Reads `count` bytes from `fd`, failing if they do not all arrive in time."""
    data = bytearray()
    end = time.monotonic() + timeout
    while len(data) < count:
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"read {len(data)} of {count} bytes: {bytes(data)!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, count - len(data))
            if not chunk:
                raise EOFError(f"end of file after {len(data)} of {count} bytes")
            data += chunk
    return bytes(data)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


class EagerApplication:
    """An application that opens `path` the moment it appears (with `old`:
    the moment it points at a terminal other than `old`) and writes `first`
    at once; it keeps the port open until closed, so the daemon never sees it
    hang up. Subclasses do something else at the open through on_open."""

    def __init__(self, path, first=b"", old=None):
        self.path = str(path)
        self.first = first
        self.old = old
        self.fd = None
        self.error = None
        self.stopping = False
        self.opened = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def on_open(self, fd):
        write_all(fd, self.first)

    def _run(self):
        try:
            while not self.stopping:
                try:
                    if self.old is not None and os.readlink(self.path) == self.old:
                        continue
                    self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
                    break
                except FileNotFoundError:
                    continue
            if self.fd is not None:
                self.opened.set()
                self.on_open(self.fd)
        except OSError as error:
            self.error = error

    def wait_opened(self, timeout=DEADLINE):
        assert self.opened.wait(timeout), f"{self.path} never appeared"
        return self.fd

    def wait_done(self, timeout=DEADLINE):
        """Waits until it has opened the port and done what it does at the open."""
        self.thread.join(timeout)
        assert self.error is None, self.error
        assert self.fd is not None, f"{self.path} never appeared"

    def close(self):
        self.stopping = True
        self.thread.join(DEADLINE)
        assert self.error is None, self.error
        if self.fd is not None:
            os.close(self.fd)
