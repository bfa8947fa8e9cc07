"""What the daemon does and tells about a device that goes away: a device
that hangs up while a stalled peer holds its reads is let go at once; a new
reason for failing to open it again is logged in full, and repeats of one
reason, such as the modem-line poll of a Telnet server that fails on every
return, are summarised; bytes of a packet cut short by the loss are sent as a
packet of their own; and an on-demand server whose device is missing stays
quiet and paced however fast its peers come and go."""

import os
import re
import select
import socket
import termios
import time

import pytest
import serial

from kovreld_process import DEADLINE, wait_until
from pluggable_device import PluggableDevice, holds_node
from tcp_support import connect, first_daemon, recv_exactly, server_element, telnet, udp_element, udp_remote

LISTEN = 17571
PERIOD = 10.0  # how long repeats of one failure are counted before their summary
HALF_LINE = b"old device, half a li"
BOOT = b"BOOT new device\n"
PACKETS = '<packets pause="0" wait="0" bytes="0" char="10"/>'


def unplug(daemon, device, timeout=DEADLINE):
    """Unplugs the device and waits until the daemon has let go of it."""
    node = device.node
    device.unplug()
    wait_until(lambda: not holds_node(daemon.pid, node), timeout,
               what="the daemon lets go of the unplugged device")


def plug(daemon, device):
    """Plugs the device in and waits until the daemon has opened it."""
    device.plug()
    wait_until(lambda: holds_node(daemon.pid, device.node), what="the daemon opens the device again")


def lines(daemon, name, pattern):
    """The connection's log lines whose text after `<level>name: ` matches `pattern`."""
    return re.findall(rf"^<\d>{re.escape(name)}: {pattern}.*$", daemon.process.output(), re.M)


def wait_line(daemon, name, pattern, timeout=DEADLINE):
    """Waits for a log line of the connection whose text after `<level>name: ` matches `pattern`."""
    daemon.process.wait_for_log(rf"(?m)^<\d>{re.escape(name)}: {pattern}", timeout)


def read_from_device(daemon, name):
    """Bytes the daemon has read from the connection's serial port."""
    return int(daemon.listed(name).find("stat").get("read"))


def exchange(peer, device, tag):
    """Bytes go from the peer to the device and back."""
    to_device = b"to the device %s\n" % tag
    peer.sendall(to_device)
    assert device.read(len(to_device)) == to_device
    from_device = b"from the device %s\n" % tag
    device.write(from_device)
    assert recv_exactly(peer, len(from_device)) == from_device


# A device that hangs up while its reads are held

def letters(size):
    """Lowercase letters with a prime period: never mistaken for BOOT, and a
    lost or moved byte shows."""
    block = bytes(ord("a") + (i * 7) % 26 for i in range(251))
    return (block * (size // len(block) + 1))[:size]


def stalled_peer(port):
    """A peer with a small receive buffer that reads nothing until told."""
    def attempt():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Before the connect, so that the window it offers stays small.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            sock.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            sock.close()
            return None
        return sock

    return wait_until(attempt, interval=0.05, what=f"listener on {port}")


def write_until_refused(device, quiet=3.0, timeout=4 * DEADLINE):
    """Writes to the device until it takes nothing more for `quiet` seconds:
    the daemon has stopped reading it and the terminal's buffer is full.
    Returns what was written."""
    os.set_blocking(device.master, False)
    data = letters(1 << 24)
    written = 0
    last_taken = time.monotonic()
    end = last_taken + timeout
    while time.monotonic() - last_taken < quiet:
        assert time.monotonic() < end, f"the device still takes bytes after {written}"
        try:
            written += os.write(device.master, data[written:written + 65536])
            last_taken = time.monotonic()
        except BlockingIOError:
            time.sleep(0.05)
        assert written < len(data), "the daemon never stopped reading the device"
    return data[:written]


def receive_until(sock, marker, timeout=4 * DEADLINE):
    received = bytearray()
    end = time.monotonic() + timeout
    while not received.endswith(marker):
        left = end - time.monotonic()
        assert left > 0, f"no {marker!r} after {len(received)} bytes"
        if select.select([sock], [], [], left)[0]:
            chunk = sock.recv(65536)
            assert chunk, f"closed after {len(received)} bytes"
            received += chunk
    return bytes(received)


def server_on_device(kovreld, tmp_path, plugged=True, **element):
    """A started server connection on a pluggable device: the daemon and the device."""
    device = PluggableDevice(tmp_path / "by-id", plugged=plugged)
    daemon = first_daemon(kovreld)
    daemon.add(server_element(device.link, LISTEN, v6="false", virtual=False, **element))
    daemon.start(device.link)
    return daemon, device


def test_a_device_that_hangs_up_while_a_stalled_peer_holds_its_reads_is_let_go_and_opened_again(
        kovreld, tmp_path):
    daemon, device = server_on_device(kovreld, tmp_path)
    peer = stalled_peer(LISTEN)
    daemon.wait_listed_peers(device.link, 1)
    written = write_until_refused(device)

    # Well before the stalled peer would be dropped.
    unplug(daemon, device, timeout=10)
    assert daemon.status(device.link)[0] == 1, "the stalled peer was dropped"
    plug(daemon, device)
    device.write(BOOT)

    # What the old device sent before its end comes in order, then the new one's.
    received = receive_until(peer, BOOT)
    old = received[:-len(BOOT)]
    assert old == written[:len(old)], "the old device's bytes came out of order"
    exchange(peer, device, b"after its return")
    peer.close()


# Failures to open the device again

def test_a_new_reason_for_failing_to_open_the_device_is_logged_at_once(kovreld, tmp_path):
    daemon, device = server_on_device(kovreld, tmp_path)
    peer = connect(LISTEN)
    daemon.wait_listed_peers(device.link, 1)
    unplug(daemon, device)

    missing = r"Failed to open serial device: .*No such file or directory$"
    wait_line(daemon, device.link, missing)
    wait_until(lambda: len(lines(daemon, device.link, "Opening serial port again")) >= 3,
               what="three attempts on the missing device")
    assert len(lines(daemon, device.link, missing)) == 1

    # Something else now stands at the device's path: a new reason, logged
    # in full though the repeats of the first one are still being counted.
    os.mkdir(device.link)
    wait_line(daemon, device.link, r"Failed to open serial device: .*Is a directory$", timeout=2 * PERIOD)
    # The repeats of the first reason are summarised under their own reason.
    summary = r"Failed to open serial port again: No such file or directory: repeated \d+ times$"
    wait_line(daemon, device.link, summary, timeout=2 * PERIOD)

    os.rmdir(device.link)
    plug(daemon, device)
    exchange(peer, device, b"after its return")
    peer.close()


def test_a_telnet_servers_failing_line_poll_is_summarised_across_returns(kovreld, tmp_path):
    daemon, device = server_on_device(kovreld, tmp_path, inner=telnet())
    remote = serial.serial_for_url(f"rfc2217://127.0.0.1:{LISTEN}?timeout={int(DEADLINE)}", baudrate=115200,
                                   timeout=DEADLINE)
    wait_until(lambda: device.speed() == termios.B115200, what="115200 on the device")
    connected = time.monotonic()  # the first failed poll is about now

    first_return = None
    for _ in range(6):
        unplug(daemon, device)
        plug(daemon, device)
        first_return = first_return or time.monotonic()
    # Long enough for a summary of the repeats to be due.
    time.sleep(max(0, first_return + PERIOD + 2 - time.monotonic()))
    wait_line(daemon, device.link, r"Cannot get signal lines: .*repeated \d+ times$")

    told = lines(daemon, device.link, r"Cannot get signal lines:")
    assert all(line.startswith("<3>") for line in told), "\n".join(told)
    full = [line for line in told if "Cannot get signal lines: (" in line]
    assert len(full) <= 1, "\n".join(told)
    summaries = [line for line in told if "repeated" in line]
    assert all("Inappropriate ioctl for device: repeated" in line for line in summaries), "\n".join(summaries)
    # One summary a period at most, and these returns fit in one unless the machine crawls.
    periods = int((time.monotonic() - connected) // PERIOD)
    assert len(summaries) <= max(1, periods), "\n".join(told)

    remote.write(b"ping")
    assert device.read(4) == b"ping"
    device.write(b"pong")
    assert remote.read(4) == b"pong"
    remote.close()


# A packet cut short by the loss

class UdpRemote:
    def __init__(self):
        self.sock = udp_remote()

    def element(self, name):
        return udp_element(name, LISTEN, self.sock.getsockname()[1], inner=PACKETS)

    def ready(self, daemon, name):
        pass

    def packet(self, size):
        return self.sock.recv(65536)

    def close(self):
        self.sock.close()


class TcpPeer:
    def __init__(self):
        self.sock = None

    def element(self, name):
        return (f'<connection port="{name}" virtual="false">{PACKETS}<server><local port="{LISTEN}" v6="false"/>'
                f'</server></connection>')

    def ready(self, daemon, name):
        self.sock = connect(LISTEN)
        daemon.wait_listed_peers(name, 1)

    def packet(self, size):
        return recv_exactly(self.sock, size)

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("network", [UdpRemote, TcpPeer], ids=["udp", "tcp"])
def test_a_line_cut_short_by_the_loss_is_sent_at_once_and_the_returned_device_starts_a_new_one(
        kovreld, tmp_path, network):
    device = PluggableDevice(tmp_path / "by-id")
    other_end = network()
    daemon = first_daemon(kovreld)
    daemon.add(other_end.element(device.link))
    daemon.start(device.link)
    other_end.ready(daemon, device.link)
    device.write(HALF_LINE)
    # In the daemon's hands, waiting for its newline, before the device goes.
    wait_until(lambda: read_from_device(daemon, device.link) == len(HALF_LINE), what="the half line read")

    unplug(daemon, device)
    assert other_end.packet(len(HALF_LINE)) == HALF_LINE  # while the device is still away
    plug(daemon, device)
    device.write(BOOT)
    assert other_end.packet(len(BOOT)) == BOOT
    other_end.close()


# An on-demand server whose device is missing

CHURN = 20
SPACING = 0.15  # between arrivals: the peers come and go over about 3 s


def peer_listed(daemon, name, sock):
    endpoint = "%s:%d" % sock.getsockname()
    return any(endpoint in peer.values() for peer in daemon.status(name)[1])


def test_peers_coming_and_going_at_a_missing_on_demand_device_are_neither_loud_nor_hasty(kovreld, tmp_path):
    daemon, device = server_on_device(kovreld, tmp_path, plugged=False, attributes=' ondemand="true"')
    before = len(daemon.process.output())

    started = time.monotonic()
    for arrival in range(CHURN):
        time.sleep(max(0, started + arrival * SPACING - time.monotonic()))
        peer = connect(LISTEN)
        wait_until(lambda: peer_listed(daemon, device.link, peer), interval=0.01, what="the peer listed")
        peer.close()
    churn = time.monotonic() - started
    time.sleep(PERIOD + 2)  # the summaries of the churn are due

    log = daemon.process.output()
    name = re.escape(device.link)
    # Each peer's orderly close is a line of its own.
    own = re.compile(rf"^<\d>{name}: Failed to read from 127\.0\.0\.1:\d+: ")
    urgent = [line for line in re.findall(r"^<[0-5]>.*$", log[before:], re.M) if not own.match(line)]
    assert "Serial port is gone" not in log
    assert len(urgent) <= 4, "\n".join(urgent)
    attempts = len(lines(daemon, device.link, "Opening serial port"))
    assert attempts <= churn + 2, f"{attempts} attempts to open in {churn:.1f} s"

    device.plug()
    peer = connect(LISTEN)
    daemon.wait_listed_peers(device.link, 1)
    wait_until(lambda: holds_node(daemon.pid, device.node), what="the daemon opens the device")
    exchange(peer, device, b"once it is there")
    peer.close()
