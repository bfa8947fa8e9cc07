"""The requests of `add` and `set`, byte for byte, and their refusals, against
a fake control server that records what arrives."""

import subprocess

import pytest

from client_output import without_banner
from fake_control_server import reply

HINT = "Run with --help for more information.\n"


def request(element, body, virtual=None):
    """An edit request around one `connection` element named /tmp/c."""
    attributes = ' port="/tmp/c"' + ("" if virtual is None else f' virtual="{virtual}"')
    inner = "".join(f"\t\t\t{line}\n" for line in body)
    connection = (f"\t\t<connection{attributes}>\n{inner}\t\t</connection>\n" if body
                  else f"\t\t<connection{attributes} />\n")
    return f'<kovrel version="7.0">\n\t<{element}>\n{connection}\t</{element}>\n</kovrel>\n'.encode()


def add(*body, virtual="true"):
    return request("add", body, virtual)


def update(*body):
    return request("update", body)


SENT = [
    # words, request
    (["add", "-v", "/tmp/c", "udp", "-l", "5000"], add("<udp>", '\t<local port="5000" />', "</udp>")),
    (["add", "-r", "/tmp/c", "server", "-l", "4000", "-6"],
     add("<server>", '\t<local port="4000" v6="true" />', "</server>", virtual="false")),
    (["add", "-r", "/tmp/c", "server", "-l", "4000", "-4"],
     add("<server>", '\t<local port="4000" v6="false" />', "</server>", virtual="false")),
    (["add", "--virtual=/tmp/c", "client"], add("<client />")),
    (["set", "/tmp/c", "serial"], update("<serial />")),
    (["set", "/tmp/c", "serial", "-f", "hw", "-s", "1.5", "-p", "mark", "--data-bits", "7", "-b", "0x2580"],
     update('<serial baudrate="9600" databits="7" parity="mark" stopbits="1.5" flowcontrol="hw" />')),
    (["set", "/tmp/c", "packets", "-C"], update('<packets char="false" />')),
    (["set", "/tmp/c", "packets", "-c", "13", "-b", "64", "-w", "20", "-p", "10"],
     update('<packets pause="10" wait="20" bytes="64" char="13" />')),
    (["set", "/tmp/c", "packets", "-c", "0"], update('<packets char="0" />')),
    (["set", "/tmp/c", "client", "telnet"], update("<client>", "\t<telnet />", "</client>")),
    (["set", "/tmp/c", "client", "-r", "h1:1", "h2:2", "-r", "h3:3"],
     update("<client>", "\t<remote>h1:1</remote>", "\t<remote>h2:2</remote>", "\t<remote>h3:3</remote>",
            "</client>")),
    (["set", "/tmp/c", "client", "-E", "keepalive", "-e", "-i", "30"],
     update("<client>", '\t<keepalive enabled="true" idle="30" />', '\t<security encrypt="false" />',
            "</client>")),
    (["set", "/tmp/c", "server", "keepalive"],
     update("<server>", "\t<keepalive />", "</server>")),
    # Every attribute of a server, in the fixed order whatever the order typed.
    (["set", "/tmp/c", "server", "-o", "last", "-i", "first", "-n", "-d", "-m", "4", "-l", "4001", "-p", "pw",
      "-e", "keepalive", "-c", "3", "-I", "2", "-i", "5", "-E"],
     update('<server maxclients="4" ondemand="true" nagle="true">',
            '\t<keepalive enabled="false" idle="5" interval="2" count="3" />',
            '\t<security password="pw" encrypt="true" />',
            '\t<access incoming="first" outgoing="last" />',
            '\t<local port="4001" />', "</server>")),
    (["set", "/tmp/c", "client", "-R", "0", "-D", "--no-nagle", "telnet", "-p", "250", "--enabled"],
     update('<client reconnect="0" ondemand="false" nagle="false">',
            '\t<telnet enabled="true" poll="250" />', "</client>")),
    # Flags: the last occurrence wins, an explicit value is read as a boolean.
    (["set", "/tmp/c", "client", "-e", "-E", "-e", "telnet", "--disable"],
     update("<client>", '\t<telnet enabled="false" />', '\t<security encrypt="true" />', "</client>")),
    (["set", "/tmp/c", "client", "--encrypt=false", "--nagle=yes"],
     update('<client nagle="true">', '\t<security encrypt="false" />', "</client>")),
    (["set", "/tmp/c", "udp", "-i", "none", "-r", "[::1]:7", "-o", "latest"],
     update("<udp>", '\t<access incoming="none" outgoing="latest" />', "\t<remote>[::1]:7</remote>", "</udp>")),
    (["set", "/tmp/c", "serial", "-b", "115200", "packets", "-w", "5"],
     update('<serial baudrate="115200" />', '<packets wait="5" />')),
    # 0 is a speed the daemon sets: it hangs the line up.
    (["set", "/tmp/c", "serial", "-b", "0"], update('<serial baudrate="0" />')),
    (["add", "-v", "/tmp/c", "serial", "-b", "0", "udp"], add('<serial baudrate="0" />', "<udp />")),
    (["add", "-v", "/tmp/c", "serial", "-b", "115200", "udp"], add('<serial baudrate="115200" />', "<udp />")),
    (["set", "/tmp/c", "serial", "-b", "4000000"], update('<serial baudrate="4000000" />')),
    # An explicit 0 turns these off and is sent; only an empty value is refused.
    (["set", "/tmp/c", "packets", "-p", "0", "-w", "0", "-b", "0"],
     update('<packets pause="0" wait="0" bytes="0" />')),
    (["set", "/tmp/c", "server", "-m", "0", "telnet", "-p", "0"],
     update('<server maxclients="0">', '\t<telnet poll="0" />', "</server>")),
    # Special characters travel as XML escapes.
    (["set", "/tmp/c", "client", "-p", 'a"<&>b'], update("<client>", '\t<security password="a&quot;&lt;&amp;>b" />',
                                                          "</client>")),
]


def words_id(value):
    """Words as typed in a shell, an empty one as ''."""
    return " ".join(word or "''" for word in value) if isinstance(value, list) else "-"


@pytest.mark.parametrize("words,sent", SENT, ids=words_id)
def test_request_bytes(kovrelcli, control_server, words, sent):
    server = control_server()
    result = kovrelcli("-q", *words)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert server.requests == [sent]


REFUSED = [
    # words, exit status, first line of the error (None: CLI11's own text)
    (["add", "udp"], 106, "Either --virtual or --real parameter is required"),
    (["add", "-v", "", "udp"], 106, "Either --virtual or --real parameter is required"),
    (["add", "-v", "relative/path", "udp"], 106, "Path to serial device should be absolute"),
    (["add", "-r", "/no/such/dir/x", "udp"], 106, "/no/such/dir does not exist or is not a directory."),
    (["add", "-v", "/etc/passwd/x", "udp"], 106, "/etc/passwd does not exist or is not a directory."),
    (["add", "-v", "/tmp/x"], 106, "udp, client or server subcommand is required"),
    (["add", "-v", "/tmp/x", "serial", "-b", "9600"], 106, "udp, client or server subcommand is required"),
    (["set", "/tmp/x", "client", "server"], 108, "client excludes server"),
    (["set", "/tmp/x", "udp", "client"], 108, "udp excludes client"),
    (["set", "/tmp/x", "udp", "server"], 108, "udp excludes server"),
    (["set", "/tmp/x", "udp", "client", "server"], 108, "udp excludes client"),
    (["set", "/tmp/x", "client", "-i", "first", "telnet", "-E"], 108, "telnet excludes --incoming"),
    (["set", "/tmp/x", "server", "-o", "all", "telnet"], 108, "telnet excludes --outgoing"),
    (["set", "/tmp/x", "serial", "-b", "9600", "udp", "client"], 108, "udp excludes client"),
    (["set", "/tmp/x", "server", "-m", "-1"], 104, None),
    (["set", "/tmp/x", "client", "--encrypt=maybe"], 104, None),
    (["set", "/tmp/x", "client", "keepalive", "--enabled=perhaps"], 104, None),
    (["set", "/tmp/x", "serial", "-d", "9"], 105, None),
    (["set", "/tmp/x", "serial", "-p", "None"], 105, None),
    (["set", "/tmp/x", "packets", "-c", "256"], 105, None),
    (["set", "/tmp/x", "client", "keepalive", "-i", "0"], 105, None),
    (["set", "/tmp/x", "server", "keepalive", "-c", "256"], 105, None),
    (["set", "/tmp/x", "udp", "-i", "everyone"], 105, None),
    (["set", "/tmp/x", "packets", "-c", "13", "-C"], 108, None),
    (["set", "/tmp/x", "udp", "-o", "all", "-o", "none"], 114, None),
    (["set", "/tmp/x", "client", "-p", "a", "-p", "b"], 114, None),
    (["set", "/tmp/x", "udp", "-6"], 107, None),
]


@pytest.mark.parametrize("words,status,message", REFUSED, ids=words_id)
def test_refusal_sends_nothing(kovrelcli, control_server, words, status, message):
    server = control_server()
    result = kovrelcli(*words)
    assert result.returncode == status, result.stderr
    assert result.stderr.endswith(HINT)
    if message is not None:
        assert result.stderr == message + "\n" + HINT
    assert server.requests == []


@pytest.fixture
def refused_edit(kovrelcli, control_server):
    """Runs `add -v /tmp/c` or `set /tmp/c` with the words, checks that nothing
    reached the control socket, and gives the exit status and error text."""
    def run(command, *words):
        server = control_server()
        head = ["add", "-v", "/tmp/c"] if command == "add" else ["set", "/tmp/c"]
        result = kovrelcli(*head, *words)
        assert server.requests == []
        return result.returncode, result.stderr

    return run


SPEEDS = ("0 (hang up), 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, "
          "57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 2000000, 3000000, "
          "3500000, 4000000")


# An empty value (an unset shell variable) would be sent as 0, which hangs the
# line up; a speed outside the daemon's table would be answered 0 and not set.
@pytest.mark.parametrize("command", ["add", "set"])
@pytest.mark.parametrize("speed", ["", "1500000", "2500000", "250000", "115201", "-1", "4294967296", "9600x",
                                   "x"], ids=repr)
def test_speed_the_daemon_cannot_set_is_a_usage_error(refused_edit, command, speed):
    assert refused_edit(command, "serial", "-b", speed, "udp") == (
        105, f'--baudrate: "{speed}" is not a speed kovreld can set: {SPEEDS}\n' + HINT)


EMPTY_NUMBERS = [
    # words after `add -v /tmp/c` or `set /tmp/c`, the option named
    (["serial", "-d", "", "udp"], "--char-size"),
    (["packets", "-p", "", "udp"], "--pause"),
    (["packets", "-w", "", "udp"], "--wait"),
    (["packets", "-b", "", "udp"], "--block"),
    (["packets", "-c", "", "udp"], "--char"),
    (["udp", "-l", ""], "--local"),
    (["server", "-l", ""], "--local"),
    (["server", "-l", "4000", "-m", ""], "--max"),
    (["client", "-R", ""], "--reconnect"),
    (["client", "telnet", "-p", ""], "--poll"),
    (["server", "-l", "4000", "telnet", "-p", ""], "--poll"),
    (["client", "keepalive", "-i", ""], "--idle"),
    (["server", "-l", "4000", "keepalive", "-I", ""], "--interval"),
    (["client", "keepalive", "-c", ""], "--count"),
]


# An empty value (an unset shell variable) would be sent as 0, which turns
# reconnecting, the client limit, packetising or line polling off.
@pytest.mark.parametrize("command", ["add", "set"])
@pytest.mark.parametrize("words,option", EMPTY_NUMBERS, ids=words_id)
def test_empty_number_is_a_usage_error(refused_edit, command, words, option):
    assert refused_edit(command, *words) == (105, f'{option}: "" is not a number\n' + HINT)


REMOTE_REFUSED = [
    # words after `add -v /tmp/c` or `set /tmp/c`, the value named
    (["udp", "-l", "5000", "-r", "1.2.3.4"], "1.2.3.4"),       # no colon
    (["udp", "-r", "192.0.2.1:"], "192.0.2.1:"),                # no port
    (["client", "-r", ":5000"], ":5000"),                       # no host
    (["client", "-r", "[]:5000"], "[]:5000"),
    (["client", "-r", "host:port"], "host:port"),
    (["client", "-r", "h:0"], "h:0"),
    (["client", "-r", "h:65536"], "h:65536"),
    (["client", "-r", "h:99999999999999999999"], "h:99999999999999999999"),
    (["client", "-r", "h:+5"], "h:+5"),
    (["client", "-r", "h:-5"], "h:-5"),
    (["client", "-r", "h: 5"], "h: 5"),
    (["client", "-r", "h:5x"], "h:5x"),
    (["client", "-r", "[::1]"], "[::1]"),                       # taken as typed, not as a list
    (["client", "-r", "[h1:1,h2:2]"], "[h1:1,h2:2]"),
    (["client", "-r", ""], ""),
    (["client", "-r", "192.0.2.13:5001", "192.0.2.14"], "192.0.2.14"),  # the second of two
    (["udp", "-r", "h1:1", "-r", "h2"], "h2"),
    (["udp", "-r", "h1", "h2:2", "-l", "5000"], "h1"),
]


@pytest.mark.parametrize("command", ["add", "set"])
@pytest.mark.parametrize("words,value", REMOTE_REFUSED, ids=words_id)
def test_remote_that_is_not_host_and_port_is_a_usage_error(refused_edit, command, words, value):
    assert refused_edit(command, *words) == (
        105, f'--remote: "{value}" is not host:port with a port of 1..65535\n' + HINT)


@pytest.mark.parametrize("values", [
    ["host:5000"], ["h:1", "h:65535"], ["[::1]:5000"], ["::1:5000"], ["192.0.2.1:05000"],
    ["192.0.2.13:5001", "192.0.2.14:5002"],
], ids=" ".join)
def test_remote_of_host_and_port_is_sent_as_given(kovrelcli, control_server, values):
    server = control_server()
    result = kovrelcli("-q", "set", "/tmp/c", "client", "-r", *values)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert server.requests == [update("<client>", *(f"\t<remote>{v}</remote>" for v in values), "</client>")]


@pytest.mark.parametrize("typed,password", [
    ("s3cret\n", "s3cret"),
    ("with blanks \r\nsecond line\n", "with blanks "),
    ("no line end", "no line end"),
    ("\n", ""),        # an empty line: no password
    ("", ""),          # nothing at all: the same
], ids=["line", "first line only", "no line end", "empty line", "no input"])
def test_password_from_standard_input(bin_dir, control_server, typed, password):
    server = control_server()
    result = subprocess.run([f"{bin_dir}/kovrelcli", "-q", "set", "/tmp/c", "server", "-p", "-"], input=typed,
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert server.requests == [update("<server>", f'\t<security password="{password}" />', "</server>")]


def test_password_help_mentions_standard_input(kovrelcli):
    result = kovrelcli("set", "x", "client", "-h")
    assert result.returncode == 0
    assert "standard input" in result.stdout


def test_reply_other_than_success_or_failure_is_unexpected(kovrelcli, control_server):
    control_server(default=reply("<list />"))
    result = kovrelcli("-v", "set", "/tmp/c", "serial")
    assert result.returncode == 1
    assert result.stderr == "Unexpected reply type: list\n"
    assert without_banner(result.stdout).endswith("command:list\n")
