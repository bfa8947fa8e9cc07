"""TCP connections of the real daemon in end-to-end tests: connection elements,
the daemon's status of its peers, loopback peers, byte streams that show a lost,
doubled or reordered byte, and a second daemon that shares the network
namespace of the first but has fixed paths of its own."""

import os
import select
import socket
import threading
import time
import xml.etree.ElementTree as ElementTree

from control_client import SOCKET_PATH, ControlClient, envelope, reply, start_daemon
from kovreld_process import DEADLINE, wait_for_path, wait_until
from pty_helpers import open_raw, read_exactly, write_all

SUCCESS = reply("<success />")

# Runs the daemon in a mount namespace of its own, with fresh folders for its
# control socket and session file; its loopback stays the caller's.
OWN_MOUNTS = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
              "mount -t tmpfs kovrel-second /var/tmp && "
              "mount -t tmpfs kovrel-second /var/lib/Vantorhaus && exec \"$0\" \"$@\"")


def pattern(size, seed=0):
    """Bytes with a prime period, so that a lost, doubled or moved byte shows."""
    block = bytes((i * 7 + seed) % 256 for i in range(251))
    return (block * (size // len(block) + 1))[:size]


def security(encrypt=False, password=""):
    return f'<security encrypt="{str(encrypt).lower()}" password="{password}"/>'


def server_element(path, port, v6=None, attributes="", inner="", virtual=True):
    family = "" if v6 is None else f' v6="{v6}"'
    return (f'<connection port="{path}" virtual="{str(virtual).lower()}"><server{attributes}>'
            f'<local port="{port}"{family}/>{inner}</server></connection>')


def client_element(path, remotes, attributes=' reconnect="200"', inner=""):
    listed = "".join(f'<remote host="{host}" port="{port}"/>' for host, port in remotes)
    return f'<connection port="{path}" virtual="true"><client{attributes}>{listed}{inner}</client></connection>'


def udp_element(path, local, remote, inner="", virtual=None):
    """A UDP connection on `path`, on its IPv4 `local` port, whose remote is the loopback port `remote`."""
    kind = "" if virtual is None else f' virtual="{str(virtual).lower()}"'
    return (f'<connection port="{path}"{kind}>{inner}<udp><local port="{local}" v6="false"/>'
            f'<remote host="127.0.0.1" port="{remote}"/></udp></connection>')


def udp_remote():
    """A UDP socket on loopback, to be a connection's remote; its reads wait the deadline at most."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(DEADLINE)
    return sock


def telnet(enabled=True):
    return f'<telnet enabled="{str(enabled).lower()}"/>'


class Daemon:
    """One running kovreld and its control socket."""

    def __init__(self, process, control=SOCKET_PATH):
        self.process = process
        self.control = control

    @property
    def pid(self):
        return self.process.pid

    def request(self, inner):
        with ControlClient(self.control) as client:
            return client.exchange(envelope(inner))

    def ok(self, inner):
        answer = self.request(inner)
        assert answer == SUCCESS, (inner, answer)

    def add(self, element):
        self.ok(f"<add>{element}</add>")

    def start(self, name):
        self.ok(f'<start><connection port="{name}"/></start>')

    def stop(self, name):
        self.ok(f'<stop><connection port="{name}"/></stop>')

    def add_started(self, element, name):
        """Adds and starts a connection on a virtual port; returns the application's descriptor."""
        self.add(element)
        self.start(name)
        wait_for_path(name)
        return open_raw(name)

    def show(self, name):
        return ElementTree.fromstring(self.request(f'<show applyto="{name}"/>')).find("connection")

    def listed(self, name):
        """The connection's element in a list with statistics."""
        answer = ElementTree.fromstring(self.request('<getlist stat="true"/>'))
        for connection in answer.iter("connection"):
            if connection.get("port") == name:
                return connection
        raise AssertionError(f"{name} not listed: {answer}")

    def status(self, name):
        """conn_count and the attributes of every peer element, in order."""
        stat = self.listed(name).find("stat")
        assert stat is not None, f"{name} has no stat"
        return int(stat.get("conn_count")), [dict(peer.attrib) for peer in stat.findall("peer")]

    def wait_status(self, name, check, what, timeout=DEADLINE):
        """Waits until check(conn_count, peers) holds; returns the status."""
        seen = []

        def holds():
            seen[:] = [self.status(name)]
            return check(*seen[0])

        try:
            wait_until(holds, timeout, interval=0.05, what=what)
        except TimeoutError as error:
            raise AssertionError(f"{what}: last status {seen}") from error
        return seen[0]

    def wait_listed_peers(self, name, count, timeout=DEADLINE):
        return self.wait_status(name, lambda listed, _: listed == count, f"{count} listed peers of {name}",
                                timeout)

    def descriptors(self):
        """Open descriptors, apart from control clients, which the daemon closes when it next looks."""
        with open(f"/proc/{self.pid}/net/unix") as table:
            rows = [line.split() for line in table.readlines()[1:]]
        connected = {f"socket:[{row[6]}]" for row in rows if row[5] == "03"}
        folder = f"/proc/{self.pid}/fd"
        targets = []
        for fd in os.listdir(folder):
            try:
                targets.append(os.readlink(os.path.join(folder, fd)))
            except FileNotFoundError:
                pass
        return sum(1 for target in targets if target not in connected)

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))


def first_daemon(kovreld, *args):
    return Daemon(start_daemon(kovreld, *args))


def second_daemon(kovreld, *args):
    """A daemon beside the first: same loopback, its own control socket and session."""
    process = start_daemon(kovreld, *args, command_prefix=OWN_MOUNTS)
    return Daemon(process, f"/proc/{process.pid}/root{SOCKET_PATH}")


def connect(port, host="127.0.0.1", timeout=DEADLINE):
    """A TCP connection to a listener that may still be starting."""
    def attempt():
        try:
            return socket.create_connection((host, port), timeout=DEADLINE)
        except ConnectionRefusedError:
            return None

    return wait_until(attempt, timeout, interval=0.05, what=f"listener on {host}:{port}")


def listener(port, host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(16)
    sock.settimeout(DEADLINE)
    return sock


def accept(sock):
    peer, _ = sock.accept()
    peer.settimeout(DEADLINE)
    return peer


def closed_by_other_end(sock, timeout=DEADLINE, after_data=False):
    """True when the other end closes the connection, before sending anything
    unless after_data allows it to."""
    sock.settimeout(timeout)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return True
            if not after_data:
                return False
    except ConnectionResetError:
        return True


def recv_exactly(sock, count, timeout=DEADLINE):
    return read_exactly(sock.fileno(), count, timeout)


def send_all(end, data):
    """Writes all of data to a terminal's descriptor or a socket."""
    if isinstance(end, socket.socket):
        end.sendall(data)
    else:
        write_all(end, data)


def receive_exactly(end, count, timeout=DEADLINE):
    """Reads count bytes from a terminal's descriptor or a socket."""
    if isinstance(end, socket.socket):
        return recv_exactly(end, count, timeout)
    return read_exactly(end, count, timeout)


def _receive(end):
    if isinstance(end, socket.socket):
        chunk = end.recv(65536)
        if not chunk:
            raise EOFError("the socket was closed")
        return chunk
    return os.read(end, 65536)


def both_ways(first, second, to_second, to_first, timeout=DEADLINE * 4):
    """Writes to_second into `first` and to_first into `second` at the same time,
    reading both ends meanwhile (a virtual port nobody reads drops data after the
    write time limit); returns what `second` and `first` received. Each end is a
    terminal's descriptor or a socket."""
    writers = [threading.Thread(target=send_all, args=(first, to_second), daemon=True),
               threading.Thread(target=send_all, args=(second, to_first), daemon=True)]
    for writer in writers:
        writer.start()
    at_second, at_first = bytearray(), bytearray()
    end = time.monotonic() + timeout
    while len(at_second) < len(to_second) or len(at_first) < len(to_first):
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"second end got {len(at_second)} of {len(to_second)} bytes, "
                               f"first got {len(at_first)} of {len(to_first)}")
        ready = select.select([first, second], [], [], min(left, 1.0))[0]
        if second in ready:
            at_second += _receive(second)
        if first in ready:
            at_first += _receive(first)
    for writer in writers:
        writer.join(DEADLINE)
    return bytes(at_second), bytes(at_first)


class Relay:
    """A TCP relay on loopback that keeps every byte it passes, so that a test
    can look at what travels on the wire."""

    def __init__(self, port, target):
        self.listener = listener(port)
        self.target = target
        self.wire = {"to_target": bytearray(), "from_target": bytearray()}
        self._sockets = []
        self._threads = [threading.Thread(target=self._serve, daemon=True)]
        self._threads[0].start()

    def _serve(self):
        try:
            incoming = accept(self.listener)
        except OSError:
            return
        outgoing = socket.create_connection(("127.0.0.1", self.target), timeout=DEADLINE)
        self._sockets += [incoming, outgoing]
        pumps = [threading.Thread(target=self._pump, args=(incoming, outgoing, "to_target"), daemon=True),
                 threading.Thread(target=self._pump, args=(outgoing, incoming, "from_target"), daemon=True)]
        self._threads += pumps
        for pump in pumps:
            pump.start()

    def _pump(self, source, sink, direction):
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                self.wire[direction] += chunk
                sink.sendall(chunk)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        for sock in [self.listener] + self._sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        for thread in self._threads:
            thread.join(DEADLINE)
