"""Pseudo-terminals of a test's own devpts instance, for tests of what the
daemon opens after a pseudo-terminal hung up. A terminal that hung up never
comes back: its number goes to the next pair opened, often somebody's login,
which the daemon must leave alone. On an instance of the test's own the
numbering starts afresh, so a lost terminal's number is reused at once, and
no terminal of the machine can be reached even by a daemon that takes the
wrong one. The fixtures that mount the instance are in the worker tests'
conftest.py; the pairs and the steps of the tests are here."""

import contextlib
import fcntl
import os
import re
import select
import struct
import sys
import time
import tty

from kovreld_process import DEADLINE, wait_until
from pluggable_device import holds_node
from pty_helpers import open_raw_pty, read_exactly, write_all
from tcp_support import connect, first_daemon, recv_exactly, server_element

RETRY_PAUSE = 1.0  # the daemon tries a lost device again once a second
TYPED = b"secret-password\n"
INJECTED = b"INJECTED"
NOT_AGAIN = "; a pseudo-terminal that hung up never comes back, so it is not opened again\n"
ONCE_MADE_ANEW = "; opening it again every second once its link is made anew\n"
COARSE_CLOCK = 5  # CLOCK_REALTIME_COARSE, which stamps the times of a devpts node
TIOCGPTN = 0x80045430
TIOCSPTLCK = 0x40045431


def mount_entries():
    """(major:minor, root, mount point, optional fields, file system type) of every mount."""
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            fields, _, rest = line.partition(" - ")
            fields = fields.split()
            yield fields[2], fields[3], fields[4], fields[6:], rest.split()[0]


def mounted(mount_point, device, root="/"):
    """Whether a devpts mount of `device` is at `mount_point`."""
    wanted = f"{os.major(device)}:{os.minor(device)}"
    return any(entry[:3] == (wanted, root, mount_point) and entry[4] == "devpts" for entry in mount_entries())


class Pair:
    """A raw pseudo-terminal pair of the test: the master is the user's side.
    Made anew, or around a master just opened on /dev/ptmx."""

    def __init__(self, master=None):
        if master is None:
            self.master, self.slave, self.path = open_raw_pty()
        else:
            fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 0))
            self.master, self.path = master, f"/dev/pts/{pty_number(master)}"
            self.slave = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.master)
            tty.setraw(self.slave)
        self.node = os.stat(self.path).st_rdev

    @property
    def number(self):
        return int(self.path.rsplit("/", 1)[1])

    def close_slave(self):
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def close(self):
        """Closes both ends: the slave hangs up for whoever else holds it."""
        self.close_slave()
        if self.master is not None:
            os.close(self.master)
            self.master = None


def pty_number(master):
    return struct.unpack("I", fcntl.ioctl(master, TIOCGPTN, bytes(4)))[0]


def coarse_now():
    return time.clock_gettime_ns(COARSE_CLOCK)


@contextlib.contextmanager
def prompt_thread_switches():
    """For steps that must follow each other within a clock tick: another
    thread of the test (the reader of the daemon's output) that wants the
    interpreter would otherwise hold them up for milliseconds."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def tick_begins():
    """Waits until the coarse clock steps, so that what follows has a whole tick."""
    start = coarse_now()
    while coarse_now() == start:
        pass


def master_taking(number, timeout=DEADLINE):
    """Opens masters without a pause until one gets `number`, so that its node
    is made the moment the number is free. Returns it, and the coarse clock's
    reading before the number was last seen taken (0 if it never was)."""
    taken = 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = coarse_now()
        master = os.open("/dev/ptmx", os.O_RDWR | os.O_NOCTTY)
        if pty_number(master) == number:
            return master, taken
        os.close(master)
        taken = now
    raise TimeoutError(f"pseudo-terminal {number} still taken after {timeout} s")


def slave_let_go(pair, timeout=DEADLINE):
    """Waits, polling the master without a pause, until the one who holds the
    pair's slave (the test holds it no more) lets it go: the master reads as
    hung up then. Returns the coarse clock's reading before the slave was last
    seen held (0 if it never was)."""
    poller = select.poll()
    poller.register(pair.master, select.POLLIN)
    held = 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = coarse_now()
        if any(events & select.POLLHUP for _, events in poller.poll(0)):
            return held
        held = now
    raise TimeoutError(f"{pair.path} still held after {timeout} s")


def make_link(link, target):
    """Makes the link anew in one step, as udev does with by-id links."""
    temporary = f"{link}.new"
    os.symlink(target, temporary)
    os.rename(temporary, link)


def serve(kovreld, name, pair, listen):
    """A raw server on `name`, which leads to the pair's slave, with one peer
    that reaches the terminal both ways."""
    daemon = first_daemon(kovreld)
    daemon.add(server_element(name, listen, v6="false", virtual=False))
    daemon.start(name)
    wait_until(lambda: holds_node(daemon.pid, pair.node), what="the daemon opens the terminal")
    peer = connect(listen)
    daemon.wait_listed_peers(name, 1)
    reaches_both_ways(peer, pair, b"first")
    return daemon, peer


def reaches_both_ways(peer, pair, tag):
    peer.sendall(b"to the terminal " + tag)
    assert read_exactly(pair.master, len(b"to the terminal " + tag)) == b"to the terminal " + tag
    write_all(pair.master, b"to the peer " + tag)
    assert recv_exactly(peer, len(b"to the peer " + tag)) == b"to the peer " + tag


def hang_up(daemon, pair):
    """Ends the pair as the program that made it ends, and waits until the
    daemon has let go of the slave: its number is not freed before that."""
    pair.close()
    wait_until(lambda: not holds_node(daemon.pid, pair.node), what="the daemon lets go of the hung-up terminal")


def next_pair(pairs, lost):
    """A new pair with the lost one's number. The kernel may free the number a
    moment after the daemon's descriptor is gone; until then pairs get others."""
    def attempt():
        pair = pairs()
        if pair.path == lost.path:
            return pair
        pair.close()
        return None

    return wait_until(attempt, interval=0.05, what=f"a new pair as {lost.path}")



def comes_back_behind(daemon, peer, pairs, lost, link):
    """The program makes a new pair, which gets the lost one's number, and
    makes `link` anew (with the very same name in it: only the link itself is
    new). The daemon follows it, and the peer reaches the new terminal."""
    device = next_pair(pairs, lost)
    device.close_slave()
    make_link(link, device.path)
    wait_until(lambda: holds_node(daemon.pid, device.node), what="the daemon opens the terminal behind the new link")
    reaches_both_ways(peer, device, b"again")
    return device

def received(end, seconds):
    """What arrives at a socket or a descriptor within `seconds`."""
    fd = end if isinstance(end, int) else end.fileno()
    data = bytearray()
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        if select.select([fd], [], [], left)[0]:
            chunk = os.read(fd, 65536)
            assert chunk, "closed by the other end"
            data += chunk
    return bytes(data)


def peer_read(daemon, name):
    _, peers = daemon.status(name)
    return int(peers[0]["read"])


def attempts_count(daemon):
    return daemon.process.output().count("Opening serial port again")


def loss_lines(daemon, name, tail):
    return sum(1 for line in daemon.process.output().splitlines(keepends=True)
               if line.startswith(f"<4>{name}: Serial port is gone: ") and line.endswith(tail))


def loss_told_once(daemon, name, tail):
    """The loss was told, with `tail` saying what follows, once."""
    daemon.process.wait_for_log(f"<4>{re.escape(name)}: Serial port is gone: [^;\n]+{re.escape(tail)}")
    assert loss_lines(daemon, name, tail) == 1


def leaves_the_login_alone(daemon, name, peer, login, settle=True):
    """The login's terminal is not the daemon's, however often it tries to
    open the port meanwhile: what the user types stays on the terminal, what
    the peer sends never shows there, and the peer stays connected. `settle`
    gives a daemon that would try again time to do so first."""
    if settle:
        time.sleep(4 * RETRY_PAUSE)
    assert not holds_node(daemon.pid, login.node), "the daemon opened the login's terminal"
    write_all(login.master, TYPED)
    assert received(peer, RETRY_PAUSE) == b""
    assert read_exactly(login.slave, len(TYPED)) == TYPED
    before = peer_read(daemon, name)
    peer.sendall(INJECTED)
    wait_until(lambda: peer_read(daemon, name) == before + len(INJECTED), what="the peer's bytes read")
    assert received(login.master, RETRY_PAUSE) == b""
    assert received(login.slave, RETRY_PAUSE) == b""
    assert daemon.status(name)[0] == 1
