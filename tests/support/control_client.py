"""A plain Python client of the daemon's control socket, independent of kovrelcli."""

import select
import signal
import socket
import time
import xml.etree.ElementTree as ET

from kovreld_process import DEADLINE, signal_claimed, wait_until

SOCKET_PATH = "/var/tmp/vantor.kovrel/control"
END = b"</kovrel>"


def envelope(inner, version="7.0"):
    return f'<kovrel version="{version}">{inner}</kovrel>'


def reply(*lines):
    """The exact bytes of a reply whose element under the root is `lines` (tab-indented)."""
    return '<kovrel version="7.0">\n' + "".join(f"\t{line}\n" for line in lines) + "</kovrel>\n"


class ControlClient:
    def __init__(self, path=SOCKET_PATH):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.pending = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def read_reply(self, timeout=DEADLINE):
        """Reads one whole reply; fails when the daemon closes or stays silent."""
        end = time.monotonic() + timeout
        while END + b"\n" not in self.pending:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise TimeoutError(f"no reply, got {self.pending!r}")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError(f"closed by the daemon after {self.pending!r}")
            self.pending += chunk
        cut = self.pending.index(END) + len(END) + 1
        data, self.pending = self.pending[:cut], self.pending[cut:]
        return data.decode()

    def exchange(self, request):
        self.send(request)
        return self.read_reply()

    def closed_by_daemon(self, timeout=DEADLINE):
        """True when the daemon closes the connection without sending anything."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return False
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return True
            if not chunk:
                return not self.pending
            self.pending += chunk


VERSION_REQUEST = "<version/>"


def request(inner):
    """One request on a connection of its own; the reply text."""
    with ControlClient() as client:
        return client.exchange(envelope(inner))


def start_daemon(kovreld, *args, **kwargs):
    """Starts kovreld in the foreground at debug level and waits until it serves."""
    process = kovreld("-p", "-L", "-l", "debug", *args, **kwargs)
    process.wait_for_log(r"<5>control: Waiting for clients on \"/var/tmp/vantor.kovrel/control\"\n")
    wait_until(lambda: signal_claimed(process.pid, signal.SIGTERM), what="SIGTERM claimed")
    return process


def states():
    """{name: started} of every connection the daemon holds."""
    listing = ET.fromstring(request("<getlist/>"))
    return {c.get("port"): c.get("started") == "true" for c in listing.iter("connection")}


def udp(port, inner=""):
    return f'<connection port="{port}"><udp>{inner}</udp></connection>'


def add(element):
    return request(f"<add>{element}</add>")
