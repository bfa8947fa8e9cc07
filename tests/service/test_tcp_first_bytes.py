"""The first bytes after a TCP connection starts: a peer that connects and
sends at once reaches an application that opens the virtual port the moment
its link appears, and the application's answer reaches the peer."""

import pytest

from pty_helpers import EagerApplication, read_exactly, write_all
from tcp_support import (accept, client_element, connect, first_daemon, listener, receive_exactly, send_all,
                         server_element, telnet)

ROUNDS = 12
LOCAL = 17801
FAR = 17802
MESSAGE = b"first-14-bytes"
ANSWER = b"answer"


def raw_server(name):
    return server_element(name, LOCAL, v6="false"), lambda: connect(LOCAL)


def telnet_server(name):
    return server_element(name, LOCAL, v6="false", inner=telnet()), lambda: connect(LOCAL)


def raw_client(name):
    far = listener(FAR)
    return client_element(name, [("127.0.0.1", FAR)]), lambda: accept(far)


@pytest.mark.parametrize("kind", [raw_server, telnet_server, raw_client], ids=lambda kind: kind.__name__)
def test_a_peer_that_sends_at_once_reaches_the_device(kovreld, tmp_path, kind):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    element, meet_peer = kind(name)
    daemon.add(element)
    for _ in range(ROUNDS):
        application = EagerApplication(name)
        daemon.start(name)
        peer = meet_peer()
        send_all(peer, MESSAGE)
        assert read_exactly(application.wait_opened(), len(MESSAGE)) == MESSAGE
        if kind is not telnet_server:  # a Telnet peer's stream holds the daemon's commands too
            daemon.wait_listed_peers(name, 1)
            write_all(application.fd, ANSWER)
            assert receive_exactly(peer, len(ANSWER)) == ANSWER
        peer.close()
        daemon.stop(name)
        application.close()
