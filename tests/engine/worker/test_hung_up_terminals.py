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
import time

import pytest

from kovreld_process import wait_until
from own_terminals import (NOT_AGAIN, ONCE_MADE_ANEW, RETRY_PAUSE, attempts_count, comes_back_behind, hang_up,
                           leaves_the_login_alone, loss_lines, make_link, next_pair, reaches_both_ways, serve)
from pluggable_device import holds_node
from tcp_support import connect, first_daemon, server_element

LISTEN = 17581


@pytest.mark.parametrize("through_link", [False, True], ids=["named directly", "through a link left standing"])
def test_the_next_terminal_with_the_lost_ones_number_is_left_alone(kovreld, pairs, tmp_path, through_link):
    lost = pairs()
    name = lost.path
    if through_link:
        name = str(tmp_path / "ttyPAIR")
        make_link(name, lost.path)
    lost.close_slave()  # only the daemon holds it, as after socat hands it over
    daemon, peer = serve(kovreld, name, lost, LISTEN)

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
    # What the user types never goes to the network, and what the network
    # sends is read and dropped, never shown to the user.
    leaves_the_login_alone(daemon, name, peer, login, settle=False)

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
    daemon, peer = serve(kovreld, link, lost, LISTEN)

    if not left_standing:
        os.unlink(link)
    hang_up(daemon, lost)
    comes_back_behind(daemon, peer, pairs, lost, link)
    assert daemon.status(link)[0] == 1
    peer.close()


def test_a_start_opens_the_terminal_named_again(kovreld, pairs):
    lost = pairs()
    lost.close_slave()
    daemon, peer = serve(kovreld, lost.path, lost, LISTEN)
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
    leaves_the_login_alone(daemon, name, peer, login)
    peer.close()
