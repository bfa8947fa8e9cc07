"""What a device sends right after a UDP connection starts reaches its remote:
an application that opens the virtual port the moment its link appears and
writes at once loses nothing, however its remote is given."""

import socket
import subprocess

import pytest

from control_client import add, reply, request, start_daemon
from pty_helpers import EagerApplication

ROUNDS = 12
MESSAGE = b"first-14-bytes"
HOST_NAME = "udp-remote.kovrel.test"


def receive_message(sock):
    got = b""
    while len(got) < len(MESSAGE):
        try:
            got += sock.recv(65536)
        except socket.timeout:
            break
    return got


@pytest.fixture
def host_name(tmp_path):
    """HOST_NAME in this namespace's /etc/hosts, as 127.0.0.1."""
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n127.0.0.1 {HOST_NAME}\n")
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
    yield HOST_NAME
    subprocess.run(["umount", "/etc/hosts"], check=True)


@pytest.mark.parametrize("family, address, remote", [
    (socket.AF_INET, "127.0.0.1", "127.0.0.1"),
    (socket.AF_INET6, "::1", "::1"),
    (socket.AF_INET, "127.0.0.1", "host name"),
], ids=["ipv4", "ipv6", "host-name"])
def test_bytes_written_at_once_after_start_reach_the_remote(kovreld, tmp_path, host_name,
                                                            family, address, remote):
    start_daemon(kovreld)
    peer = socket.socket(family, socket.SOCK_DGRAM)
    peer.bind((address, 0))
    peer.settimeout(5)
    host = host_name if remote == "host name" else remote
    path = tmp_path / "port"
    element = (f'<connection port="{path}" virtual="true"><udp><local port="0"/>'
               f'<remote host="{host}" port="{peer.getsockname()[1]}"/></udp></connection>')
    assert add(element) == reply("<success />")

    arrived = 0
    for _ in range(ROUNDS):
        application = EagerApplication(str(path), MESSAGE)
        assert request(f'<start><connection port="{path}"/></start>') == reply("<success />")
        if receive_message(peer) == MESSAGE:
            arrived += 1
        assert request(f'<stop><connection port="{path}"/></stop>') == reply("<success />")
        application.close()
        # Whatever came late belongs to this round.
        peer.settimeout(0.2)
        while receive_message(peer):
            pass
        peer.settimeout(5)
    assert arrived == ROUNDS, f"the first bytes arrived in {arrived} of {ROUNDS} starts"

