"""A port has the connection's settings before anyone can use it, and what an
application sets on a virtual port afterwards stays: the daemon changes the
terminal only when told to. Checked with the real daemon against applications
that open the port after `start` answers, the moment its link appears, and the
moment a rebuilt link appears after the last application left."""

import os
import termios
import xml.etree.ElementTree as ET

import pytest

from control_client import add, reply, request, start_daemon
from pty_helpers import EagerApplication, open_raw_pty

STARTS = 50
REBUILDS = 30
CONFIGURED = termios.B19200
OWN = termios.B57600


def element(path, virtual=True):
    flag = ' virtual="true"' if virtual else ""
    return (f'<connection port="{path}"{flag}><serial baudrate="19200" flowcontrol="none"/>'
            '<udp><local port="0"/></udp></connection>')


def speed(fd):
    return termios.tcgetattr(fd)[5]


def set_speed(fd, value):
    attributes = termios.tcgetattr(fd)
    attributes[4] = attributes[5] = value
    termios.tcsetattr(fd, termios.TCSANOW, attributes)


def set_own_settings(fd):
    """What an application sets for itself: another speed and XON/XOFF."""
    attributes = termios.tcgetattr(fd)
    attributes[0] |= termios.IXON | termios.IXOFF
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    set_speed(fd, OWN)


def keeps_own_settings(fd):
    attributes = termios.tcgetattr(fd)
    return attributes[5] == OWN and attributes[0] & termios.IXON != 0


def listed_serial(path):
    """The settings in force that `list` gives for `path`. They come from the
    connection's thread, after every task the start and the open gave it."""
    listing = ET.fromstring(request("<getlist/>"))
    for connection in listing.iter("connection"):
        if connection.get("port") == str(path):
            serial = connection.find("serial/serial")
            return serial.get("baudrate"), serial.get("flowcontrol")
    raise AssertionError(f"{path} is not listed")


def start(path):
    assert request(f'<start><connection port="{path}"/></start>') == reply("<success />")


def stop(path):
    assert request(f'<stop><connection port="{path}"/></stop>') == reply("<success />")


class SettingApplication(EagerApplication):
    """Opens the port at once (see EagerApplication), notes the speed it finds
    there and sets its own settings."""

    def __init__(self, path, old=None):
        self.speed_at_open = None
        super().__init__(path, old=old)

    def on_open(self, fd):
        self.speed_at_open = speed(fd)
        set_own_settings(fd)


class Tally:
    """Opens that found another speed than the configured one, and settings overwritten."""

    def __init__(self, what, rounds):
        self.what, self.rounds = what, rounds
        self.missed = self.overwritten = 0

    def observe(self, application, path):
        """Counts what `application` found at its open and whether its settings
        are still in force once the daemon has answered a listing."""
        application.wait_done()
        listed = listed_serial(path)
        self.missed += application.speed_at_open != CONFIGURED
        self.overwritten += not keeps_own_settings(application.fd) or listed != ("57600", "sw")

    def check(self):
        assert (self.missed, self.overwritten) == (0, 0), (
            f"of {self.rounds} {self.what}, {self.missed} opened without the configured speed "
            f"and {self.overwritten} had their own settings overwritten")


@pytest.mark.parametrize("opens", ["after-start-answers", "when-the-link-appears"])
def test_an_application_that_opens_the_port_at_once_finds_the_settings_and_keeps_its_own(
        kovreld, tmp_path, opens):
    start_daemon(kovreld)
    path = tmp_path / "port"
    assert add(element(path)) == reply("<success />")
    tally = Tally("starts", STARTS)
    for _ in range(STARTS):
        if opens == "when-the-link-appears":
            application = SettingApplication(path)
            start(path)
        else:
            start(path)
            application = SettingApplication(path)
        tally.observe(application, path)
        application.close()
        stop(path)
    tally.check()


def test_an_application_that_reopens_the_rebuilt_link_at_once_finds_the_settings_and_keeps_its_own(
        kovreld, tmp_path):
    start_daemon(kovreld)
    path = tmp_path / "port"
    assert add(element(path)) == reply("<success />")
    start(path)
    application = SettingApplication(path)
    application.wait_done()
    tally = Tally("rebuilds", REBUILDS)
    for _ in range(REBUILDS):
        # The last application leaves: the daemon makes a new terminal and link.
        old = os.readlink(path)
        application.close()
        application = SettingApplication(path, old)
        tally.observe(application, path)
    application.close()
    stop(path)
    tally.check()


def test_a_device_has_its_settings_when_start_answers(kovreld):
    start_daemon(kovreld)
    master, slave, device = open_raw_pty()
    try:
        assert add(element(device, virtual=False)) == reply("<success />")
        found = []
        for _ in range(STARTS):
            set_speed(slave, termios.B9600)  # as the last user left it
            start(device)
            found.append(speed(slave))
            stop(device)
        assert found == [CONFIGURED] * STARTS, (
            f"the device had its speed when start answered in {found.count(CONFIGURED)} of {STARTS} starts")
    finally:
        os.close(slave)
        os.close(master)
