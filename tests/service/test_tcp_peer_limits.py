"""Network peers against the daemon's own limits: peers beyond the descriptors
the daemon keeps for itself wait in the listen backlog while the control
socket and the session save go on working, and a burst of encrypted peers
larger than the handshake cap all complete."""

import os
import resource
import socket
import sys
from concurrent.futures import ThreadPoolExecutor

from control_client import start_daemon
from tcp_support import Daemon, first_daemon, security, server_element

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "engine", "handshake"))
import handshake_peer  # noqa: E402

SESSION = "/var/lib/Vantorhaus/kovrel/session.xml"
LISTEN = 17801
LIMIT = 256


def test_peers_beyond_the_descriptor_reserve_leave_the_control_plane_working(kovreld, tmp_path):
    limit = (LIMIT, LIMIT)
    daemon = Daemon(start_daemon(kovreld, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit)))
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LISTEN, v6="false"), name)
    peers = [socket.create_connection(("127.0.0.1", LISTEN), timeout=30) for _ in range(LIMIT + 64)]
    try:
        daemon.process.wait_for_log(r"Not accepting while \d+ descriptors are free")
        # Control requests and the session save still find descriptors.
        listed, _ = daemon.status(name)
        assert 0 < listed < len(peers)
        daemon.ok(f'<update><connection port="{name}"><serial baudrate="300"/></connection></update>')
        assert daemon.process.stop() == 0
        output = daemon.process.output()
        assert "Too many open files" not in output
        assert output.count("Not accepting while") == 1, "one line for the whole burst"
        with open(SESSION) as session:
            assert 'baudrate="300"' in session.read()
    finally:
        for peer in peers:
            peer.close()
        os.close(app)


def complete_handshake(port):
    """One encrypted peer through its key exchange: its role or its failure, and the peer."""
    peer = handshake_peer.Peer({"port": port, "encrypt": True, "password": "", "tosses": {"1": ["we_win"]}})
    try:
        peer.exchange_keys()
        return peer.report.get("phase1_role", "none"), peer
    except (handshake_peer.Closed, OSError) as error:
        return f"failed: {error!r}", peer


def test_a_burst_of_encrypted_peers_beyond_the_handshake_cap_all_complete(kovreld, tmp_path):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LISTEN, v6="false", inner=security(True)), name)
    burst = 200
    with ThreadPoolExecutor(max_workers=burst) as pool:
        outcomes = list(pool.map(lambda _: complete_handshake(LISTEN), range(burst)))
    try:
        assert [role for role, _ in outcomes] == ["maker"] * burst
        daemon.wait_listed_peers(name, burst)
        assert "Client limit reached" not in daemon.process.output()
    finally:
        for _, peer in outcomes:
            peer.sock.close()
        os.close(app)
