"""Text that kovrelcli prints from a reply cannot drive the terminal: control
characters come out as \\n, \\r or \\xNN, as in the daemon's log lines."""

import os
import subprocess

import pytest

from client_output import without_banner
from fake_control_server import reply

ESC = "\x1b[2J\x07"  # clear the screen, ring the bell
ESCAPED = "\\x1b[2J\\x07"

CASES = [
    # id, words, reply body, exit status, output after the banner, error output
    ("names", ["list", "-n"],
     f'<list><connection port="/tmp/a{ESC}" /><connection port="/tmp/b&#10;/tmp/forged" /></list>', 0,
     f"/tmp/a{ESCAPED}\n/tmp/b\\n/tmp/forged\n", ""),
    # Messages keep their line ends: the daemon joins one line per connection.
    ("success", ["stop", "a", "b"], f"<success>a: {ESC}&#13;\nb: ok\n</success>", 0,
     f"a: {ESCAPED}\\r\nb: ok\n", ""),
    ("failure", ["start", "a"], f"<failure>{ESC}</failure>", 1, "", f"a: {ESCAPED}\n"),
    ("version", ["version"], f"<version>9{ESC}</version>", 0, f"9{ESCAPED}\n", ""),
    ("loglevel", ["loglevel"], f"<loglevel>{ESC}</loglevel>", 0, f"{ESCAPED}\n", ""),
    ("show full", ["show", "x"],
     f'<connection port="x{ESC}" virtual="true"><packets char="{ESC}" /></connection>', 0,
     f"name: x{ESCAPED}\nvirtual: yes\nstarted: no\npackets.char: {ESCAPED}\n", ""),
    ("show selected", ["show", "x", "client", "-r", "-p"],
     f'<connection port="x"><client><remote>h{ESC}:1</remote>'
     f'<security password="{ESC}" /></client></connection>', 0,
     f"client.remote: h{ESCAPED}:1\nclient.password: {ESCAPED}\n", ""),
]


@pytest.mark.parametrize("words,body,status,out,err", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_reply_text_is_escaped(kovrelcli, control_server, words, body, status, out, err):
    control_server(default=reply(body))
    result = kovrelcli(*words)
    assert (result.returncode, without_banner(result.stdout), result.stderr) == (status, out, err)


def test_raw_echo_is_escaped_but_keeps_its_lines(kovrelcli, control_server):
    # A daemon's writer escapes control characters itself; a stranger on the
    # socket may not.
    raw = '<kovrel version="7.0">\r\n\t<success>\x1b[31mred</success>\n</kovrel>\n'
    control_server(default=raw.encode())
    result = kovrelcli("-q", "-v", "start", "a")
    assert result.returncode == 0
    assert result.stdout == (
        '<kovrel version="7.0">\\r\n\t<success>\\x1b[31mred</success>\n</kovrel>\n\n'
        "command:success\n\\x1b[31mred\n")


# A name's bytes, what a daemon echoes of it in a reply (raw, or with \xNN as
# its replies write such bytes), and how kovrelcli prints it.
ODD_NAMES = [
    ("control", b"/tmp/a\x01b", [b"/tmp/a&#1;b", b"/tmp/a\\x01b"], b"/tmp/a\\x01b"),
    ("escape", b"/tmp/\x1b[2J", [b"/tmp/\x1b[2J", b"/tmp/\\x1b[2J"], b"/tmp/\\x1b[2J"),
    ("line end", b"/tmp/n\nforged", [b"/tmp/n\\nforged"], b"/tmp/n\\nforged"),
    ("invalid utf-8", b"/tmp/\xff\xfe", [b"/tmp/\xff\xfe", b"/tmp/\\xff\\xfe"], b"/tmp/\\xff\\xfe"),
    ("c1 control", b"/tmp/\xc2\x9b" b"31m", [b"/tmp/\xc2\x9b" b"31m"], b"/tmp/\\xc2\\x9b" b"31m"),
]

ODD_ECHOES = [(name, echo, printed) for _, name, echoes, printed in ODD_NAMES for echo in echoes]
ODD_ECHO_IDS = [label + (", escaped echo" if b"\\" in echo else ", raw echo")
                for label, _, echoes, _ in ODD_NAMES for echo in echoes]


def reply_bytes(body):
    return b'<kovrel version="7.0">\n\t' + body + b"\n</kovrel>\n"


def run_bytes(bin_dir, *words):
    done = subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", *words], capture_output=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("command", ["start", "stop", "delete"])
@pytest.mark.parametrize("name,echo,printed", ODD_ECHOES, ids=ODD_ECHO_IDS)
def test_a_missing_odd_name_beside_a_found_one_is_reported_escaped(bin_dir, control_server, command, name, echo,
                                                                    printed):
    control_server(default=reply_bytes(b"<success>" + echo + b": not found\n</success>"))
    assert run_bytes(bin_dir, command, "/tmp/good", name) == (1, b"", printed + b": not found\n")


@pytest.mark.parametrize("name,echo,printed", ODD_ECHOES, ids=ODD_ECHO_IDS)
def test_odd_names_all_missing_are_reported_escaped(bin_dir, control_server, name, echo, printed):
    control_server(default=reply_bytes(b"<failure>" + echo + b": not found\n/tmp/none: not found\n</failure>"))
    assert run_bytes(bin_dir, "stop", name, "/tmp/none") == (1, b"", printed + b": not found\n/tmp/none: not found\n")


@pytest.mark.parametrize("command", ["stop", "export"])
@pytest.mark.parametrize("name,printed", [(n[1], n[3]) for n in ODD_NAMES], ids=[n[0] for n in ODD_NAMES])
def test_a_single_missing_odd_name_is_reported_escaped(bin_dir, control_server, command, name, printed):
    control_server(default=reply("<failure>not found</failure>"))
    assert run_bytes(bin_dir, command, name) == (1, b"", printed + b": not found\n")
