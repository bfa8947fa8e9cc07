"""A virtual port whose application stops reading, with datagrams arriving for
it: the rest of the daemon carries on, and the port's data is kept or dropped
by the write time limit."""

import os
import re
import select
import socket
import time

from control_client import ControlClient, add, envelope, reply, request, start_daemon
from kovreld_process import wait_for_path, wait_until
from pty_helpers import open_raw, read_exactly

SESSION = "/var/lib/Vantorhaus/kovrel/session.xml"
# Generous for a loaded machine, far below what a blocked loop would take
# with the limits used here.
ANSWER_LIMIT = 5.0


def daemon_with_limit(kovreld, tmp_path, milliseconds):
    config = tmp_path / "config.ini"
    config.write_text(f"read-timeout = {milliseconds}\n")
    return start_daemon(kovreld, "--config", str(config))


def remote():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(30)
    return sock


def start_stalled(tmp_path, name, local, remote_port):
    """A started UDP connection on a virtual port and its application, which reads nothing."""
    path = tmp_path / name
    assert add(f'<connection port="{path}" virtual="true"><udp><local port="{local}" v6="false"/>'
               f'<remote host="127.0.0.1" port="{remote_port}"/><access incoming="all" outgoing="all"/>'
               "</udp></connection>") == reply("<success />")
    assert request(f'<start><connection port="{path}"/></start>') == reply("<success />")
    wait_for_path(str(path))
    return path, open_raw(str(path))


def flood(port, total, size=2000):
    """Sends numbered datagrams, paced so the kernel keeps them all; returns the bytes sent."""
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = bytearray()
    while len(sent) < total:
        datagram = bytes((len(sent) + i) * 7 % 251 for i in range(size))
        sender.sendto(datagram, ("127.0.0.1", port))
        sent += datagram
        time.sleep(0.002)
    sender.close()
    return bytes(sent)


def timed(action):
    start = time.monotonic()
    result = action()
    return result, time.monotonic() - start


def test_stalled_port_holds_up_nothing_and_loses_nothing_within_the_limit(kovreld, tmp_path):
    # With a 60 s limit, a loop that waited for the device would hold every
    # answer below for a minute.
    daemon = daemon_with_limit(kovreld, tmp_path, 60000)
    far = remote()
    path, app = start_stalled(tmp_path, "port", 17101, far.getsockname()[1])
    daemon.wait_for_log(r"<5>.*: Started\n")
    sent = flood(17101, 400 * 1024)

    # The other direction still flows.
    os.write(app, b"ping")
    got, took = timed(lambda: far.recv(65536))
    assert got == b"ping" and took < ANSWER_LIMIT

    with ControlClient() as client:
        for inner in ("<getlist/>", f'<show applyto="{path}"/>'):
            answer, took = timed(lambda: client.exchange(envelope(inner)))
            assert "<connection" in answer
            assert took < ANSWER_LIMIT, (inner, took)

    # The application reads again: every byte, in order.
    assert read_exactly(app, len(sent)) == sent
    assert "Failed to write to serial port" not in daemon.output()
    os.close(app)


def test_data_the_device_does_not_take_in_time_is_dropped_with_one_line(kovreld, tmp_path):
    daemon = daemon_with_limit(kovreld, tmp_path, 500)
    far = remote()
    _, app = start_stalled(tmp_path, "port", 17102, far.getsockname()[1])
    daemon.wait_for_log(r"<5>.*: Started\n")
    flood(17102, 200 * 1024)
    line = daemon.wait_for_log(r"<3>.*: Failed to write to serial port, (\d+) bytes dropped: "
                               r"\(asio\.system:5\) Input/output error\n")
    assert int(line.group(1)) > 0
    time.sleep(1.0)  # later drops of the same stall
    assert len(re.findall("Failed to write to serial port", daemon.output())) == 1

    # What the device held arrives; after it, new data flows again.
    while select.select([app], [], [], 0.5)[0]:
        os.read(app, 65536)
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"after", ("127.0.0.1", 17102))
    assert read_exactly(app, 5) == b"after"
    os.close(app)


def test_stop_signal_with_many_stalled_ports_saves_and_ends_promptly(kovreld, tmp_path):
    daemon = daemon_with_limit(kovreld, tmp_path, 60000)
    far = remote()
    apps = []
    for index in range(100):
        apps.append(start_stalled(tmp_path, f"port{index}", 17200 + index, far.getsockname()[1])[1])
    wait_until(lambda: daemon.output().count(": Started\n") == 100, what="all started")
    for index in range(100):
        flood(17200 + index, 200 * 1024, size=8000)
    status, took = timed(lambda: daemon.stop(timeout=120))
    assert status == 0
    assert took < 20, took  # minutes when every stop waited for its device
    with open(SESSION) as session:
        assert session.read().count("<connection ") == 100
    for app in apps:
        os.close(app)
