"""`kovrelcli set` of serial settings puts them on the running port, also when
they are the configured ones and a Telnet peer or an application has changed
the port since; a `set` of anything else leaves the port as they left it."""

import os
import subprocess
import termios

import pytest
import serial

from kovreld_process import DEADLINE, wait_for_path, wait_until
from pty_helpers import open_raw, open_raw_pty
from tcp_support import first_daemon, server_element, telnet

LISTEN = 17521
URL = f"rfc2217://127.0.0.1:{LISTEN}?timeout={int(DEADLINE)}"  # pyserial waits this long for each answer


def cli(bin_dir, *words):
    done = subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", *words], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout, done.stderr


def in_force(bin_dir, name):
    """The settings `kovrelcli list` gives for the open port ("9600-8-N-1-N"),
    or None while it lists the connection from its configuration alone."""
    status, out, err = cli(bin_dir, "list")
    assert status == 0, err
    for words in (line.split() for line in out.splitlines()):
        if len(words) > 2 and words[1] == name:
            return words[2] if words[-1] == "ok" else None
    raise AssertionError(f"{name} not in {out!r}")


def wait_in_force(bin_dir, name, settings):
    wait_until(lambda: in_force(bin_dir, name) == settings, what=f"{name} at {settings}")


def terminal(fd):
    """(output speed constant, hardware flow control) as termios reads them on the terminal."""
    attributes = termios.tcgetattr(fd)
    return attributes[5], bool(attributes[2] & termios.CRTSCTS)


def change_terminal(fd, speed, hardware_flow):
    """What an application on the port does to it: its own speed and flow control."""
    attributes = termios.tcgetattr(fd)
    attributes[4] = attributes[5] = speed
    attributes[2] = attributes[2] | termios.CRTSCTS if hardware_flow else attributes[2] & ~termios.CRTSCTS
    termios.tcsetattr(fd, termios.TCSANOW, attributes)


def virtual_server(kovreld, bin_dir, tmp_path):
    """A started raw server on a virtual port at its default 9600 and the
    descriptor of an application that opened the port."""
    daemon = first_daemon(kovreld)
    name = str(tmp_path / "port")
    assert cli(bin_dir, "add", "-v", name, "server", "-l", str(LISTEN)) == (0, "", "")
    assert cli(bin_dir, "start", name)[0] == 0
    wait_for_path(name)
    app = open_raw(name)
    wait_in_force(bin_dir, name, "9600-8-N-1-N")
    return daemon, name, app


def set_configured_back(bin_dir, name, fd):
    assert cli(bin_dir, "set", name, "serial", "-b", "9600", "-f", "none") == (0, "", "")
    wait_until(lambda: terminal(fd) == (termios.B9600, False), what="9600 without flow control on the terminal")
    wait_in_force(bin_dir, name, "9600-8-N-1-N")


def test_set_puts_the_configured_settings_back_after_a_telnet_peer_changed_them(kovreld, bin_dir):
    # The device is a pseudo-terminal's slave, kept open here to read its settings.
    master, slave, path = open_raw_pty()
    daemon = first_daemon(kovreld)
    daemon.add(server_element(path, LISTEN, v6="false", inner=telnet(), virtual=False))
    daemon.start(path)
    wait_in_force(bin_dir, path, "9600-8-N-1-N")
    # pyserial asks for its speed and flow control while it opens, and waits for the answers.
    remote = serial.serial_for_url(URL, baudrate=115200, rtscts=True, timeout=DEADLINE)
    remote.close()
    daemon.wait_listed_peers(path, 0)
    wait_in_force(bin_dir, path, "115200-8-N-1-P")  # the peer's settings outlive it
    assert terminal(slave) == (termios.B115200, True)

    set_configured_back(bin_dir, path, slave)
    os.close(master)
    os.close(slave)


def test_set_puts_the_configured_settings_back_after_an_application_changed_them(kovreld, bin_dir, tmp_path):
    _, name, app = virtual_server(kovreld, bin_dir, tmp_path)
    change_terminal(app, termios.B115200, True)
    wait_in_force(bin_dir, name, "115200-8-N-1-P")

    set_configured_back(bin_dir, name, app)
    os.close(app)


def test_set_of_another_speed_after_start_reaches_the_terminal(kovreld, bin_dir, tmp_path):
    _, name, app = virtual_server(kovreld, bin_dir, tmp_path)
    assert cli(bin_dir, "set", name, "serial", "-b", "57600") == (0, "", "")
    wait_until(lambda: terminal(app)[0] == termios.B57600, what="57600 on the terminal")
    wait_in_force(bin_dir, name, "57600-8-N-1-N")
    os.close(app)


@pytest.mark.parametrize("section", [
    ["packets", "-w", "5"],
    ["serial"],                       # sent as an empty `serial` element
    ["server", "-m", "3", "keepalive", "-i", "30"],
], ids=" ".join)
def test_set_of_anything_but_serial_settings_leaves_the_port_alone(kovreld, bin_dir, tmp_path, section):
    _, name, app = virtual_server(kovreld, bin_dir, tmp_path)
    change_terminal(app, termios.B115200, True)
    wait_in_force(bin_dir, name, "115200-8-N-1-P")

    assert cli(bin_dir, "set", name, *section) == (0, "", "")
    # A list is answered on the connection's thread after the updates of the set.
    assert wait_until(lambda: in_force(bin_dir, name), what="the open port listed") == "115200-8-N-1-P"
    assert terminal(app) == (termios.B115200, True)
    os.close(app)
