"""Text that kovrelcli prints from a reply cannot drive the terminal: control
characters come out as \\n, \\r or \\xNN, as in the daemon's log lines."""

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
