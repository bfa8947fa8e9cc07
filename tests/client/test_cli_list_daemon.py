"""`kovrelcli list` and `export` against the real daemon. The connections are
made with plain control requests, not with kovrelcli."""

import os
import subprocess
import xml.etree.ElementTree as ET

import pytest

from control_client import add, request, start_daemon
from kovreld_process import wait_until

SESSION = "/var/lib/Vantorhaus/kovrel/session.xml"

# Over 255 characters, in parts a file system accepts (it is never started).
LONG = "/tmp/" + "l" * 200 + "/" + "m" * 100

UDP = ('<connection port="/tmp/u" virtual="true"><serial baudrate="19200"/>'
       '<udp><local port="5000" v6="false"/><remote host="127.0.0.1" port="5001"/>'
       '<remote>localhost:5002</remote></udp></connection>')
SERVER = '<connection port="/tmp/s" virtual="true"><server><local port="4000"/></server></connection>'
TELNET_CLIENT = ('<connection port="/tmp/t"><serial flowcontrol="hw" stopbits="2"/><client><remote>10.0.0.1:23'
                 '</remote><telnet enabled="true"/></client></connection>')
RAW_CLIENT = ('<connection port="/dev/ttyS9"><client><remote>h1:1</remote><remote host="::1" port="2"/>'
              '</client></connection>')
LONG_UDP = f'<connection port="{LONG}"><udp/></connection>'
NAMES = ["/tmp/u", "/tmp/s", "/tmp/t", "/dev/ttyS9", LONG]

# Cells of each row: kind, name, serial, (~) transport, mode, address, count, (|) state.
ROWS = [
    ["virtual", "/tmp/u", "19200-8-N-1-N", "", "udp", "4:5000", "", "ok"],
    ["virtual", "/tmp/s", "9600-8-N-1-N", "raw", "server", ":4000", "0 connection(s)", "stopped"],
    ["real", "/tmp/t", "9600-8-N-2-P", "telnet", "client", "10.0.0.1:23", "0 connection(s)", "stopped"],
    ["real", "/dev/ttyS9", "9600-8-N-1-N", "raw", "client", "2 addresses", "0 connection(s)", "stopped"],
    ["real", LONG, "9600-8-N-1-N", "", "udp", "NO PORT", "", "stopped"],
]
# The one running connection's counters (nothing was sent).
COUNTERS = {0: [["/tmp/u", "0", "0", ""]]}


def aligned(rows, counters):
    """The table as the client lays it out: every cell padded to its column's
    widest cell and followed by a blank; counters right-aligned."""
    widths = {}
    for row in rows:
        for column, cell in enumerate(row):
            widths[column] = max(widths.get(column, 0), len(cell))
    for lines in counters.values():
        for line in lines:
            for column, cell in enumerate(line, start=8):
                widths[column] = max(widths.get(column, 0), len(cell))
    text = ""
    for index, row in enumerate(rows):
        cells = [cell.ljust(widths[column]) + " " for column, cell in enumerate(row)]
        text += "".join(cells[:3]) + "~ " + "".join(cells[3:7]) + "| " + cells[7] + "\n"
        for line in counters.get(index, []):
            padded = [cell.rjust(widths[column]) if column in (9, 10) else cell.ljust(widths[column])
                      for column, cell in enumerate(line, start=8)]
            text += "".join(f"\t{cell} " for cell in padded) + "\n"
    return text


def cli(bin_dir, *words):
    done = subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", *words], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def daemon(kovreld):
    process = start_daemon(kovreld)
    for element in (UDP, SERVER, TELNET_CLIENT, RAW_CLIENT, LONG_UDP):
        assert "<success />" in add(element)
    assert "<success />" in request('<start><connection port="/tmp/u"/></start>')
    # The open port's own settings are nested in the configured ones.
    wait_until(lambda: request('<show applyto="/tmp/u"/>').count("<serial") == 2, what="/tmp/u open")
    return process


def test_table(daemon, bin_dir):
    assert cli(bin_dir, "list") == (0, aligned(ROWS, {}), "")
    assert cli(bin_dir, "list", "-s") == (0, aligned(ROWS, COUNTERS), "")
    assert cli(bin_dir, "list", "-n") == (0, "".join(name + "\n" for name in NAMES), "")


def test_empty_daemon_lists_nothing(kovreld, bin_dir):
    start_daemon(kovreld)
    for words in (["list"], ["list", "--stat"], ["list", "-n"]):
        assert cli(bin_dir, *words) == (0, "", "")


def test_export_loads_back_into_a_fresh_daemon(kovreld, daemon, bin_dir):
    status, document, err = cli(bin_dir, "export", *NAMES)
    assert (status, err) == (0, "")
    assert document.startswith('<?xml version="1.0"?>\n<kovrel version="7.0">\n\t<list>\n')
    exported = ET.fromstring(document).find("list")
    assert [connection.get("port") for connection in exported] == NAMES

    assert "<success />" in request("<delete all=\"true\"/>")
    assert daemon.stop() == 0
    with open(SESSION, "w") as session:
        session.write(document)
    start_daemon(kovreld)
    names = "".join(f'<connection port="{name}"/>' for name in NAMES)
    wait_until(lambda: request(f"<export>{names}</export>").count("<serial") == len(NAMES) + 1,
               what="/tmp/u open again")
    again = ET.fromstring(request(f"<export>{names}</export>")).find("list")
    assert ET.tostring(again) == ET.tostring(exported)


def test_export_without_names_fails(daemon, bin_dir):
    status, out, err = cli(bin_dir, "export")
    assert (status, out) == (1, "") and err != ""
