"""TCP connections started and stopped many times, with peers attached: the
daemon ends up with the descriptors and threads it had before."""

import os

import pytest

from kovreld_process import wait_until
from tcp_support import (client_element, closed_by_other_end, connect, first_daemon, second_daemon, security,
                         server_element, telnet)

ROUNDS = int(os.environ.get("KOVREL_TCP_ROUNDS", "200"))
LISTEN = 17601


def resources(daemons):
    return [(daemon.descriptors(), daemon.threads()) for daemon in daemons]


def settle_to(daemons, expected):
    """Waits until every daemon is back to its descriptors and threads."""
    seen = []

    def back():
        seen[:] = resources(daemons)
        return seen == expected

    try:
        wait_until(back, what="descriptors and threads back to their start")
    except TimeoutError as error:
        raise AssertionError(f"expected {expected}, have {seen}") from error


def test_raw_server_with_a_peer_started_and_stopped_again_and_again(kovreld, tmp_path):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    daemon.add(server_element(name, LISTEN))

    def round_trip():
        daemon.start(name)
        peer = connect(LISTEN)
        daemon.wait_listed_peers(name, 1)
        daemon.stop(name)
        assert closed_by_other_end(peer)
        peer.close()

    # The first round makes what stays for the daemon's life (the key cache's keys).
    round_trip()
    before = resources([daemon])
    for _ in range(ROUNDS):
        round_trip()
    settle_to([daemon], before)


@pytest.mark.parametrize("settings", [security(), security(True, "pw"), telnet()],
                         ids=["plain", "encrypted-with-password", "telnet"])
def test_client_connection_to_another_daemon_started_and_stopped_again_and_again(kovreld, tmp_path, settings):
    server_daemon, client_daemon = first_daemon(kovreld), second_daemon(kovreld)
    server, client = str(tmp_path / "server-port"), str(tmp_path / "client-port")
    server_daemon.add_started(server_element(server, LISTEN, v6="false", inner=settings), server)
    client_daemon.add(client_element(client, [("127.0.0.1", LISTEN)], inner=settings))

    def round_trip():
        client_daemon.start(client)
        server_daemon.wait_listed_peers(server, 1)
        client_daemon.wait_listed_peers(client, 1)
        client_daemon.stop(client)
        server_daemon.wait_listed_peers(server, 0)

    round_trip()
    daemons = [server_daemon, client_daemon]
    before = resources(daemons)
    for _ in range(ROUNDS):
        round_trip()
    settle_to(daemons, before)
    for daemon in daemons:
        assert "Handshake failed" not in daemon.process.output()
