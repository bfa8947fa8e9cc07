"""Connections whose local port another program holds: a start that can open
no socket fails with the reason and leaves the connection stopped, one family
of two is enough, and a saved connection that fails at the daemon's start is
tried again at the next one."""

import os
import socket
import subprocess

import pytest

from control_client import start_daemon
from kovreld_process import wait_for_path
from pty_helpers import open_raw, read_exactly
from session_store import save_session, saved_started
from tcp_support import Daemon, connect, first_daemon, server_element

PORT = 17501


def holder(udp, family):
    """A socket on PORT: family "4", "6" or "dual" (IPv6 and IPv4 both)."""
    kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
    if family == "4":
        sock = socket.socket(socket.AF_INET, kind)
        sock.bind(("0.0.0.0", PORT))
    else:
        sock = socket.socket(socket.AF_INET6, kind)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0 if family == "dual" else 1)
        sock.bind(("::", PORT))
    if not udp:
        sock.listen(1)
    return sock


def element(udp, path, v6):
    if not udp:
        return server_element(path, PORT, v6)
    family = "" if v6 is None else f' v6="{v6}"'
    return f'<connection port="{path}" virtual="true"><udp><local port="{PORT}"{family}/></udp></connection>'


def started(daemon, name):
    return daemon.listed(name).get("started")


def reaches(udp, path, host):
    """True when a peer on `host` gets through to the application of the virtual port."""
    wait_for_path(path)
    app = open_raw(path)
    try:
        if udp:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            with socket.socket(family, socket.SOCK_DGRAM) as peer:
                peer.sendto(b"u", (host, PORT))
        else:
            with connect(PORT, host) as peer:
                peer.sendall(b"u")
        return read_exactly(app, 1) == b"u"
    finally:
        os.close(app)


# (protocol, v6 flag, what holds the port, the family a peer then reaches it by)
NO_SOCKET = [
    ("tcp", None, "dual", "127.0.0.1"),
    ("tcp", "false", "4", "127.0.0.1"),
    ("tcp", "true", "6", "::1"),
    ("udp", None, "dual", "::1"),
    ("udp", "false", "4", "127.0.0.1"),
]


@pytest.mark.parametrize("protocol, v6, held, host", NO_SOCKET,
                         ids=[f"{p}-v6_{v or 'absent'}-held_{h}" for p, v, h, _ in NO_SOCKET])
def test_a_start_that_can_open_no_socket_fails_until_the_port_is_free(kovreld, tmp_path, protocol, v6, held,
                                                                       host):
    udp = protocol == "udp"
    daemon = first_daemon(kovreld)
    path = str(tmp_path / "port")
    daemon.add(element(udp, path, v6))
    with holder(udp, held):
        answer = daemon.request(f'<start><connection port="{path}"/></start>')
        assert "<failure>" in answer and f"port {PORT}: Address already in use</failure>" in answer, answer
        assert started(daemon, path) == "false"
        assert not os.path.lexists(path)  # the worker never ran
    daemon.start(path)
    assert started(daemon, path) == "true"
    assert reaches(udp, path, host)


@pytest.mark.parametrize("protocol", ["tcp", "udp"])
def test_one_family_of_two_is_enough(kovreld, tmp_path, protocol):
    udp = protocol == "udp"
    daemon = first_daemon(kovreld)
    path = str(tmp_path / "port")
    daemon.add(element(udp, path, None))
    with holder(udp, "4"):
        daemon.start(path)
        assert reaches(udp, path, "::1")


def save_started_server(path):
    save_session(f'<connection port="{path}" virtual="true" started="true">'
                 f'<server><local port="{PORT}" v6="false"/></server></connection>')


def test_a_saved_connection_that_cannot_listen_is_logged_and_tried_at_the_next_start(kovreld, tmp_path):
    path = str(tmp_path / "port")
    save_started_server(path)

    with holder(False, "4"):
        process = start_daemon(kovreld)
        process.wait_for_log(rf"<3>manager: Failed to start connection {path}: Failed to listen on port {PORT}: "
                             r"Address already in use \(kept as started for the next start\)\n")
        assert started(Daemon(process), path) == "false"
        assert process.stop() == 0
    assert saved_started() == "true"

    daemon = first_daemon(kovreld)
    assert started(daemon, path) == "true"
    assert reaches(False, path, "127.0.0.1")
    assert daemon.process.stop() == 0
    assert saved_started() == "true"


def test_stopping_a_connection_that_failed_at_load_saves_it_stopped(kovreld, tmp_path):
    path = str(tmp_path / "port")
    save_started_server(path)

    with holder(False, "4"):
        daemon = first_daemon(kovreld)
        assert "<success" in daemon.request(f'<stop><connection port="{path}"/></stop>')
        assert daemon.process.stop() == 0
    assert saved_started() == "false"


@pytest.mark.parametrize("names", ["both", "all"])
def test_a_start_of_several_fails_when_one_cannot_listen_and_the_rest_still_start(kovreld, bin_dir, tmp_path,
                                                                                   names):
    daemon = first_daemon(kovreld)
    taken, free = str(tmp_path / "taken"), str(tmp_path / "free")
    daemon.add(element(False, taken, "false"))
    daemon.add(f'<connection port="{free}" virtual="true"><udp/></connection>')
    words = [taken, free] if names == "both" else ["-A"]
    with holder(False, "4"):
        done = subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", "start", *words], capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 1, (done.stdout, done.stderr)
        assert f"{taken}: Failed to listen on port {PORT}: Address already in use" in done.stderr
        assert started(daemon, taken) == "false"
        assert started(daemon, free) == "true"
