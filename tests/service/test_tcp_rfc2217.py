"""A Telnet server connection of the real daemon with pyserial's RFC 2217
client as its peer: the session opens, and the port settings it asks for reach
the device."""

import os
import threading

import serial
import serial.rfc2217

from kovreld_process import DEADLINE, wait_until
from pty_helpers import read_exactly, write_all
from tcp_support import first_daemon, pattern, server_element, telnet

LISTEN = 17501
URL = f"rfc2217://127.0.0.1:{LISTEN}?timeout={int(DEADLINE)}"  # pyserial waits this long for each answer


def actual_baud_rate(daemon, name):
    """The speed the running connection's device reports, not the configured one."""
    nested = daemon.show(name).find("serial").find("serial")
    return None if nested is None else nested.get("baudrate")


def telnet_server(kovreld, tmp_path):
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LISTEN, v6="false", inner=telnet()), name)
    wait_until(lambda: actual_baud_rate(daemon, name) == "9600", what="port open at 9600")
    return daemon, name, app


def open_session(kind):
    remote = kind(None, baudrate=9600, timeout=DEADLINE)
    remote.port = URL
    wait_until(lambda: _opened(remote), what="rfc2217 session")
    return remote


def _opened(remote):
    """Opens the session; False while the server is not listening yet."""
    try:
        remote.open()
        return True
    except serial.SerialException as error:
        if "Connection refused" in str(error):
            return False
        raise


def test_pyserial_opens_a_session_as_it_ships(kovreld, tmp_path):
    # Its open() negotiates the options, sets the port and purges both buffers,
    # waiting for an answer to each.
    daemon, name, app = telnet_server(kovreld, tmp_path)
    remote = open_session(serial.rfc2217.Serial)
    try:
        daemon.wait_listed_peers(name, 1)
        remote.write(b"ok")
        assert read_exactly(app, 2) == b"ok"
    finally:
        remote.close()
    os.close(app)


def test_pyserial_sets_the_baud_rate_and_moves_every_byte_value(kovreld, tmp_path):
    daemon, name, app = telnet_server(kovreld, tmp_path)
    remote = open_session(serial.rfc2217.Serial)
    try:
        daemon.wait_listed_peers(name, 1)
        remote.baudrate = 115200
        wait_until(lambda: actual_baud_rate(daemon, name) == "115200", what="baud rate 115200 on the device")
        assert daemon.show(name).find("serial").get("baudrate") == "9600"  # the configured one stays

        to_port = pattern(32 * 1024, 1) + b"\xff" * 512
        to_network = b"\xff\x00\xfe" * 512 + pattern(32 * 1024, 2)
        writer = threading.Thread(target=remote.write, args=(to_port,))
        writer.start()
        assert read_exactly(app, len(to_port)) == to_port
        writer.join(DEADLINE)
        write_all(app, to_network)
        assert remote.read(len(to_network)) == to_network
    finally:
        remote.close()
    daemon.wait_listed_peers(name, 0)
    os.close(app)
