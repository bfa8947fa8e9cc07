"""`kovrelcli add` and `set` against the real daemon. What the daemon then holds
is read back with plain control requests (export), never with kovrelcli."""

import os
import subprocess
import xml.etree.ElementTree as ET

import pytest

from control_client import add, request, start_daemon
from kovreld_process import wait_until

NAME = "/tmp/c"


def flatten(element, prefix=""):
    """Every attribute of the element and below as {"/child/child@name": value};
    remotes are numbered, since there may be several."""
    values = {f"{prefix}@{key}": value for key, value in element.attrib.items()}
    remotes = 0
    for child in element:
        key = f"{prefix}/{child.tag}"
        if child.tag == "remote":
            key, remotes = f"{key}[{remotes}]", remotes + 1
        values.update(flatten(child, key))
    return values


def held(name):
    """The connection as the daemon holds it, passwords in clear, without its live part."""
    reply = request(f'<export><connection port="{name}"/></export>')
    connection = ET.fromstring(reply).find("list/connection")
    assert connection is not None, reply
    return {key: value for key, value in flatten(connection).items()
            if not key.startswith("/serial/serial") and key != "@started"}


def cli(bin_dir, *words, input=None):
    done = subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", *words], capture_output=True, text=True,
                          timeout=60, input=input)
    return done.returncode, done.stdout, done.stderr


def defaults(kind):
    """What a connection of this kind holds when nothing but its kind is given."""
    name = f"/tmp/defaults-{kind}"
    assert "<success />" in add(f'<connection port="{name}" virtual="true"><{kind}/></connection>')
    values = held(name)
    assert "<success />" in request(f'<delete><connection port="{name}"/></delete>')
    return {key: value for key, value in values.items() if key != "@port"}


def changed(base, changes):
    return {**base, **changes}


ADDED = [
    # words after the name's option, kind, changes against the kind's defaults
    (["udp"], "udp", {}),
    (["udp", "-l", "5000", "-4", "-r", "127.0.0.1:5001", "localhost:5002", "-i", "first", "-o", "latest"], "udp",
     {"/udp/local@port": "5000", "/udp/local@v6": "false", "/udp/remote[0]@host": "127.0.0.1",
      "/udp/remote[0]@port": "5001", "/udp/remote[1]@host": "localhost", "/udp/remote[1]@port": "5002",
      "/udp/access@incoming": "first", "/udp/access@outgoing": "latest"}),
    (["serial", "-b", "115200", "-d", "7", "-p", "odd", "-s", "2", "-f", "sw", "udp"], "udp",
     {"/serial@baudrate": "115200", "/serial@databits": "7", "/serial@parity": "odd", "/serial@stopbits": "2",
      "/serial@flowcontrol": "sw"}),
    (["packets", "-p", "10", "-w", "20", "-b", "64", "-c", "13", "udp"], "udp",
     {"/packets@pause": "10", "/packets@wait": "20", "/packets@bytes": "64", "/packets@char": "13"}),
    (["server", "-l", "4000", "-6", "-m", "3", "-d", "-N", "-p", "pw", "-e", "-i", "last", "keepalive", "-E",
      "-i", "30", "-I", "5", "-c", "4"], "server",
     {"/server@maxclients": "3", "/server@ondemand": "true", "/server@nagle": "false",
      "/server/local@port": "4000", "/server/local@v6": "true", "/server/access@incoming": "last",
      "/server/security@password": "pw", "/server/security@encrypt": "true",
      "/server/keepalive@enabled": "false", "/server/keepalive@idle": "30", "/server/keepalive@interval": "5",
      "/server/keepalive@count": "4"}),
    (["client", "-r", "h:23", "-R", "1000", "telnet", "-e", "-p", "500"], "client",
     {"/client@reconnect": "1000", "/client/remote[0]@host": "h", "/client/remote[0]@port": "23",
      "/client/telnet@enabled": "true", "/client/telnet@poll": "500"}),
]


@pytest.mark.parametrize("virtual", [True, False], ids=["virtual", "real"])
def test_add(kovreld, bin_dir, virtual):
    start_daemon(kovreld)
    base = {kind: defaults(kind) for kind in ("udp", "client", "server")}
    failures = []
    for index, (words, kind, changes) in enumerate(ADDED):
        name = f"{NAME}{index}"
        result = cli(bin_dir, "add", "-v" if virtual else "-r", name, *words)
        expected = changed(base[kind], {"@port": name, "@virtual": "true" if virtual else "false", **changes})
        if result != (0, "", "") or held(name) != expected:
            failures.append((words, result, held(name) if result[0] == 0 else None, expected))
    assert failures == []


def test_add_under_a_nested_folder_and_twice(kovreld, bin_dir, tmp_path):
    start_daemon(kovreld)
    folder = tmp_path / "dev" / "serial"
    folder.mkdir(parents=True)
    name = str(folder / "ttyV0")
    assert cli(bin_dir, "add", "-v", name, "udp") == (0, "", "")
    assert held(name)["@port"] == name
    assert cli(bin_dir, "add", "-v", name, "udp") == (1, "", "already exist\n")
    # The folder must exist: nothing reaches the daemon otherwise.
    missing = str(tmp_path / "gone" / "ttyV1")
    assert cli(bin_dir, "add", "-v", missing, "udp")[0] == 106
    names = ET.fromstring(request('<getlist names_only="true" stat="false"/>')).iter("connection")
    assert [connection.get("port") for connection in names] == [name]


def test_add_reads_the_password_from_standard_input(kovreld, bin_dir):
    start_daemon(kovreld)
    assert cli(bin_dir, "add", "-v", NAME, "client", "-e", "-p", "-", input="pass word\nnext\n") == (0, "", "")
    assert held(NAME)["/client/security@password"] == "pass word"
    assert cli(bin_dir, "set", NAME, "client", "-p", "-", input="\n") == (0, "", "")
    assert held(NAME)["/client/security@password"] == ""
    assert held(NAME)["/client/security@encrypt"] == "true"


UDP = (f'<connection port="{NAME}" virtual="true"><packets char="13"/><udp><local port="5000"/>'
       '<remote host="127.0.0.1" port="5001"/></udp></connection>')
SERVER = f'<connection port="{NAME}" virtual="true"><server><local port="4000"/></server></connection>'
CLIENT = f'<connection port="{NAME}" virtual="true"><client><remote>h:1</remote></client></connection>'

RUNNING_CHANGE = "can't change '{}' when connection is running\n"

SET = [
    # id, connection, words after `set NAME`, changes, failure text while running (None: changes apply)
    ("baud rate", UDP, ["serial", "-b", "19200"], {"/serial@baudrate": "19200"}, None),
    ("parity", UDP, ["serial", "-p", "space"], {"/serial@parity": "space"}, None),
    ("wait", UDP, ["packets", "-w", "50"], {"/packets@wait": "50"}, None),
    ("no delimiter", UDP, ["packets", "-C"], {"/packets@char": "false"}, None),
    ("outgoing", UDP, ["udp", "-o", "first"], {"/udp/access@outgoing": "first"}, None),
    ("local port", UDP, ["udp", "-l", "6000", "-6"], {"/udp/local@port": "6000", "/udp/local@v6": "true"},
     RUNNING_CHANGE.format("local")),
    ("remote", UDP, ["udp", "-r", "127.0.0.1:7000"], {"/udp/remote[0]@port": "7000"},
     RUNNING_CHANGE.format("remote")),
    ("client limit", SERVER, ["server", "-m", "7"], {"/server@maxclients": "7"}, None),
    ("keepalive", SERVER, ["server", "keepalive", "-E", "-c", "3"],
     {"/server/keepalive@enabled": "false", "/server/keepalive@count": "3"}, None),
    ("on demand", SERVER, ["server", "-d"], {"/server@ondemand": "true"}, None),
    ("no reconnect", CLIENT, ["client", "-R", "0"], {"/client@reconnect": "0"}, None),
    ("telnet", CLIENT, ["client", "telnet", "-e", "-p", "100"],
     {"/client/telnet@enabled": "true", "/client/telnet@poll": "100"}, None),
    ("remotes", CLIENT, ["client", "-r", "h2:2", "h3:3"],
     {"/client/remote[0]@host": "h2", "/client/remote[0]@port": "2", "/client/remote[1]@host": "h3",
      "/client/remote[1]@port": "3"}, None),
]

# TCP connections cannot be started yet: they are changed while stopped only.
SET_RUNS = [pytest.param(element, words, changes, failure if running else None, running,
                         id=f"{label}, {'running' if running else 'stopped'}")
            for label, element, words, changes, failure in SET
            for running in ((False, True) if element == UDP else (False,))]


@pytest.mark.parametrize("element,words,changes,failure,running", SET_RUNS)
def test_set(kovreld, bin_dir, element, words, changes, failure, running):
    start_daemon(kovreld)
    assert "<success />" in add(element)
    if running:
        assert "<success />" in request(f'<start><connection port="{NAME}"/></start>')
        wait_until(lambda: 'started="true"' in request(f'<show applyto="{NAME}"/>'), what="started")
    before = held(NAME)
    result = cli(bin_dir, "set", NAME, *words)
    if failure:
        assert result == (1, "", failure)
        assert held(NAME) == before
    else:
        assert result == (0, "", "")
        assert held(NAME) == changed(before, changes)


def test_set_of_an_unknown_name(kovreld, bin_dir):
    start_daemon(kovreld)
    assert cli(bin_dir, "set", "/tmp/none", "serial", "-b", "300") == (1, "", "not found\n")


def test_set_with_an_empty_number_changes_nothing(kovreld, bin_dir):
    start_daemon(kovreld)
    assert "<success />" in add(CLIENT)
    before = held(NAME)
    # Sent as 0, the first would stop the client from ever reconnecting.
    assert before["/client@reconnect"] != "0"
    failures = []
    for words in (["client", "-R", ""], ["client", "telnet", "-p", ""], ["packets", "-w", "20", "-b", ""]):
        result = cli(bin_dir, "set", NAME, *words)
        if result[0] != 105 or held(NAME) != before:
            failures.append((words, result, held(NAME)))
    assert failures == []
