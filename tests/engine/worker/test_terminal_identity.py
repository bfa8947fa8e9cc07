"""The daemon never opens somebody else's terminal. A pseudo-terminal that
hung up gives its number to the next pair opened, a login say, so the path
that named it leads there. When the daemon lets a pseudo-terminal go (it hung
up, or the last peer of an on-demand port left), it notes which terminal that
was and which link named it; later it opens the path only while it leads to
that same terminal (one whose program still runs), or once the link that
names the terminal was made anew after the let-go. A link is judged by the
link itself: its file system, inode and birth, never by its times, which
touching, chowning, linking or renaming it change. An on-demand port notes at
its start the terminal its path leads to then.

These tests run on a devpts instance of their own (see conftest.py), so a
lost terminal's number goes at once to the next pair the test opens."""

import os
import re
import time

import pytest

from kovreld_process import wait_until
from own_terminals import (ONCE_MADE_ANEW, RETRY_PAUSE, comes_back_behind, hang_up, leaves_the_login_alone, loss_lines,
                           make_link, next_pair, reaches_both_ways, serve)
from pluggable_device import holds_node
from tcp_support import connect, first_daemon, server_element

LISTEN = 17591
NOT_THE_ONE = ("Not opening serial port: the pseudo-terminal at its path is not the one let go; "
               "it is opened again only by a stop and start")
LINK_NOT_THE_ONE = ("Not opening serial port: its link still names a pseudo-terminal that is not the one let go; "
                    "opening it again every second once its link is made anew")


def named(pairs, tmp_path, through_link):
    """A pair whose slave only the daemon is to hold, and the name the
    daemon knows it by: its own path, or a link to it."""
    pair = pairs()
    name = pair.path
    if through_link:
        name = str(tmp_path / "ttyPAIR")
        make_link(name, pair.path)
    pair.close_slave()
    return pair, name


def on_demand(kovreld, name):
    daemon = first_daemon(kovreld)
    daemon.add(server_element(name, LISTEN, v6="false", attributes=' ondemand="true"', virtual=False))
    daemon.start(name)
    return daemon


def arrives(daemon, name):
    peer = connect(LISTEN)
    daemon.wait_listed_peers(name, 1)
    return peer


def leaves(daemon, name, peer, pair):
    """The only peer leaves, and the on-demand port closes with it."""
    peer.close()
    daemon.wait_listed_peers(name, 0)
    wait_until(lambda: not holds_node(daemon.pid, pair.node), what="the daemon closes the port after its last peer")


def logged(daemon, name, text):
    """How many times the daemon warned `text` about `name`."""
    return daemon.process.output().splitlines().count(f"<4>{name}: {text}")


@pytest.mark.parametrize("lost_before_first_peer", [False, True],
                         ids=["lost between peers", "lost before the first peer"])
@pytest.mark.parametrize("through_link", [False, True], ids=["named directly", "through a link left standing"])
def test_an_on_demand_port_leaves_alone_the_login_that_took_its_number_while_closed(
        kovreld, pairs, tmp_path, through_link, lost_before_first_peer):
    lost, name = named(pairs, tmp_path, through_link)
    daemon = on_demand(kovreld, name)
    if not lost_before_first_peer:
        peer = arrives(daemon, name)
        wait_until(lambda: holds_node(daemon.pid, lost.node), what="the first peer opens the terminal")
        reaches_both_ways(peer, lost, b"first")
        leaves(daemon, name, peer, lost)
    # The terminal's program ends while the port is closed, so the daemon
    # never sees it hang up; somebody logs in and gets its number.
    lost.close()
    login = next_pair(pairs, lost)

    peer = arrives(daemon, name)
    leaves_the_login_alone(daemon, name, peer, login)
    refusal = LINK_NOT_THE_ONE if through_link else NOT_THE_ONE
    daemon.process.wait_for_log(f"<4>{re.escape(name)}: {re.escape(refusal)}\n")
    # Told once, not at every attempt nor for every peer that comes.
    peer.close()
    daemon.wait_listed_peers(name, 0)
    peer = arrives(daemon, name)
    time.sleep(2 * RETRY_PAUSE)
    assert not holds_node(daemon.pid, login.node), "the daemon opened the login's terminal for a later peer"
    assert logged(daemon, name, refusal) == 1

    if through_link:
        # The program comes back with a new terminal and makes its link anew:
        # the waiting peer gets that terminal.
        device = pairs()
        device.close_slave()
        make_link(name, device.path)
        wait_until(lambda: holds_node(daemon.pid, device.node),
                   what="the daemon opens the terminal behind the new link")
        reaches_both_ways(peer, device, b"again")
        assert not holds_node(daemon.pid, login.node)
    peer.close()


def test_a_link_made_again_while_the_port_was_open_is_not_followed_to_the_login(kovreld, pairs, tmp_path):
    lost, link = named(pairs, tmp_path, through_link=True)
    daemon, peer = serve(kovreld, link, lost, LISTEN)
    # The program makes its link again, to the same terminal, while the port
    # is in use: the link the daemon lets go of at the hang-up is this one.
    make_link(link, lost.path)
    reaches_both_ways(peer, lost, b"after the new link")

    hang_up(daemon, lost)
    login = next_pair(pairs, lost)
    leaves_the_login_alone(daemon, link, peer, login)
    assert loss_lines(daemon, link, ONCE_MADE_ANEW) == 1
    peer.close()


def touched(link, spare):
    os.utime(link, follow_symlinks=False)  # as touch -h


def chowned_to_its_owner(link, spare):
    status = os.lstat(link)
    os.chown(link, status.st_uid, status.st_gid, follow_symlinks=False)  # as chown -h


def hard_linked_and_unlinked(link, spare):
    os.link(link, f"{link}.hard", follow_symlinks=False)
    os.unlink(f"{link}.hard")


def renamed_away_and_back(link, spare):
    os.rename(link, f"{link}.away")
    os.rename(f"{link}.away", link)


def spare_renamed_over_it(link, spare):
    os.rename(spare, link)


LINK_CHANGES = [touched, chowned_to_its_owner, hard_linked_and_unlinked, renamed_away_and_back, spare_renamed_over_it]
LINK_CHANGE_IDS = ["touch -h", "chown -h to the same owner", "hard link made and unlinked", "renamed away and back",
                   "a second link made while the terminal lived, renamed over the first"]


@pytest.mark.parametrize("change", LINK_CHANGES, ids=LINK_CHANGE_IDS)
def test_a_link_changed_but_not_made_anew_is_not_followed_to_the_login(kovreld, pairs, tmp_path, change):
    lost, link = named(pairs, tmp_path, through_link=True)
    # A second link to the terminal, made while it lives: one of the changes
    # renames it over the first.
    spare = f"{link}.spare"
    os.symlink(lost.path, spare)
    daemon, peer = serve(kovreld, link, lost, LISTEN)
    hang_up(daemon, lost)
    login = next_pair(pairs, lost)
    daemon.process.wait_for_log(f"<4>{re.escape(link)}: Serial port is gone: [^;\n]+{re.escape(ONCE_MADE_ANEW)}")

    before = os.lstat(link)
    change(link, spare)
    after = os.lstat(link)
    assert (after.st_ino, after.st_ctime_ns) != (before.st_ino, before.st_ctime_ns), "the link looks as it did"
    assert os.readlink(link) == lost.path == login.path
    leaves_the_login_alone(daemon, link, peer, login)
    assert loss_lines(daemon, link, ONCE_MADE_ANEW) == 1
    peer.close()



def test_a_link_made_anew_for_a_terminal_that_ended_before_any_peer_came_is_not_followed_to_the_login(
        kovreld, pairs, tmp_path):
    lost, name = named(pairs, tmp_path, through_link=True)
    daemon = on_demand(kovreld, name)
    peer = arrives(daemon, name)
    wait_until(lambda: holds_node(daemon.pid, lost.node), what="the first peer opens the terminal")
    reaches_both_ways(peer, lost, b"first")
    leaves(daemon, name, peer, lost)
    hang_up(daemon, lost)
    # The program starts over and makes its link anew, but ends again before
    # any peer comes; then somebody logs in and takes the number.
    restarted = next_pair(pairs, lost)
    restarted.close_slave()
    make_link(name, restarted.path)
    time.sleep(0.05)  # the login's node is made a clock tick or more after the link
    hang_up(daemon, restarted)
    login = next_pair(pairs, restarted)

    peer = arrives(daemon, name)
    leaves_the_login_alone(daemon, name, peer, login)
    assert logged(daemon, name, LINK_NOT_THE_ONE) == 1
    peer.close()

def chain(pairs, tmp_path):
    """A pair reached through two links: outer -> inner -> the slave."""
    lost = pairs()
    outer, inner = str(tmp_path / "ttyOUTER"), str(tmp_path / "ttyINNER")
    make_link(inner, lost.path)
    make_link(outer, inner)
    lost.close_slave()
    return lost, outer, inner


def test_a_chain_whose_outer_link_is_made_anew_is_not_followed_to_the_login(kovreld, pairs, tmp_path):
    lost, outer, inner = chain(pairs, tmp_path)
    daemon, peer = serve(kovreld, outer, lost, LISTEN)
    hang_up(daemon, lost)
    login = next_pair(pairs, lost)
    daemon.process.wait_for_log(f"<4>{re.escape(outer)}: Serial port is gone: [^;\n]+{re.escape(ONCE_MADE_ANEW)}")

    # The link the daemon knows the port by is new, but the one that names
    # the terminal is the one let go, and leads to the login now.
    make_link(outer, inner)
    leaves_the_login_alone(daemon, outer, peer, login)
    assert loss_lines(daemon, outer, ONCE_MADE_ANEW) == 1
    peer.close()


def test_a_chain_whose_inner_link_is_made_anew_leads_to_the_programs_new_terminal(kovreld, pairs, tmp_path):
    lost, outer, inner = chain(pairs, tmp_path)
    daemon, peer = serve(kovreld, outer, lost, LISTEN)
    hang_up(daemon, lost)
    daemon.process.wait_for_log(f"<4>{re.escape(outer)}: Serial port is gone: [^;\n]+{re.escape(ONCE_MADE_ANEW)}")

    # The program makes a new pair and its own link anew; the outer link stays as it was.
    comes_back_behind(daemon, peer, pairs, lost, inner)
    assert daemon.status(outer)[0] == 1
    peer.close()


@pytest.mark.parametrize("through_link", [False, True], ids=["named directly", "through a link"])
def test_an_on_demand_terminal_that_stays_alive_is_opened_for_each_peer(kovreld, pairs, tmp_path, through_link):
    device, name = named(pairs, tmp_path, through_link)
    daemon = on_demand(kovreld, name)
    for tag in (b"first", b"second", b"third"):
        peer = arrives(daemon, name)
        wait_until(lambda: holds_node(daemon.pid, device.node), what=f"the {tag.decode()} peer opens the terminal")
        reaches_both_ways(peer, device, tag)
        leaves(daemon, name, peer, device)
    assert logged(daemon, name, LINK_NOT_THE_ONE if through_link else NOT_THE_ONE) == 0
