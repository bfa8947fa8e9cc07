"""A device that goes away while its connection runs (a USB adapter
unplugged, a board powered off) is let go at once and used again when it
comes back behind the same path, with the settings it had; the network side
stays, and what peers send meanwhile never reaches the device. A virtual
port that cannot be made anew is tried again the same way, and a stop ends
the trying."""

import os
import shutil
import subprocess
import termios
import time

import serial

from kovreld_process import DEADLINE, wait_for_path, wait_until
from pluggable_device import PluggableDevice, holds_node
from pty_helpers import open_raw, read_exactly, write_all
from tcp_support import connect, first_daemon, recv_exactly, server_element, telnet, udp_element, udp_remote

LISTEN = 17561
GONE = r"Serial port is gone: "
BACK = r"Serial port is back"
OUTAGES = 3


def cli(bin_dir, *words):
    done = subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", *words], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def count(daemon, text):
    return daemon.process.output().count(text)


def wait_count(daemon, text, expected):
    wait_until(lambda: count(daemon, text) >= expected, what=f"{expected} x {text!r}")


def unplug(daemon, device):
    """Unplugs the device and waits until the daemon has let go of it."""
    node = device.node
    device.unplug()
    wait_until(lambda: not holds_node(daemon.pid, node), what="the daemon lets go of the unplugged device")


def plug(daemon, device):
    """Plugs the device in and waits until the daemon has opened it: it is in
    use from then on, since the open and the rest of its return are one task."""
    device.plug()
    wait_until(lambda: holds_node(daemon.pid, device.node), what="the daemon opens the device again")


def peer_read(daemon, name):
    """Bytes the daemon has read from its one peer."""
    _, peers = daemon.status(name)
    return int(peers[0]["read"])


def test_a_raw_peer_stays_and_data_flows_both_ways_after_every_return(kovreld, tmp_path):
    device = PluggableDevice(tmp_path / "by-id")
    daemon = first_daemon(kovreld)
    daemon.add(server_element(device.link, LISTEN, v6="false", virtual=False))
    daemon.start(device.link)
    peer = connect(LISTEN)
    daemon.wait_listed_peers(device.link, 1)
    sent = 0
    for outage in range(OUTAGES):
        unplug(daemon, device)
        # Typed at the dead device: the daemon reads it and drops it.
        stale = b"stale keys %d\n" % outage
        peer.sendall(stale)
        sent += len(stale)
        wait_until(lambda: peer_read(daemon, device.link) == sent, what="the stale bytes read")

        plug(daemon, device)
        fresh = b"after return %d\n" % outage
        peer.sendall(fresh)
        sent += len(fresh)
        assert device.read(len(fresh)) == fresh  # the first bytes the new device gets
        device.write(b"from the device %d\n" % outage)
        assert recv_exactly(peer, len(b"from the device 0\n")) == b"from the device %d\n" % outage

    # Losses that come within 10 s of a logged one are only counted; every
    # loss that is logged has its return logged too.
    log = daemon.process.output()
    logged = log.count("<4>" + device.link + ": Serial port is gone: End of file; opening it again every second")
    assert 1 <= logged <= OUTAGES
    assert log.count("<5>" + device.link + ": " + BACK) == logged
    assert "Failed to read from serial port" not in log
    assert daemon.status(device.link)[0] == 1  # the peer was never dropped
    peer.close()


def test_a_device_gets_back_the_settings_a_telnet_peer_and_a_set_put_on_it(kovreld, bin_dir, tmp_path):
    device = PluggableDevice(tmp_path / "by-id")
    daemon = first_daemon(kovreld)
    daemon.add(server_element(device.link, LISTEN, v6="false", inner=telnet(), virtual=False))
    daemon.start(device.link)
    url = f"rfc2217://127.0.0.1:{LISTEN}?timeout={int(DEADLINE)}"
    remote = serial.serial_for_url(url, baudrate=115200, timeout=DEADLINE)
    wait_until(lambda: device.speed() == termios.B115200, what="115200 on the device")

    unplug(daemon, device)
    plug(daemon, device)
    assert device.speed() == termios.B115200
    # The peer still reaches the device, and its answers still come.
    remote.write(b"ping")
    assert device.read(4) == b"ping"
    device.write(b"pong")
    assert remote.read(4) == b"pong"
    remote.close()
    daemon.wait_listed_peers(device.link, 0)

    # A set while the device is away is what it gets when it returns.
    unplug(daemon, device)
    cli(bin_dir, "set", device.link, "serial", "-b", "57600")
    plug(daemon, device)
    assert device.speed() == termios.B57600


def test_udp_remotes_stay_and_get_the_device_after_its_return(kovreld, tmp_path):
    device = PluggableDevice(tmp_path / "by-id")
    remote = udp_remote()
    daemon = first_daemon(kovreld)
    daemon.add(udp_element(device.link, LISTEN, remote.getsockname()[1]))
    daemon.start(device.link)
    device.write(b"before")
    assert remote.recv(100) == b"before"

    unplug(daemon, device)
    wait_count(daemon, GONE, 1)
    # Queued at the daemon's socket before the device is back, so taken
    # before the next attempt to open it, which the same loop runs.
    remote.sendto(b"stale", ("127.0.0.1", LISTEN))
    plug(daemon, device)
    remote.sendto(b"fresh", ("127.0.0.1", LISTEN))
    assert device.read(5) == b"fresh"
    device.write(b"after")
    assert remote.recv(100) == b"after"
    remote.close()


def test_an_on_demand_server_opens_a_device_that_arrives_after_its_first_peer(kovreld, tmp_path):
    device = PluggableDevice(tmp_path / "by-id", plugged=False)
    daemon = first_daemon(kovreld)
    daemon.add(server_element(device.link, LISTEN, v6="false", attributes=' ondemand="true"', virtual=False))
    daemon.start(device.link)
    peer = connect(LISTEN)
    daemon.wait_listed_peers(device.link, 1)
    # A device that was never there failed to open; it did not go away.
    wait_count(daemon, "Failed to open serial device: (asio.system:2) No such file or directory", 1)
    assert count(daemon, GONE) == 0
    peer.sendall(b"early")
    wait_until(lambda: peer_read(daemon, device.link) == 5, what="the early bytes read")

    plug(daemon, device)
    peer.sendall(b"late")
    assert device.read(4) == b"late"
    device.write(b"hello")
    assert recv_exactly(peer, 5) == b"hello"

    # The last peer leaves: the port closes and nothing is tried any more.
    node = device.node
    peer.close()
    daemon.wait_listed_peers(device.link, 0)
    wait_until(lambda: not holds_node(daemon.pid, node), what="the port closed after the last peer")


def test_a_virtual_port_whose_folder_comes_back_is_made_anew(kovreld, tmp_path):
    folder = tmp_path / "ports"
    folder.mkdir()
    name = str(folder / "port")
    daemon = first_daemon(kovreld)
    app = daemon.add_started(server_element(name, LISTEN, v6="false"), name)
    peer = connect(LISTEN)
    daemon.wait_listed_peers(name, 1)

    shutil.rmtree(folder)
    os.close(app)  # the last application leaves: the new port has nowhere to go
    wait_count(daemon, GONE, 1)
    folder.mkdir()
    wait_for_path(name)
    wait_count(daemon, BACK, 1)
    app = open_raw(name)
    peer.sendall(b"again")
    assert read_exactly(app, 5) == b"again"
    write_all(app, b"back")
    assert recv_exactly(peer, 4) == b"back"
    os.close(app)
    peer.close()


def test_a_stop_while_the_device_is_away_ends_the_trying(kovreld, bin_dir, tmp_path):
    device = PluggableDevice(tmp_path / "by-id")
    daemon = first_daemon(kovreld)
    daemon.add(server_element(device.link, LISTEN, v6="false", virtual=False))
    daemon.start(device.link)
    unplug(daemon, device)
    wait_count(daemon, "Opening serial port again", 1)

    daemon.stop(device.link)
    attempts = count(daemon, "Opening serial port again")
    device.plug()
    # Three times the retry's pause: an attempt still pending would have come.
    time.sleep(3)
    assert count(daemon, "Opening serial port again") == attempts
    assert not holds_node(daemon.pid, device.node)
    assert count(daemon, BACK) == 0
    assert "stopped" in cli(bin_dir, "list")
