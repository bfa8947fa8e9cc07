"""Host lookups against a name server on loopback that never answers: they hold
up neither the control socket nor other connections, remotes given as
addresses are never looked up, and lookups of a removed connection are never
made."""

import select
import socket
import subprocess
import threading
import time

import pytest

from control_client import add, reply, request, start_daemon
from kovreld_process import wait_until
from pty_helpers import EagerApplication
from tcp_support import client_element, listener

# Lookups one connection has under way at once, and the daemon's lookup threads.
LOOKUPS_PER_CONNECTION = 2
LOOKUP_THREADS = 4


class SilentNameServer:
    """Takes DNS queries on 127.0.0.1:53 and answers none; keeps the names asked for."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.2)
        self.names = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                packet = self.sock.recv(4096)
            except socket.timeout:
                continue
            labels, at = [], 12
            while at < len(packet) and packet[at] != 0:
                size = packet[at]
                labels.append(packet[at + 1:at + 1 + size].decode(errors="replace"))
                at += 1 + size
            with self.lock:
                self.names.append(".".join(labels))

    def asked(self):
        """The first label of every name asked for so far, each once."""
        with self.lock:
            return {name.split(".")[0] for name in self.names}

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


@pytest.fixture
def name_server(request, tmp_path):
    """The namespace's resolver points at a silent server; the parameter is its per-query timeout (s)."""
    conf = tmp_path / "resolv.conf"
    conf.write_text(f"nameserver 127.0.0.1\noptions timeout:{request.param} attempts:1\n")
    subprocess.run(["mount", "--bind", str(conf), "/etc/resolv.conf"], check=True)
    server = SilentNameServer()
    yield server
    server.close()
    subprocess.run(["umount", "/etc/resolv.conf"], check=False)


def client(path, remotes):
    return client_element(path, remotes, attributes=' reconnect="60000"')


def start(path):
    assert request(f'<start><connection port="{path}"/></start>') == reply("<success />")


def start_slow_clients(kovreld, tmp_path, name_server, count=1):
    """A daemon with `count` started clients whose 20 remotes each have slow names;
    returns their names once the first lookups of every one are under way."""
    start_daemon(kovreld)
    paths = [tmp_path / f"slow{n}" for n in range(count)]
    for n, path in enumerate(paths):
        assert add(client(path, [(f"slow{n}-{i}.test", 7) for i in range(20)])) == reply("<success />")
        start(path)
    wait_until(lambda: len(name_server.asked()) >= LOOKUPS_PER_CONNECTION * count,
               what="the slow lookups under way")
    return paths


@pytest.mark.parametrize("name_server", [30], indirect=True)
def test_stopping_a_udp_connection_does_not_wait_for_its_lookup(kovreld, tmp_path, name_server):
    start_daemon(kovreld)
    path = tmp_path / "udp"
    assert add(f'<connection port="{path}" virtual="true"><udp><remote host="slow-udp.test" port="5000"/>'
               "</udp></connection>") == reply("<success />")
    start(path)
    wait_until(lambda: "slow-udp" in name_server.asked(), what="the lookup under way")
    began = time.monotonic()
    assert request(f'<stop><connection port="{path}"/></stop>') == reply("<success />")
    # The lookup itself waits 30 s for its answer.
    assert time.monotonic() - began < 10


@pytest.mark.parametrize("name_server", [30], indirect=True)
def test_a_client_with_slow_names_holds_up_no_other_client(kovreld, tmp_path, name_server):
    start_slow_clients(kovreld, tmp_path, name_server)
    with listener(0) as server:
        quick = tmp_path / "quick"
        assert add(client(quick, [("127.0.0.1", server.getsockname()[1])])) == reply("<success />")
        start(quick)
        # Its lookup needs no name server, only a free lookup thread.
        server.settimeout(10)
        peer, _ = server.accept()
        peer.close()
    assert len(name_server.asked()) == LOOKUPS_PER_CONNECTION


def arrival_times(socks, since, timeout):
    """Seconds from `since` until the first datagram reached each socket (None: none in time)."""
    arrived = {sock: None for sock in socks}
    end = since + timeout
    while None in arrived.values() and time.monotonic() < end:
        waiting = [sock for sock, at in arrived.items() if at is None]
        ready, _, _ = select.select(waiting, [], [], end - time.monotonic())
        for sock in ready:
            sock.recv(65536)
            arrived[sock] = time.monotonic() - since
    return [arrived[sock] for sock in socks]


@pytest.mark.parametrize("name_server", [30], indirect=True)
def test_addresses_are_known_at_once_while_every_lookup_thread_waits(kovreld, tmp_path, name_server):
    start_slow_clients(kovreld, tmp_path, name_server, count=LOOKUP_THREADS // LOOKUPS_PER_CONNECTION)
    # Beyond what a lookup behind the slow names takes, however unlucky its turn;
    # "at once" is far below the name server's 30 s.
    patience, at_once = 90, 10
    peers = []
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        peer = socket.socket(family, socket.SOCK_DGRAM)
        peer.bind((address, 0))
        peers.append(peer)
    remotes = "".join(f'<remote host="{peer.getsockname()[0]}" port="{peer.getsockname()[1]}"/>'
                      for peer in peers)
    udp, tcp = tmp_path / "udp", tmp_path / "tcp"
    assert add(f'<connection port="{udp}" virtual="true"><udp><local port="0"/>{remotes}</udp>'
               "</connection>") == reply("<success />")
    with listener(0) as server:
        assert add(client(tcp, [("127.0.0.1", server.getsockname()[1])])) == reply("<success />")
        application = EagerApplication(str(udp), b"first bytes")
        began = time.monotonic()
        start(udp)
        start(tcp)
        arrived = arrival_times(peers, began, patience)
        server.settimeout(max(0.1, began + patience - time.monotonic()))
        server.accept()[0].close()
        connected = time.monotonic() - began
    application.close()
    for peer in peers:
        peer.close()

    shown = ", ".join("never" if at is None else f"{at:.2f} s" for at in arrived)
    figures = f"first bytes at 127.0.0.1, ::1 after {shown}; client connected after {connected:.2f} s"
    print(figures)
    assert all(at is not None and at < at_once for at in arrived), figures
    assert connected < at_once, figures
    # Only the host names were asked for.
    assert name_server.asked() == {f"slow{n}-{i}" for n in range(2) for i in range(LOOKUPS_PER_CONNECTION)}


@pytest.mark.parametrize("name_server", [1], indirect=True)
def test_lookups_of_a_deleted_client_never_start(kovreld, tmp_path, name_server):
    [slow] = start_slow_clients(kovreld, tmp_path, name_server)
    assert request(f'<delete><connection port="{slow}"/></delete>') == reply("<success />")
    asked = name_server.asked()
    # Long enough for the lookups under way to time out several times over.
    time.sleep(5)
    assert name_server.asked() == asked
    assert len(asked) == 2
