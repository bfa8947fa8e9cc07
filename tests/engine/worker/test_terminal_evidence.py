"""Where the evidence that a path leads to the terminal let go is thin, the
daemon still never opens somebody else's terminal.

- A node's change time is stamped by the coarse clock: a terminal whose mode
  its program changed as its last act, and the login that takes its number
  in the same tick, have the same number and change time.
- A link on a file system that keeps no birth time (ramfs) cannot be told
  from a link made anew, nor from one made before the terminal it names.
- An on-demand port started while its path led to no terminal has no
  terminal to hold its first peer to: whatever takes the number afterwards
  is another's.

These tests run on a devpts instance of their own (see conftest.py), so a
lost terminal's number goes at once to the next pair the test opens."""

import os
import re
import subprocess
import time

import pytest

from kovreld_process import wait_until
from namespace import require_private_namespace
from own_terminals import (ONCE_MADE_ANEW, RETRY_PAUSE, attempts_count, comes_back_behind, hang_up,
                           leaves_the_login_alone, loss_told_once, make_link, master_taking, next_pair,
                           prompt_thread_switches, reaches_both_ways, serve, slave_let_go, tick_begins)
from pluggable_device import holds_node
from tcp_support import connect, first_daemon, server_element

LISTEN = 17601
# Tries at a login made in the clock tick of the lost terminal's last change,
# and how many tries in which the number stayed taken past that tick settle it.
TRIES = 100
HELD_PAST_THE_TICK = 5

NOT_THE_ONE = ("Not opening serial port: the pseudo-terminal at its path is not the one let go; "
               "it is opened again only by a stop and start")
LINK_NOT_THE_ONE = ("Not opening serial port: its link still names a pseudo-terminal that is not the one let go; "
                    "opening it again every second once its link is made anew")
NO_BIRTH = ("Not opening serial port: its link's file system keeps no birth time, so whether the link was made "
            "anew cannot be told; it is opened again only by a stop and start")
NO_BIRTH_LOSS = ("; a pseudo-terminal that hung up never comes back, and its link's file system keeps no birth "
                 "time, so a link made anew cannot be told from the old one; it is opened again only by a stop "
                 "and start\n")
NOTHING_AT_START = ("Not opening serial port: no pseudo-terminal was at its path when it started, so any there "
                    "later is another's; it is opened again only by a stop and start")


class OnDemandPort:
    """A raw server on `name` that opens it for its first peer and closes it
    when its last peer leaves; started."""

    def __init__(self, kovreld, name):
        self.name = name
        self.daemon = first_daemon(kovreld)
        self.daemon.add(server_element(name, LISTEN, v6="false", attributes=' ondemand="true"', virtual=False))
        self.daemon.start(name)

    def arrives(self):
        peer = connect(LISTEN)
        self.daemon.wait_listed_peers(self.name, 1)
        return peer

    def opens_for(self, tag, pair):
        """A peer comes, and reaches the pair's terminal both ways."""
        peer = self.arrives()
        wait_until(lambda: holds_node(self.daemon.pid, pair.node), what=f"the daemon opens the terminal for {tag}")
        reaches_both_ways(peer, pair, tag.encode())
        return peer

    def leaves(self, peer, pair):
        """The only peer leaves, and the port closes with it."""
        peer.close()
        self.daemon.wait_listed_peers(self.name, 0)
        wait_until(lambda: not holds_node(self.daemon.pid, pair.node), what="the daemon closes the port")

    def told(self, text):
        return self.daemon.process.output().splitlines().count(f"<4>{self.name}: {text}")

    def tells_once(self, refusal, peer, login):
        """`refusal` was told for `peer`, and is not told again for the next
        peer, which does not get the login's terminal either. Returns that peer."""
        self.daemon.process.wait_for_log(f"<4>{re.escape(self.name)}: {re.escape(refusal)}\n")
        peer.close()
        self.daemon.wait_listed_peers(self.name, 0)
        peer = self.arrives()
        time.sleep(2 * RETRY_PAUSE)
        assert not holds_node(self.daemon.pid, login.node), "the daemon opened the login's terminal for a later peer"
        assert self.told(refusal) == 1
        return peer


class HungUpBehindItsLink:
    """A raw server on a link left standing: the terminal hangs up, and the
    daemon's retry must not take the login for it."""

    def __init__(self, kovreld, pairs, tmp_path):
        self.pairs = pairs
        self.name = str(tmp_path / "ttyPAIR")
        self.terminal = pairs()
        make_link(self.name, self.terminal.path)
        self.terminal.close_slave()
        self.daemon, self.peer = serve(kovreld, self.name, self.terminal, LISTEN)

    def hold(self):
        pass  # the daemon holds the terminal while it lives

    def let_go(self):
        self.terminal.close()
        return 0  # taking its number tells how long the daemon held it

    def start_over(self, login):
        """The login ends, and the program makes a new pair and its link anew."""
        login.close()
        self.terminal = comes_back_behind(self.daemon, self.peer, self.pairs, self.terminal, self.name)

    def leaves_alone(self, login):
        leaves_the_login_alone(self.daemon, self.name, self.peer, login)
        # As for any loss behind a link: the link made anew after it is followed.
        self.daemon.process.wait_for_log(
            f"<4>{re.escape(self.name)}: Serial port is gone: [^;\n]+{re.escape(ONCE_MADE_ANEW)}")
        self.peer.close()


class LeftByItsLastPeer:
    """An on-demand port named /dev/pts/N directly: the last peer leaves right
    after the program's last act, and the program ends at once."""

    def __init__(self, kovreld, pairs, tmp_path):
        self.pairs = pairs
        self.terminal = pairs()
        self.terminal.close_slave()
        self.name = self.terminal.path
        self.port = OnDemandPort(kovreld, self.name)

    def hold(self):
        self.peer = self.port.opens_for("the peer", self.terminal)

    def let_go(self):
        self.peer.close()
        held = slave_let_go(self.terminal)
        self.terminal.close()
        return held

    def start_over(self, login):
        """The login ends, the program starts over, and so does the port."""
        login.close()
        self.port.daemon.stop(self.name)
        self.terminal = next_pair(self.pairs, login)
        self.terminal.close_slave()
        self.port.daemon.start(self.name)

    def leaves_alone(self, login):
        peer = self.port.arrives()
        leaves_the_login_alone(self.port.daemon, self.name, peer, login)
        self.port.daemon.process.wait_for_log(f"<4>{re.escape(self.name)}: {re.escape(NOT_THE_ONE)}\n")
        assert self.port.told(NOT_THE_ONE) == 1
        peer.close()


def login_in_the_tick_of_the_last_change(role):
    """The program changes its terminal's mode as its last act (as a login
    service does as it lets a terminal go), the terminal is let go, and a
    login takes its number the moment it is free. Tried until the login's
    node has the change time of the lost one; a daemon that keeps the number
    taken past that tick keeps any login from looking like the lost terminal,
    which a few such tries settle. Returns the login."""
    held_past = 0
    for _ in range(TRIES):
        role.hold()
        with prompt_thread_switches():
            tick_begins()
            os.chmod(role.terminal.path, 0o666)
            changed = os.stat(role.terminal.path).st_ctime_ns
            held = role.let_go()
            master, taken = master_taking(role.terminal.number)
        login = role.pairs(master)
        if os.stat(login.path).st_ctime_ns == changed:
            return login
        if max(held, taken) > changed:
            held_past += 1
            if held_past == HELD_PAST_THE_TICK:
                return login
        role.start_over(login)
    pytest.fail(f"no login was made within the clock tick of the lost terminal's last change in {TRIES} tries")


@pytest.mark.parametrize("role", [HungUpBehindItsLink, LeftByItsLastPeer],
                         ids=["hung up behind its link", "on demand, named directly, left by its last peer"])
def test_a_login_made_in_the_clock_tick_of_the_lost_terminals_last_change_is_left_alone(
        kovreld, pairs, tmp_path, role):
    role = role(kovreld, pairs, tmp_path)
    login = login_in_the_tick_of_the_last_change(role)
    role.leaves_alone(login)


@pytest.fixture
def no_birth_time(tmp_path):
    """A folder on ramfs, which keeps no birth time, mounted in the test's own namespace."""
    require_private_namespace()
    folder = tmp_path / "ramfs"
    folder.mkdir()
    subprocess.run(["mount", "-t", "ramfs", "kovrel-ramfs", str(folder)], check=True)
    probe = folder / "probe"
    os.symlink("/dev/null", probe)
    birth = subprocess.run(["stat", "-c", "%W", str(probe)], check=True, capture_output=True, text=True).stdout
    assert birth.strip() == "0", f"a link on ramfs has a birth time: {birth}"
    os.unlink(probe)
    yield folder
    subprocess.run(["umount", "--lazy", str(folder)], check=True)


def linked_with_a_spare(pairs, folder):
    """A pair behind a link, and a second link to it made while it lives."""
    pair = pairs()
    link = str(folder / "ttyPAIR")
    make_link(link, pair.path)
    os.symlink(pair.path, f"{link}.spare")
    pair.close_slave()
    return pair, link


def spare_renamed_over_it(daemon, link, lost, pairs):
    login = next_pair(pairs, lost)
    daemon.process.wait_for_log(f"<4>{re.escape(link)}: Serial port is gone: ")
    os.rename(f"{link}.spare", link)
    return login


def made_anew_for_a_program_that_ended(daemon, link, lost, pairs):
    # All before the daemon's next attempt, a second after the loss.
    restarted = next_pair(pairs, lost)
    restarted.close_slave()
    make_link(link, restarted.path)
    restarted.close()
    return next_pair(pairs, restarted)


@pytest.mark.parametrize("change", [spare_renamed_over_it, made_anew_for_a_program_that_ended],
                         ids=["a second link made while it lived, renamed over the first after the loss",
                              "made anew by the program for a new pair that ended before the next attempt"])
def test_a_terminal_lost_behind_a_link_without_a_birth_time_waits_for_a_stop_and_start(
        kovreld, pairs, no_birth_time, change):
    lost, link = linked_with_a_spare(pairs, no_birth_time)
    daemon, peer = serve(kovreld, link, lost, LISTEN)
    hang_up(daemon, lost)
    login = change(daemon, link, lost, pairs)
    assert os.readlink(link) == login.path

    leaves_the_login_alone(daemon, link, peer, login)
    loss_told_once(daemon, link, NO_BIRTH_LOSS)
    assert attempts_count(daemon) == 0
    peer.close()


@pytest.mark.parametrize("renamed_over", [False, True],
                         ids=["link left standing", "a second link made while it lived, renamed over the first"])
def test_an_on_demand_terminal_behind_a_link_without_a_birth_time_is_opened_only_while_it_lives(
        kovreld, pairs, no_birth_time, renamed_over):
    device, link = linked_with_a_spare(pairs, no_birth_time)
    port = OnDemandPort(kovreld, link)
    for tag in ("the first peer", "the second peer"):
        port.leaves(port.opens_for(tag, device), device)

    device.close()
    login = next_pair(pairs, device)
    if renamed_over:
        os.rename(f"{link}.spare", link)
    peer = port.arrives()
    leaves_the_login_alone(port.daemon, link, peer, login)
    port.tells_once(NO_BIRTH, peer, login).close()


@pytest.mark.parametrize("through_link", [False, True],
                         ids=["named directly, its number free", "through a link left standing by a program that ended"])
def test_an_on_demand_port_started_while_its_terminal_was_gone_leaves_the_login_alone(
        kovreld, pairs, tmp_path, through_link):
    gone = pairs()
    name = gone.path
    if through_link:
        name = str(tmp_path / "ttyPAIR")
        make_link(name, gone.path)
    gone.close()
    port = OnDemandPort(kovreld, name)
    # Somebody logs in after the start and takes the number.
    login = next_pair(pairs, gone)

    peer = port.arrives()
    leaves_the_login_alone(port.daemon, name, peer, login)
    peer = port.tells_once(LINK_NOT_THE_ONE if through_link else NOTHING_AT_START, peer, login)

    if through_link:
        # The program comes back with a new pair and makes its link anew:
        # the waiting peer gets that terminal.
        device = pairs()
        device.close_slave()
        make_link(name, device.path)
        wait_until(lambda: holds_node(port.daemon.pid, device.node),
                   what="the daemon opens the terminal behind the new link")
        reaches_both_ways(peer, device, b"again")
        assert not holds_node(port.daemon.pid, login.node)
    peer.close()


@pytest.mark.parametrize("first_peer_waits", [False, True],
                         ids=["link made before the first peer", "the first peer waits for the link"])
def test_an_on_demand_port_started_before_its_program_made_its_link_follows_it(
        kovreld, pairs, tmp_path, first_peer_waits):
    link = str(tmp_path / "ttyPROGRAM")
    port = OnDemandPort(kovreld, link)
    if first_peer_waits:
        waiting = port.arrives()
        time.sleep(RETRY_PAUSE)  # an attempt finds nothing there
    device = pairs()
    make_link(link, device.path)
    device.close_slave()
    if first_peer_waits:
        wait_until(lambda: holds_node(port.daemon.pid, device.node), what="the daemon opens the new terminal")
        reaches_both_ways(waiting, device, b"the first peer")
        port.leaves(waiting, device)
    else:
        port.leaves(port.opens_for("the first peer", device), device)
    port.leaves(port.opens_for("the second peer", device), device)

    # Later peers are held to that terminal: not the login that takes its number once it ends.
    device.close()
    login = next_pair(pairs, device)
    peer = port.arrives()
    leaves_the_login_alone(port.daemon, link, peer, login)
    port.tells_once(LINK_NOT_THE_ONE, peer, login).close()
