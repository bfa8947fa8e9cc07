"""A server connection of the real daemon against a handshake peer written from
the wire format alone: the keys they agree on and the password proof work
across the two implementations, and data flows RC4-encrypted."""

import os
import select
import sys

import pytest

from kovreld_process import wait_until
from pty_helpers import read_exactly, write_all
from tcp_support import (accept, client_element, closed_by_other_end, first_daemon, listener, pattern, security,
                         server_element)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "engine", "handshake"))
import handshake_peer  # noqa: E402

LISTEN = 17701
FAR = 17702


def handshake_peer_for(settings):
    def attempt():
        try:
            return handshake_peer.Peer(dict(settings, port=LISTEN))
        except ConnectionRefusedError:
            return None

    return wait_until(attempt, interval=0.05, what="listening server")


@pytest.mark.parametrize("encrypt, password", [
    (True, ""),
    (False, "pw"),
    (True, "p\u00e4ss w\u00f6rd"),
], ids=["encrypted", "password", "encrypted-with-password"])
def test_daemon_and_an_independent_peer_agree_and_exchange_data(kovreld, tmp_path, encrypt, password):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LISTEN, v6="false", inner=security(encrypt, password)), name)
    peer = handshake_peer_for({"encrypt": encrypt, "password": password})
    if encrypt:
        peer.exchange_keys()
    if password:
        assert peer.check_password()
    daemon.wait_listed_peers(name, 1)

    to_port, to_peer = pattern(64 * 1024, 1), pattern(64 * 1024, 2)
    sending = handshake_peer.rc4(peer.send_key) if encrypt else None
    receiving = handshake_peer.rc4(peer.recv_key) if encrypt else None
    for offset in range(0, len(to_port), 4096):
        chunk = to_port[offset:offset + 4096]
        peer.send(handshake_peer.crypt(sending, chunk) if encrypt else chunk)
    assert read_exactly(app, len(to_port)) == to_port
    write_all(app, to_peer)
    wire = peer.read(len(to_peer))
    assert (wire == to_peer) == (not encrypt)
    assert (handshake_peer.crypt(receiving, wire) if encrypt else wire) == to_peer
    assert "Handshake failed" not in daemon.process.output()
    peer.sock.close()
    os.close(app)


@pytest.mark.parametrize("encrypt", [False, True], ids=["plain", "encrypted"])
def test_a_peer_with_another_password_is_refused(kovreld, tmp_path, encrypt):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LISTEN, v6="false", inner=security(encrypt, "right")), name)
    peer = handshake_peer_for({"encrypt": encrypt, "password": "wrong"})
    if encrypt:
        peer.exchange_keys()
    assert not peer.check_password()
    daemon.process.wait_for_log(rf"<4>127\.0\.0\.1:{peer.sock.getsockname()[1]}: Handshake password \(.*:125\) ")
    assert closed_by_other_end(peer.sock)
    assert not select.select([app], [], [], 1.0)[0]
    assert daemon.status(name) == (0, [])
    assert "Handshake failed" not in daemon.process.output()
    os.close(app)


@pytest.mark.parametrize("rule", ["first", "last"])
def test_a_client_sends_nothing_to_its_remote_during_the_handshake(kovreld, tmp_path, rule):
    """Serial data that the outgoing rule sends to a peer still in its handshake is
    dropped for that peer: its handshake bytes stay whole, and data flows after it."""
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    inner = security(password="pw") + f'<access outgoing="{rule}"/>'
    with listener(FAR) as remote:
        app = daemon.add_started(client_element(name, [("127.0.0.1", FAR)], inner=inner), name)
        peer = handshake_peer.Peer({"encrypt": False, "password": "pw"}, sock=accept(remote))
    daemon.wait_status(name, lambda _, peers: [p.get("status") for p in peers] == ["handshake"],
                       "the remote's peer in its handshake")

    during = b"sent while the peer is in its handshake"
    write_all(app, during)
    wait_until(lambda: daemon.listed(name).find("stat").get("read") == str(len(during)),
               what="the serial data read")
    assert peer.check_password()
    daemon.wait_listed_peers(name, 1)

    write_all(app, b"after")
    assert peer.read(5) == b"after"
    peer.send(b"back")
    assert read_exactly(app, 4) == b"back"
    assert "Handshake failed" not in daemon.process.output()
    peer.sock.close()
    os.close(app)
