"""Raw TCP connections of the real daemon, as server and as client, with peers
that know nothing of it: Python sockets and socat on loopback."""

import os
import select
import socket
import subprocess
import threading
import time

import pytest

from kovreld_process import DEADLINE, wait_for_path
from pty_helpers import open_raw, read_exactly, write_all
from tcp_support import (accept, both_ways, client_element, closed_by_other_end, connect, first_daemon, listener,
                         pattern, receive_exactly, recv_exactly, security, send_all, server_element)

LOCAL = 17301
FAR = 17302
SIZE = 256 * 1024


def cli(bin_dir, *args):
    done = subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", *args], capture_output=True, text=True,
                          timeout=DEADLINE)
    return done.returncode, done.stdout, done.stderr


def assert_both_ways(app, sock, size=SIZE, seed=0):
    to_network, to_port = pattern(size, seed), pattern(size, seed + 1)
    from_port, from_network = both_ways(app, sock, to_network, to_port)
    assert from_port == to_network
    assert from_network == to_port


def test_raw_server_carries_every_byte_both_ways_to_a_socket_peer(kovreld, tmp_path):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LOCAL, v6="false"), name)
    peer = connect(LOCAL)
    daemon.wait_listed_peers(name, 1)
    assert_both_ways(app, peer)

    # The peer leaves and another one takes its place.
    peer.close()
    daemon.wait_listed_peers(name, 0)
    again = connect(LOCAL)
    daemon.wait_listed_peers(name, 1)
    assert_both_ways(app, again, seed=5)
    os.close(app)


def test_raw_server_with_socat_on_a_terminal_as_its_peer(kovreld, tmp_path):
    daemon = first_daemon(kovreld)
    name, far_end = str(tmp_path / "port"), str(tmp_path / "socat-port")
    app = daemon.add_started(server_element(name, LOCAL), name)
    connect(LOCAL).close()  # listening
    socat = subprocess.Popen(["socat", f"PTY,link={far_end},raw,echo=0", f"TCP:127.0.0.1:{LOCAL}"])
    try:
        wait_for_path(far_end)
        far_app = open_raw(far_end)
        daemon.wait_listed_peers(name, 1)
        there, back = pattern(SIZE, 3), pattern(SIZE, 4)
        at_far, at_app = both_ways(app, far_app, there, back)
        assert at_far == there and at_app == back
        os.close(far_app)
    finally:
        socat.terminate()
        socat.wait(DEADLINE)
    os.close(app)


def test_raw_client_reaches_a_listener_and_reconnects_when_it_returns(kovreld, tmp_path):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    server = listener(FAR)
    app = daemon.add_started(client_element(name, [("127.0.0.1", FAR)]), name)
    peer = accept(server)
    daemon.wait_listed_peers(name, 1)
    assert_both_ways(app, peer)

    # The listener goes away: the remote is offline while connects are refused.
    peer.close()
    server.close()
    daemon.process.wait_for_log(r"<3>.*: 127\.0\.0\.1:17302 \| Failed to connect to remote host: \(")
    daemon.wait_status(name, lambda listed, peers: listed == 0 and peers[0].get("status") == "offline",
                       "remote offline")

    server = listener(FAR)
    again = accept(server)
    daemon.wait_listed_peers(name, 1)
    assert_both_ways(app, again, seed=9)
    os.close(app)


@pytest.mark.parametrize("v6, reaches", [
    (None, {"127.0.0.1", "::1"}),
    ("true", {"::1"}),
    ("false", {"127.0.0.1"}),
], ids=["both-families", "v6-only", "v4-only"])
def test_local_family_decides_which_addresses_a_server_accepts_on(kovreld, tmp_path, v6, reaches):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LOCAL, v6=v6), name)
    peers = [connect(LOCAL, host) for host in sorted(reaches)]
    for refused in {"127.0.0.1", "::1"} - reaches:
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection((refused, LOCAL), timeout=DEADLINE)
    daemon.wait_listed_peers(name, len(peers))
    for index, peer in enumerate(peers):
        peer.sendall(bytes([index + 1]))
    assert sorted(read_exactly(app, len(peers))) == list(range(1, len(peers) + 1))
    write_all(app, b"to all")
    for peer in peers:
        assert recv_exactly(peer, 6) == b"to all"
    os.close(app)


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"], ids=["v4", "v6"])
def test_raw_client_connects_over_either_family(kovreld, tmp_path, host):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    server = listener(FAR, host)
    app = daemon.add_started(client_element(name, [(host, FAR)]), name)
    peer = accept(server)
    daemon.wait_listed_peers(name, 1)
    assert_both_ways(app, peer, size=16 * 1024)
    endpoint = f"[{host}]:{FAR}" if ":" in host else f"{host}:{FAR}"
    assert daemon.status(name)[1][0]["endpoint"] == endpoint
    os.close(app)


def test_client_limit_refuses_at_arrival_and_a_lower_limit_closes_the_newest(kovreld, tmp_path, bin_dir):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LOCAL, v6="false", attributes=' maxclients="3"'), name)
    peers = []
    for _ in range(3):
        peers.append(connect(LOCAL))
        daemon.wait_listed_peers(name, len(peers))

    over = connect(LOCAL)
    daemon.process.wait_for_log(r"<6>.*: Client limit reached\. Cannot accept peer 127\.0\.0\.1:\d+\n")
    assert closed_by_other_end(over)

    # The limit lowered while the connection runs: the earliest peer stays.
    assert cli(bin_dir, "set", name, "server", "-m", "1") == (0, "", "")
    daemon.wait_listed_peers(name, 1)
    assert daemon.show(name).find("server").get("maxclients") == "1"
    for late in peers[1:]:
        assert closed_by_other_end(late)
    assert_both_ways(app, peers[0], size=16 * 1024)

    # A higher limit lets new peers in again.
    assert cli(bin_dir, "set", name, "server", "-m", "5") == (0, "", "")
    later = connect(LOCAL)
    daemon.wait_listed_peers(name, 2)
    later.sendall(b"x")
    assert read_exactly(app, 1) == b"x"
    os.close(app)


def test_status_reports_listed_latest_handshaking_and_offline_peers(kovreld, tmp_path, bin_dir):
    daemon = first_daemon(kovreld)
    plain, guarded, client = (str(tmp_path / n) for n in ("plain", "guarded", "client"))

    # A server with two listed peers; the second is the latest sender.
    plain_app = daemon.add_started(server_element(plain, LOCAL, v6="false"), plain)
    first = connect(LOCAL)
    daemon.wait_listed_peers(plain, 1)
    second = connect(LOCAL)
    daemon.wait_listed_peers(plain, 2)
    second.sendall(b"hi")
    assert read_exactly(plain_app, 2) == b"hi"
    listed, peers = daemon.wait_status(plain, lambda _, p: p[1].get("status") == "latest", "latest sender")
    ports = [str(sock.getsockname()[1]) for sock in (first, second)]
    assert [p["endpoint"] for p in peers] == [f"127.0.0.1:{port}" for port in ports]
    assert [p["port"] for p in peers] == [str(LOCAL)] * 2
    assert "status" not in peers[0] and peers[1]["read"] == "2"

    # A server that wants a password from a peer that never answers.
    guarded_port = LOCAL + 10
    daemon.add_started(server_element(guarded, guarded_port, v6="false", inner=security(password="pw")), guarded)
    silent = connect(guarded_port)
    listed, peers = daemon.wait_status(guarded, lambda _, p: len(p) == 1, "peer in its handshake")
    assert listed == 0 and peers[0]["status"] == "handshake"
    assert peers[0]["endpoint"] == f"127.0.0.1:{silent.getsockname()[1]}"

    # A client with one remote that accepts and one that refuses.
    server = listener(FAR)
    refusing = FAR + 1
    client_app = daemon.add_started(client_element(client, [("127.0.0.1", FAR), ("127.0.0.1", refusing)]), client)
    peer = accept(server)
    daemon.wait_listed_peers(client, 1)
    write_all(client_app, b"abc")
    assert recv_exactly(peer, 3) == b"abc"
    listed, peers = daemon.wait_status(client, lambda _, p: p[0]["written"] == "3", "bytes sent counted")
    assert peers[0]["endpoint"] == f"127.0.0.1:{FAR}" and peers[0]["port"] == str(peer.getpeername()[1])
    assert peers[1] == {"endpoint": f"127.0.0.1:{refusing}", "port": "0", "read": "0", "written": "0",
                        "status": "offline"}

    # kovrelcli's table shows the same.
    code, table, _ = cli(bin_dir, "list", "--stat")
    assert code == 0
    rows = [line.split() for line in table.splitlines()]
    assert [f"127.0.0.1:{refusing}", "0", "0", "offline"] in rows
    assert [f"127.0.0.1:{silent.getsockname()[1]}", "0", "0", "handshake"] in rows
    assert [f"127.0.0.1:{ports[1]}", "2", "0", "latest"] in rows
    assert any(line.startswith("virtual") and plain in line and "2 connection(s)" in line
               for line in table.splitlines())

    # Stopping a connection whose peer is stuck in its handshake ends that handshake.
    daemon.stop(guarded)
    assert closed_by_other_end(silent, after_data=True)  # after the daemon's first toss
    for fd in (plain_app, client_app):
        os.close(fd)


def test_readers_that_stop_for_seconds_lose_nothing(kovreld, tmp_path):
    # A write limit far above the pause, so that only the flow control is tested.
    config = tmp_path / "config.ini"
    config.write_text("read-timeout = 60000\n")
    daemon = first_daemon(kovreld, "--config", str(config))
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LOCAL, v6="false"), name)
    peer = connect(LOCAL)
    daemon.wait_listed_peers(name, 1)
    size = 3 * 1024 * 1024
    for source, sink, seed in ((app, peer, 1), (peer, app, 2)):
        payload = pattern(size, seed)
        writer = threading.Thread(target=send_all, args=(source, payload), daemon=True)
        writer.start()
        time.sleep(3.0)  # the reader is away; the writer is held back, not dropped
        received = receive_exactly(sink, size, timeout=DEADLINE * 4)
        writer.join(DEADLINE)
        assert received == payload
    os.close(app)


def two_listed_peers(daemon, tmp_path, access):
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LOCAL, v6="false", inner=access), name)
    peers = []
    for _ in range(2):
        peers.append(connect(LOCAL))
        daemon.wait_listed_peers(name, len(peers))  # in this order
    return name, app, peers


def nothing_more(*ends):
    """True when none of the ends has anything to read within a second."""
    return not select.select(list(ends), [], [], 1.0)[0]


@pytest.mark.parametrize("rule, accepted", [
    ("none", set()),
    ("first", {0}),
    ("last", {1}),
    ("latest", {0}),  # the first accepted sender becomes the latest
    ("all", {0, 1}),
])
def test_incoming_rule_decides_whose_data_reaches_the_port(kovreld, tmp_path, rule, accepted):
    daemon = first_daemon(kovreld)
    _, app, peers = two_listed_peers(daemon, tmp_path, f'<access incoming="{rule}"/>')
    for sender, data in ((0, b"a"), (1, b"b"), (0, b"c")):
        peers[sender].sendall(data)
        if sender in accepted:
            assert read_exactly(app, 1) == data
    assert nothing_more(app)
    os.close(app)


@pytest.mark.parametrize("rule, receivers", [
    ("none", set()),
    ("first", {0}),
    ("last", {1}),
    ("latest", {1}),  # the second peer sent last
    ("all", {0, 1}),
])
def test_outgoing_rule_decides_which_peers_get_serial_data(kovreld, tmp_path, rule, receivers):
    daemon = first_daemon(kovreld)
    _, app, peers = two_listed_peers(daemon, tmp_path, f'<access outgoing="{rule}"/>')
    peers[1].sendall(b"z")
    assert read_exactly(app, 1) == b"z"
    write_all(app, b"serial")
    for index in sorted(receivers):
        assert recv_exactly(peers[index], 6) == b"serial"
    assert nothing_more(*peers)
    os.close(app)
