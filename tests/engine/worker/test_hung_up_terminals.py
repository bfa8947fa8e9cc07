"""A pseudo-terminal that hung up never comes back: its number goes to the
next terminal opened on the machine, often somebody's login. The daemon must
not take that terminal in its place, which would send what the user types to
the network and write what the network sends onto the user's screen. A port
named /dev/pts/N is not opened again after a hang-up, not even for the next
peer of an on-demand port; one reached through a link only once the link is
made anew, as a replaced by-id link is.

These tests run on a devpts instance of their own, mounted in the test's
private namespace: its numbering starts afresh, so the lost terminal's number
is reused at once, and no terminal of the machine can be reached even by a
daemon that takes the wrong one."""

import os
import re
import select
import subprocess
import time

import pytest

from kovreld_process import wait_until
from namespace import require_private_namespace
from pluggable_device import holds_node
from pty_helpers import open_raw_pty, read_exactly, write_all
from tcp_support import connect, first_daemon, recv_exactly, server_element

LISTEN = 17581
RETRY_PAUSE = 1.0  # the daemon tries a lost device again once a second
TYPED = b"secret-password\n"
INJECTED = b"INJECTED"
NOT_AGAIN = "; a pseudo-terminal that hung up never comes back, so it is not opened again\n"
ONCE_MADE_ANEW = "; opening it again every second once its link is made anew\n"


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


@pytest.fixture(scope="module")
def own_terminals():
    """A fresh devpts instance on /dev/pts and /dev/ptmx, for this namespace only."""
    require_private_namespace()
    # A mount that propagated to the machine would hide its terminals.
    shared = [entry for entry in mount_entries() if entry[2] in ("/dev", "/dev/pts", "/dev/ptmx")
              and any(tag.startswith("shared:") for tag in entry[3])]
    assert not shared, f"/dev is shared with other namespaces: {shared}"
    machine = os.stat("/dev/pts").st_dev
    subprocess.run(["mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620", "devpts", "/dev/pts"],
                   check=True)
    subprocess.run(["mount", "--bind", "/dev/pts/ptmx", "/dev/ptmx"], check=True)
    instance = os.stat("/dev/pts").st_dev
    assert instance != machine
    assert mounted("/dev/pts", instance) and mounted("/dev/ptmx", instance, root="/ptmx")
    master, slave, path = open_raw_pty()
    os.close(slave)
    os.close(master)
    assert path == "/dev/pts/0", f"the first pair of a new instance is {path}"
    yield
    subprocess.run(["umount", "--lazy", "/dev/ptmx"], check=True)
    subprocess.run(["umount", "--lazy", "/dev/pts"], check=True)


class Pair:
    """A raw pseudo-terminal pair of the test: the master is the user's side."""

    def __init__(self):
        self.master, self.slave, self.path = open_raw_pty()
        self.node = os.stat(self.path).st_rdev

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


@pytest.fixture
def pairs(own_terminals):
    """Opens pairs; whatever is left open is closed after the test."""
    opened = []

    def open_pair():
        opened.append(Pair())
        return opened[-1]

    yield open_pair
    for pair in opened:
        pair.close()


def make_link(link, target):
    """Makes the link anew in one step, as udev does with by-id links."""
    temporary = f"{link}.new"
    os.symlink(target, temporary)
    os.rename(temporary, link)


def serve(kovreld, name, pair):
    """A raw server on `name`, which leads to the pair's slave, with one peer
    that reaches the terminal both ways."""
    daemon = first_daemon(kovreld)
    daemon.add(server_element(name, LISTEN, v6="false", virtual=False))
    daemon.start(name)
    wait_until(lambda: holds_node(daemon.pid, pair.node), what="the daemon opens the terminal")
    peer = connect(LISTEN)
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


@pytest.mark.parametrize("through_link", [False, True], ids=["named directly", "through a link left standing"])
def test_the_next_terminal_with_the_lost_ones_number_is_left_alone(kovreld, pairs, tmp_path, through_link):
    lost = pairs()
    name = lost.path
    if through_link:
        name = str(tmp_path / "ttyPAIR")
        make_link(name, lost.path)
    lost.close_slave()  # only the daemon holds it, as after socat hands it over
    daemon, peer = serve(kovreld, name, lost)

    hang_up(daemon, lost)
    # Somebody logs in: the login's program keeps its terminal open.
    login = next_pair(pairs, lost)
    if through_link:
        # Attempts that began once the new terminal was there: the link
        # still leads to it.
        attempts = attempts_count(daemon) + 2
        wait_until(lambda: attempts_count(daemon) >= attempts or holds_node(daemon.pid, login.node),
                   what="two attempts to open the port again")
    else:
        # A daemon that tries again does so within a second.
        time.sleep(4 * RETRY_PAUSE)
    assert not holds_node(daemon.pid, login.node), "the daemon opened the next terminal in place of the lost one"

    # What the user types never goes to the network: it waits on the terminal
    # for the login's program...
    write_all(login.master, TYPED)
    assert received(peer, RETRY_PAUSE) == b""
    assert read_exactly(login.slave, len(TYPED)) == TYPED
    # ...and what the network sends is read and dropped, never shown to the user.
    before = peer_read(daemon, name)
    peer.sendall(INJECTED)
    wait_until(lambda: peer_read(daemon, name) == before + len(INJECTED), what="the peer's bytes read")
    assert received(login.master, RETRY_PAUSE) == b""
    assert received(login.slave, RETRY_PAUSE) == b""
    assert daemon.status(name)[0] == 1  # the peer stays

    if through_link:
        daemon.process.wait_for_log(f"<4>{re.escape(name)}: Serial port is gone: [^;\n]+{re.escape(ONCE_MADE_ANEW)}")
        assert loss_lines(daemon, name, ONCE_MADE_ANEW) == 1
    else:
        daemon.process.wait_for_log(f"<4>{re.escape(name)}: Serial port is gone: [^;\n]+{re.escape(NOT_AGAIN)}")
        assert loss_lines(daemon, name, NOT_AGAIN) == 1
        assert attempts_count(daemon) == 0
    peer.close()


@pytest.mark.parametrize("left_standing", [False, True],
                         ids=["link removed at the loss", "link left standing, then replaced"])
def test_a_terminal_behind_a_link_made_anew_is_used(kovreld, pairs, tmp_path, left_standing):
    link = str(tmp_path / "by-id")
    lost = pairs()
    make_link(link, lost.path)
    lost.close_slave()
    daemon, peer = serve(kovreld, link, lost)

    if not left_standing:
        os.unlink(link)
    hang_up(daemon, lost)
    device = next_pair(pairs, lost)
    device.close_slave()
    # The new link holds the very same name: only the link itself is new.
    make_link(link, device.path)
    wait_until(lambda: holds_node(daemon.pid, device.node), what="the daemon opens the terminal behind the new link")
    reaches_both_ways(peer, device, b"again")
    assert daemon.status(link)[0] == 1
    peer.close()


def test_a_start_opens_the_terminal_named_again(kovreld, pairs):
    lost = pairs()
    lost.close_slave()
    daemon, peer = serve(kovreld, lost.path, lost)
    hang_up(daemon, lost)
    chosen = next_pair(pairs, lost)
    daemon.process.wait_for_log(f"<4>{re.escape(lost.path)}: Serial port is gone: ")
    peer.close()

    # Stop and start are the user's own choice of the terminal the name leads to.
    daemon.stop(lost.path)
    daemon.start(lost.path)
    wait_until(lambda: holds_node(daemon.pid, chosen.node), what="the daemon opens the terminal at the start")
    chosen.close_slave()
    peer = connect(LISTEN)
    daemon.wait_listed_peers(lost.path, 1)
    reaches_both_ways(peer, chosen, b"after the start")
    peer.close()


@pytest.mark.parametrize("through_link", [False, True], ids=["named directly", "through a link left standing"])
def test_an_on_demand_port_leaves_the_next_terminal_alone_for_its_next_peers(kovreld, pairs, tmp_path,
                                                                              through_link):
    lost = pairs()
    name = lost.path
    if through_link:
        name = str(tmp_path / "ttyPAIR")
        make_link(name, lost.path)
    lost.close_slave()
    daemon = first_daemon(kovreld)
    daemon.add(server_element(name, LISTEN, v6="false", attributes=' ondemand="true"', virtual=False))
    daemon.start(name)
    peer = connect(LISTEN)
    daemon.wait_listed_peers(name, 1)
    wait_until(lambda: holds_node(daemon.pid, lost.node), what="the first peer opens the terminal")
    reaches_both_ways(peer, lost, b"first")

    hang_up(daemon, lost)
    login = next_pair(pairs, lost)
    # The peer leaves and the next one comes: a port opened anew for it must
    # not be the login's terminal either.
    peer.close()
    daemon.wait_listed_peers(name, 0)
    peer = connect(LISTEN)
    daemon.wait_listed_peers(name, 1)
    time.sleep(4 * RETRY_PAUSE)
    assert not holds_node(daemon.pid, login.node), "the daemon opened the next terminal for the next peer"
    write_all(login.master, TYPED)
    assert received(peer, RETRY_PAUSE) == b""
    assert read_exactly(login.slave, len(TYPED)) == TYPED
    peer.sendall(INJECTED)
    assert received(login.master, RETRY_PAUSE) == b""
    peer.close()
