"""UDP connections of the real daemon, driven over its control socket, with
pseudo-terminal applications and UDP peers on loopback."""

import os
import socket
import time

import pytest

from control_client import add, reply, request, start_daemon, states
from kovreld_process import wait_for_path
from pty_helpers import open_raw, open_raw_pty, read_exactly, write_all

LOCAL = 17001
MAPPED = "::ffff:127.0.0.1"  # the IPv6 address that maps 127.0.0.1


def peer(family=socket.AF_INET):
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1" if family == socket.AF_INET else "::1", 0))
    sock.settimeout(30)
    return sock


def start_udp(tmp_path, inner):
    """Adds and starts a UDP connection on a virtual port; returns the application's descriptor."""
    path = tmp_path / "port"
    element = f'<connection port="{path}" virtual="true"><udp>{inner}</udp></connection>'
    assert add(element) == reply("<success />")
    assert request(f'<start><connection port="{path}"/></start>') == reply("<success />")
    wait_for_path(str(path))
    return open_raw(str(path))


@pytest.mark.parametrize("v6, reaches", [
    ("", {"4", "6"}),
    (' v6="true"', {"6"}),
    (' v6="false"', {"4"}),
])
def test_local_family_decides_which_sockets_receive(kovreld, tmp_path, v6, reaches):
    daemon = start_daemon(kovreld)
    app = start_udp(tmp_path, f'<local port="{LOCAL}"{v6}/>')
    daemon.wait_for_log(r"<5>.*: Started\n")
    v4, v6_peer = peer(), peer(socket.AF_INET6)
    v4.sendto(b"4", ("127.0.0.1", LOCAL))
    v6_peer.sendto(b"6", ("::1", LOCAL))
    # The last datagram goes through a socket that exists in every case.
    last, target = (v6_peer, ("::1", LOCAL)) if "6" in reaches else (v4, ("127.0.0.1", LOCAL))
    last.sendto(b"!", target)
    got = read_exactly(app, len(reaches) + 1)
    assert set(got[:-1].decode()) == reaches and got.endswith(b"!")
    os.close(app)


def test_failed_lookup_skips_only_that_remote(kovreld, tmp_path):
    daemon = start_daemon(kovreld)
    first, third = peer(), peer()
    app = start_udp(tmp_path, f'<local port="{LOCAL}"/>'
                    f'<remote host="127.0.0.1" port="{first.getsockname()[1]}"/>'
                    '<remote host="no-such-host.invalid" port="5000"/>'
                    f'<remote host="127.0.0.1" port="{third.getsockname()[1]}"/>'
                    '<access incoming="all" outgoing="all"/>')
    daemon.wait_for_log(r"<3>.*: Failed to resolve remove address no-such-host\.invalid:5000: \(")
    daemon.wait_for_log(r"<5>.*: Started\n")
    # The lookups run in order without holding the connection; the third ends last.
    daemon.wait_for_log(rf"<7>.*: Resolved 127\.0\.0\.1:{third.getsockname()[1]} into ")
    os.write(app, b"hello")
    assert first.recv(65536) == b"hello"
    assert third.recv(65536) == b"hello"

    # "last" is the last remote that resolved.
    path = tmp_path / "port"
    assert request(f'<update><connection port="{path}"><udp><access outgoing="last"/></udp>'
                   "</connection></update>") == reply("<success />")
    os.write(app, b"again")
    assert third.recv(65536) == b"again"
    os.close(app)


def test_whole_datagrams_of_any_size_reach_the_port(kovreld, tmp_path):
    daemon = start_daemon(kovreld)
    sender, other = peer(), peer()
    app = start_udp(tmp_path, f'<local port="{LOCAL}" v6="false"/><access incoming="latest"/>')
    daemon.wait_for_log(r"<5>.*: Started\n")
    # An empty datagram writes nothing but makes its sender the latest one.
    sender.sendto(b"", ("127.0.0.1", LOCAL))
    other.sendto(b"not me", ("127.0.0.1", LOCAL))
    big = bytes(i % 251 for i in range(65000))
    sender.sendto(big, ("127.0.0.1", LOCAL))
    assert read_exactly(app, len(big)) == big
    os.close(app)


def test_unreachable_remote_logs_one_line_then_summaries(kovreld, tmp_path):
    daemon = start_daemon(kovreld)
    # The namespace has no route beyond loopback: every send fails at once.
    app = start_udp(tmp_path, f'<local port="{LOCAL}" v6="false"/><remote host="192.0.2.1" port="5000"/>'
                    '<access outgoing="all"/>')
    daemon.wait_for_log(r"<7>.*: Resolved 192\.0\.2\.1:5000 into ")
    end = time.monotonic() + 12  # past one summary period
    while time.monotonic() < end:
        os.write(app, b"x")
        time.sleep(0.01)
    daemon.wait_for_log(r"<3>.*: Failed to send to remote side: [^:\n]+: repeated \d+ times\n")
    assert daemon.output().count("Failed to send to remote side 192.0.2.1:5000: (") == 1
    os.close(app)


@pytest.mark.parametrize("incoming", ["first", "last"])
@pytest.mark.parametrize("v6", ["", ' v6="false"'], ids=["both-families", "ipv4-only"])
def test_v4_mapped_remote_is_reached_and_heard_as_its_ipv4_address(kovreld, tmp_path, v6, incoming):
    daemon = start_daemon(kovreld)
    remote, stranger = peer(), peer()
    device, slave, path = open_raw_pty()
    element = (f'<connection port="{path}"><udp><local port="{LOCAL}"{v6}/>'
               f'<remote>[{MAPPED}]:{remote.getsockname()[1]}</remote>'
               f'<access incoming="{incoming}" outgoing="first"/></udp></connection>')
    assert add(element) == reply("<success />")
    assert request(f'<start><connection port="{path}"/></start>') == reply("<success />")
    daemon.wait_for_log(r"<5>.*: Started\n")
    write_all(device, b"to the remote")
    assert remote.recv(65536) == b"to the remote"
    # Both arrive on the IPv4 socket in this order: the rule must pass the remote's, not the stranger's.
    stranger.sendto(b"S", ("127.0.0.1", LOCAL))
    remote.sendto(b"from the remote", ("127.0.0.1", LOCAL))
    assert read_exactly(device, 15) == b"from the remote"
    os.close(device)
    os.close(slave)


def test_v4_mapped_remote_is_unreachable_from_an_ipv6_only_socket(kovreld, tmp_path):
    daemon = start_daemon(kovreld)
    remote = peer()
    port = remote.getsockname()[1]
    app = start_udp(tmp_path, f'<local port="{LOCAL}" v6="true"/><remote host="{MAPPED}" port="{port}"/>'
                    '<access outgoing="all"/>')
    daemon.wait_for_log(r"<5>.*: Started\n")
    os.write(app, b"x")
    daemon.wait_for_log(rf"<3>.*: Failed to send to remote side {MAPPED}:{port}: \(.*Network is unreachable")
    # The daemon goes on serving, the connection still started.
    assert states() == {str(tmp_path / "port"): True}
    remote.settimeout(0.5)
    with pytest.raises(socket.timeout):
        remote.recv(65536)
    os.close(app)
