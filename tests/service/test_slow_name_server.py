"""Host lookups against a name server on loopback that never answers: they hold
up neither the control socket nor other connections, and lookups of a removed
connection are never made."""

import socket
import subprocess
import threading
import time

import pytest

from control_client import add, reply, request, start_daemon
from kovreld_process import wait_until
from tcp_support import client_element, listener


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


def start_slow_client(kovreld, tmp_path, name_server):
    """A daemon with a started client whose 20 remotes have slow names; returns its name
    once the first of its lookups are under way."""
    start_daemon(kovreld)
    slow = tmp_path / "slow"
    assert add(client(slow, [(f"slow{i}.test", 7) for i in range(20)])) == reply("<success />")
    start(slow)
    wait_until(lambda: len(name_server.asked()) >= 2, what="the slow lookups under way")
    return slow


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
    start_slow_client(kovreld, tmp_path, name_server)
    with listener(0) as server:
        quick = tmp_path / "quick"
        assert add(client(quick, [("127.0.0.1", server.getsockname()[1])])) == reply("<success />")
        start(quick)
        # Its lookup needs no name server, only a free lookup thread.
        server.settimeout(10)
        peer, _ = server.accept()
        peer.close()
    assert len(name_server.asked()) == 2


@pytest.mark.parametrize("name_server", [1], indirect=True)
def test_lookups_of_a_deleted_client_never_start(kovreld, tmp_path, name_server):
    slow = start_slow_client(kovreld, tmp_path, name_server)
    assert request(f'<delete><connection port="{slow}"/></delete>') == reply("<success />")
    asked = name_server.asked()
    # Long enough for the lookups under way to time out several times over.
    time.sleep(5)
    assert name_server.asked() == asked
    assert len(asked) == 2
