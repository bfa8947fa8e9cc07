"""`kovrelcli show` against the real daemon: the full view and the selected
properties of a UDP, a raw server and a Telnet client connection. The
connections are made with plain control requests, not with kovrelcli."""

import subprocess

import pytest

from control_client import add, request, start_daemon
from kovreld_process import wait_until

UDP = ('<connection port="/tmp/u" virtual="true"><serial baudrate="19200" databits="7" parity="even"/>'
       '<packets pause="5" char="10"/><udp><local port="5000" v6="false"/>'
       '<remote host="127.0.0.1" port="5001"/><remote>localhost:5002</remote>'
       '<access incoming="first" outgoing="latest"/></udp></connection>')
SERVER = ('<connection port="/tmp/s" virtual="true"><server maxclients="3" ondemand="true" nagle="false">'
          '<local port="4000"/><keepalive enabled="false" idle="30"/><security encrypt="true" password="pw"/>'
          '</server></connection>')
TELNET_CLIENT = ('<connection port="/tmp/t"><client reconnect="1000"><remote>10.0.0.1:23</remote>'
                 '<telnet enabled="true" poll="500"/></client></connection>')

DEFAULT_SERIAL = ("serial.baudrate: 9600\nserial.databits: 8\nserial.parity: none\nserial.stopbits: 1\n"
                  "serial.flowcontrol: none\n")

UDP_FULL = ("name: /tmp/u\nvirtual: yes\nstarted: {started}\n"
            "serial.baudrate: 19200\nserial.databits: 7\nserial.parity: even\nserial.stopbits: 1\n"
            "serial.flowcontrol: none\n"
            "packets.pause: 5\npackets.char: 10\n"
            "access.incoming: first\naccess.outgoing: latest\n")

SERVER_FULL = ("name: /tmp/s\nvirtual: yes\nstarted: no\n" + DEFAULT_SERIAL + "packets.char: false\n"
               "server.maxclients: 3\nserver.ondemand: true\nserver.nagle: false\n"
               "access.incoming: all\naccess.outgoing: all\n"
               "telnet.enabled: false\ntelnet.poll: 0\n"
               "security.encrypt: true\nsecurity.password: ********\n"
               "keepalive.enabled: false\nkeepalive.idle: 30\nkeepalive.interval: 1\nkeepalive.count: 9\n")

CLIENT_FULL = ("name: /tmp/t\nvirtual: no\nstarted: no\n" + DEFAULT_SERIAL + "packets.char: false\n"
               "client.reconnect: 1000\nclient.ondemand: false\nclient.nagle: true\n"
               "access.incoming: all\naccess.outgoing: all\n"
               "telnet.enabled: true\ntelnet.poll: 500\n"
               "security.encrypt: false\nsecurity.password: \n"
               "keepalive.enabled: true\nkeepalive.idle: 7\nkeepalive.interval: 1\nkeepalive.count: 9\n")

VIEWS = [
    # name, words after the name, expected output
    ("/tmp/u", [], UDP_FULL.format(started="no")),
    ("/tmp/s", [], SERVER_FULL),
    ("/tmp/t", [], CLIENT_FULL),
    # One selector: the bare value.
    ("/tmp/t", ["-t"], "client\n"),
    ("/tmp/u", ["serial", "-b"], "19200\n"),
    ("/tmp/u", ["packets", "-c"], "10\n"),
    ("/tmp/s", ["packets", "-c"], "\n"),
    ("/tmp/s", ["server", "-m"], "3\n"),
    ("/tmp/u", ["udp", "-r"], "127.0.0.1:5001\nlocalhost:5002\n"),
    ("/tmp/u", ["udp", "-l"], "5000\nno\n"),
    ("/tmp/t", ["client", "keepalive", "-i"], "7\n"),
    ("/tmp/t", ["client", "-r"], "10.0.0.1:23\n"),
    # Several selectors: prefixed lines; a section without flags prints all of it.
    ("/tmp/t", ["-t", "serial"], ".type: client\n" + DEFAULT_SERIAL.replace("databits", "charsize")),
    ("/tmp/u", ["serial", "-b", "-p"], "serial.baudrate: 19200\nserial.parity: even\n"),
    ("/tmp/u", ["serial", "-b", "-b"], "serial.baudrate: 19200\n"),
    ("/tmp/u", ["serial"], "serial.baudrate: 19200\nserial.charsize: 7\nserial.parity: even\nserial.stopbits: 1\n"
                           "serial.flowcontrol: none\n"),
    ("/tmp/u", ["packets"], "packets.pause: 5\npackets.char: 10\n"),
    ("/tmp/u", ["packets", "-c", "-b", "-w", "-p"], "packets.pause: 5\npackets.wait: 0\npackets.bytes: 0\n"
                                                     "packets.char: 10\n"),
    ("/tmp/u", ["udp"], "access.incoming: first\naccess.outgoing: latest\n"),
    ("/tmp/u", ["udp", "-r", "-l", "-o", "-i"], "udp.incoming: first\nudp.outgoing: latest\nudp.port: 5000\n"
                                                "udp.IPv: no\nudp.remote: 127.0.0.1:5001\nudp.remote: localhost:5002\n"),
    ("/tmp/s", ["server", "-l", "-m"], "server.maxclients: 3\nserver.port: 4000\nserver.IPv: \n"),
    ("/tmp/s", ["server", "keepalive"], "keepalive.enabled: false\nkeepalive.idle: 30\nkeepalive.interval: 1\n"
                                        "keepalive.count: 9\n"),
    ("/tmp/s", ["server", "keepalive", "-c", "-I", "-i", "-e"],
     "keepalive.enabled: no\nkeepalive.idle: 30\nkeepalive.interval: 1\nkeepalive.count: 9\n"),
    # The TCP options' own flags show what the daemon reports, the password masked.
    ("/tmp/s", ["server", "-n", "-d", "-e", "-p"],
     "server.password: ********\nserver.encrypt: yes\nserver.ondemand: yes\nserver.nagle: no\n"),
    ("/tmp/s", ["server", "-p"], "********\n"),
    ("/tmp/t", ["client", "-R", "keepalive", "-i"], "client.reconnect: 1000\nkeepalive.idle: 7\n"),
    ("/tmp/t", ["client", "telnet"], "telnet.enabled: true\ntelnet.poll: 500\n"),
    ("/tmp/t", ["client", "telnet", "-p", "-e"], "telnet.enabled: yes\ntelnet.poll: 500\n"),
    ("/tmp/t", ["client", "-i", "-r", "-R"], "client.reconnect: 1000\nclient.incoming: all\n"
                                             "client.remote: 10.0.0.1:23\n"),
    ("/tmp/t", ["-t", "client", "-R"], ".type: client\nclient.reconnect: 1000\n"),
]


def show(bin_dir, *words, input=None):
    done = subprocess.run([f"{bin_dir}/kovrelcli", "-q", "show", *words], capture_output=True, text=True,
                          timeout=60, input=input)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def connections(kovreld):
    process = start_daemon(kovreld)
    for element in (UDP, SERVER, TELNET_CLIENT):
        assert "<success />" in add(element)
    return process


def test_views(connections, bin_dir):
    # One daemon for the whole table; each row names what went wrong.
    failures = []
    for name, words, expected in VIEWS:
        got = show(bin_dir, name, *words)
        if got != (0, expected, ""):
            failures.append((name, words, got))
    assert failures == []


def test_running_connection_shows_its_settings_not_its_device(connections, bin_dir):
    assert "<success />" in request('<start><connection port="/tmp/u"/></start>')
    wait_until(lambda: 'started="true"' in request('<show applyto="/tmp/u"/>'), what="started")
    assert show(bin_dir, "/tmp/u") == (0, UDP_FULL.format(started="yes"), "")
    assert show(bin_dir, "/tmp/u", "serial", "-d") == (0, "7\n", "")


MISMATCH = "{0} subcommand is specified for non-{0} connection\nRun with --help for more information.\n"


@pytest.mark.parametrize("name,words,out,err", [
    ("/tmp/u", ["client"], "", MISMATCH.format("client")),
    ("/tmp/s", ["udp", "-l"], "", MISMATCH.format("udp")),
    ("/tmp/t", ["server"], "", MISMATCH.format("server")),
    # What earlier sections printed stays printed.
    ("/tmp/t", ["serial", "-b", "-p", "udp"], "serial.baudrate: 9600\nserial.parity: none\n", MISMATCH.format("udp")),
    ("/tmp/none", [], "", "not found\n"),
], ids=["udp as client", "server as udp", "client as server", "after serial", "unknown name"])
def test_refusals(connections, bin_dir, name, words, out, err):
    assert show(bin_dir, name, *words) == (1, out, err)
