"""A Telnet server connection of the real daemon with pyserial's RFC 2217
client as its peer: the session opens, the port settings it asks for reach
the device, and a device whose modem lines cannot be read (a pseudo-terminal's
slave) still takes pyserial's line and break requests."""

import fcntl
import os
import struct
import termios
import threading

import pytest
import serial
import serial.rfc2217

from kovreld_process import DEADLINE, wait_until
from pty_helpers import open_raw_pty, read_exactly, write_all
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
    return _open(remote)


def _open(remote):
    wait_until(lambda: _opened(remote), what="rfc2217 session")
    return remote


def exchange(remote, device, to_device, to_network):
    """Sends to_device from pyserial to the device's end and to_network back,
    checking every byte."""
    writer = threading.Thread(target=remote.write, args=(to_device,))
    writer.start()
    assert read_exactly(device, len(to_device)) == to_device
    writer.join(DEADLINE)
    write_all(device, to_network)
    assert remote.read(len(to_network)) == to_network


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
        exchange(remote, app, to_port, b"\xff\x00\xfe" * 512 + pattern(32 * 1024, 2))
    finally:
        remote.close()
    daemon.wait_listed_peers(name, 0)
    os.close(app)


def test_pyserial_drives_lines_and_break_of_a_device_whose_lines_cannot_be_read(kovreld, tmp_path):
    # pyserial sets DTR and RTS while it opens and checks every answer: a
    # device without modem-line controls must not read as "all lines off".
    master, slave, path = open_raw_pty()
    with pytest.raises(OSError):  # what makes this device one whose lines cannot be read
        fcntl.ioctl(slave, termios.TIOCMGET, struct.pack("I", 0))
    daemon = first_daemon(kovreld)
    daemon.add(server_element(path, LISTEN, v6="false", inner=telnet(), virtual=False))
    daemon.start(path)
    remote = _open(serial.serial_for_url(URL, baudrate=9600, timeout=DEADLINE, do_not_open=True))
    try:
        daemon.wait_listed_peers(path, 1)
        for dtr, rts in ((False, False), (True, False), (False, True), (True, True)):
            remote.dtr = dtr
            remote.rts = rts
        remote.send_break(0.05)
        remote.break_condition = True
        remote.break_condition = False

        to_device = pattern(4096, 3) + b"\xff\xff\x00\xff"
        exchange(remote, master, to_device, b"\xff\x00" * 64 + pattern(4096, 4))
    finally:
        remote.close()
    daemon.wait_listed_peers(path, 0)
    os.close(master)
    os.close(slave)
