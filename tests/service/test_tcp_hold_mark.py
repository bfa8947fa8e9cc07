"""The mark at which the daemon stops reading a raw server's peers follows the
device's speed, and a peer held back by it is read again once the device has
taken what waited, even when the device sends nothing back. The device is a
pseudo-terminal's slave used as a real port, so its speed is set as a real
device's is."""

import errno
import fcntl
import os
import termios
import time

import pytest

from kovreld_process import DEADLINE, wait_until
from pty_helpers import open_raw_pty, read_exactly
from tcp_support import connect, first_daemon

LOCAL = 17451

SPEEDS = {9600: termios.B9600, 115200: termios.B115200, 921600: termios.B921600}


def real_server(path, port, baud):
    return (f'<connection port="{path}" virtual="false"><serial baudrate="{baud}"/>'
            f'<server><local port="{port}" v6="false"/></server></connection>')


def fill_terminal(slave):
    """Writes into the terminal until it takes nothing more, so that the
    daemon's next bytes wait in its own queue; returns how many it took."""
    flags = fcntl.fcntl(slave, fcntl.F_GETFL)
    fcntl.fcntl(slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    taken = 0
    refusals = 0
    # The terminal may free room a moment after refusing: full means refused
    # several times in a row.
    while refusals < 5:
        try:
            taken += os.write(slave, b"\0" * 4096)
            refusals = 0
        except OSError as error:
            if error.errno != errno.EAGAIN:
                raise
            refusals += 1
            time.sleep(0.05)
    fcntl.fcntl(slave, fcntl.F_SETFL, flags)
    return taken


def drain(master, count):
    """Reads `count` bytes from the terminal, as a device taking them would."""
    return read_exactly(master, count, DEADLINE * 2)


# The speed before and after, and bytes left waiting in the daemon's queue:
# below the first speed's mark and above the second's.
CASES = [(115200, 9600, 1500), (921600, 9600, 10000)]


@pytest.mark.parametrize("before,after,waiting", CASES, ids=[f"{b}-to-{a}" for b, a, _ in CASES])
def test_a_peer_held_after_the_speed_drops_is_read_once_the_device_took_everything(
        kovreld, tmp_path, before, after, waiting):
    config = tmp_path / "config.ini"
    config.write_text("read-timeout = 600000\n")  # nothing is dropped while the test looks
    daemon = first_daemon(kovreld, "--config", str(config))
    master, slave, path = open_raw_pty()
    daemon.add(real_server(path, LOCAL, before))
    daemon.start(path)
    first = connect(LOCAL)
    daemon.wait_listed_peers(path, 1)
    assert termios.tcgetattr(slave)[5] == SPEEDS[before]

    filler = fill_terminal(slave)
    first.sendall(b"a" * waiting)
    daemon.wait_status(path, lambda _, peers: int(peers[0]["read"]) == waiting, "the first peer's bytes read")

    daemon.ok(f'<update><connection port="{path}"><serial baudrate="{after}"/></connection></update>')
    wait_until(lambda: termios.tcgetattr(slave)[5] == SPEEDS[after], what="the new speed")
    second = connect(LOCAL)
    daemon.wait_listed_peers(path, 2)
    second.sendall(b"hello")

    # The device takes everything and sends nothing: the second peer's bytes
    # must follow the first's all the same.
    assert drain(master, filler + waiting) == b"\0" * filler + b"a" * waiting
    assert read_exactly(master, 5) == b"hello"
    first.close()
    second.close()
    os.close(master)
    os.close(slave)
