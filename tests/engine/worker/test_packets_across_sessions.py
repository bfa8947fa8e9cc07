"""A packet never spans two sessions of a port. Bytes still waiting for their
delimiter when an on-demand port closes after its last peer have nobody to go
to and are dropped: the next peer's first packet is its own. Bytes an
application wrote to a virtual port before it closed the port go out at once
as a packet of their own: the next application's first line is not joined to
them."""

import os

from kovreld_process import wait_for_path, wait_until
from pluggable_device import PluggableDevice, holds_node
from pty_helpers import open_raw, write_all
from tcp_support import connect, first_daemon, recv_exactly, udp_element, udp_remote

LISTEN = 17611
PACKETS = '<packets pause="0" wait="0" bytes="0" char="10"/>'


def read_from_port(daemon, name):
    """Bytes the daemon has read from the connection's serial port."""
    return int(daemon.listed(name).find("stat").get("read"))


def wait_read(daemon, name, count):
    wait_until(lambda: read_from_port(daemon, name) == count, what=f"{count} bytes read from the port")


def test_an_on_demand_ports_half_line_is_dropped_when_its_last_peer_leaves(kovreld, tmp_path):
    device = PluggableDevice(tmp_path / "by-id")
    daemon = first_daemon(kovreld)
    daemon.add(f'<connection port="{device.link}" virtual="false">{PACKETS}<server ondemand="true">'
               f'<local port="{LISTEN}" v6="false"/></server></connection>')
    daemon.start(device.link)

    first = connect(LISTEN)
    wait_until(lambda: holds_node(daemon.pid, device.node), what="the port opened for the first peer")
    half = b"first session, half a li"
    device.write(half)
    # In the daemon's hands, waiting for its newline, when the session ends.
    wait_read(daemon, device.link, len(half))
    first.close()
    wait_until(lambda: not holds_node(daemon.pid, device.node), what="the port closed after the last peer")

    second = connect(LISTEN)
    wait_until(lambda: holds_node(daemon.pid, device.node), what="the port opened for the next peer")
    line = b"second session\n"
    device.write(line)
    assert recv_exactly(second, len(line)) == line
    device.write(b"and on\n")
    assert recv_exactly(second, 7) == b"and on\n"
    second.close()


def test_a_virtual_ports_half_line_is_sent_when_its_last_application_leaves(kovreld, tmp_path):
    name = str(tmp_path / "port")
    remote = udp_remote()
    daemon = first_daemon(kovreld)
    daemon.add(udp_element(name, LISTEN, remote.getsockname()[1], inner=PACKETS, virtual=True))
    daemon.start(name)
    wait_for_path(name)
    first_terminal = os.readlink(name)

    application = open_raw(name)
    half = b"old app, half a li"
    write_all(application, half)
    wait_read(daemon, name, len(half))
    os.close(application)
    # Before anything else is written: the application's end sends it.
    assert remote.recv(65536) == half

    # The port is made anew behind the same path.
    wait_until(lambda: os.readlink(name) != first_terminal, what="the virtual port made anew")
    application = open_raw(name)
    line = b"new app\n"
    write_all(application, line)
    assert remote.recv(65536) == line
    os.close(application)
    remote.close()
