"""Two daemons on one loopback: a client connection of one reaches a server
connection of the other, raw with every security setting and under Telnet."""

import os
import select
import time

import pytest

from tcp_support import (Relay, both_ways, client_element, first_daemon, pattern, second_daemon, security,
                         server_element, telnet)

LISTEN = 17401
RELAY = 17402
SIZE = 256 * 1024


@pytest.fixture
def daemons(kovreld):
    """The server's daemon and the client's daemon."""
    return first_daemon(kovreld), second_daemon(kovreld)


def linked(daemons, tmp_path, server_inner="", client_inner="", via=LISTEN):
    """A started server connection in the first daemon and a client connection
    in the second that connects to it (directly or through a relay on `via`);
    returns the names and the applications of both virtual ports."""
    server_daemon, client_daemon = daemons
    server, client = str(tmp_path / "server-port"), str(tmp_path / "client-port")
    server_app = server_daemon.add_started(server_element(server, LISTEN, v6="false", inner=server_inner), server)
    client_app = client_daemon.add_started(client_element(client, [("127.0.0.1", via)], inner=client_inner), client)
    return server, client, server_app, client_app


@pytest.mark.parametrize("encrypt, password", [
    (False, ""),
    (True, ""),
    (False, "secret"),
    (True, "s\u00e9same \u2603"),
], ids=["plain", "encrypted", "password", "encrypted-with-password"])
def test_daemons_carry_every_byte_with_each_security_setting(daemons, tmp_path, encrypt, password):
    relay = Relay(RELAY, LISTEN)
    try:
        settings = security(encrypt, password)
        server, client, server_app, client_app = linked(daemons, tmp_path, settings, settings, via=RELAY)
        for daemon, name in zip(daemons, (server, client)):
            daemon.wait_listed_peers(name, 1)
        to_server, to_client = pattern(SIZE, 1), pattern(SIZE, 2)
        at_server, at_client = both_ways(client_app, server_app, to_server, to_client)
        assert at_server == to_server
        assert at_client == to_client

        # What travels between them is the data itself only without encryption.
        for sent, wire in ((to_server, relay.wire["to_target"]), (to_client, relay.wire["from_target"])):
            assert (sent[1000:1100] in wire) == (not encrypt)
            assert len(wire) >= len(sent)
        for daemon in daemons:
            assert "Handshake failed" not in daemon.process.output()
        for fd in (server_app, client_app):
            os.close(fd)
    finally:
        relay.close()


@pytest.mark.parametrize("encrypt", [False, True], ids=["plain", "encrypted"])
def test_different_passwords_are_refused_at_both_ends(daemons, tmp_path, encrypt):
    server_daemon, client_daemon = daemons
    server, client, server_app, client_app = linked(daemons, tmp_path, security(encrypt, "one"),
                                                    security(encrypt, "two"))
    for daemon in daemons:
        daemon.process.wait_for_log(r"<4>127\.0\.0\.1:\d+: Handshake password \(.*:125\) ")
    os.write(client_app, b"from the client")
    os.write(server_app, b"from the server")
    # Past many reconnect intervals of the client: a refused password is not retried.
    time.sleep(2.0)
    assert not select.select([server_app, client_app], [], [], 0)[0]
    for daemon, name in zip(daemons, (server, client)):
        assert daemon.status(name)[0] == 0
        assert "Handshake failed" not in daemon.process.output()
    assert client_daemon.process.output().count("Starting handshake") == 1
    for fd in (server_app, client_app):
        os.close(fd)


def test_telnet_daemons_carry_every_byte_value_both_ways(daemons, tmp_path):
    server, client, server_app, client_app = linked(daemons, tmp_path, telnet(), telnet())
    for daemon, name in zip(daemons, (server, client)):
        daemon.wait_listed_peers(name, 1)
    # Every value, 255 (the Telnet escape) included, in long runs of it too.
    to_server = bytes(range(256)) * 256 + b"\xff" * 4096 + pattern(64 * 1024, 3)
    to_client = b"\xff\xff\xfa\x2c\x01\xff\xf0" * 2048 + pattern(64 * 1024, 4)
    at_server, at_client = both_ways(client_app, server_app, to_server, to_client)
    assert at_server == to_server
    assert at_client == to_client
    for fd in (server_app, client_app):
        os.close(fd)
