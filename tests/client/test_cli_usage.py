"""kovrelcli's command line: usage errors, help, banner and callback order.
A usage error must end the run before anything reaches the daemon."""

import pytest

from client_output import BANNER_FIRST_LINE, without_banner

HINT = "Run with --help for more information.\n"

USAGE_ERRORS = [
    # words, exit status
    ([], 106),                                        # a command is required
    (["list", "show"], 109),                          # one command only
    (["list", "-q"], 109),                            # -q belongs to the application
    (["-x", "list"], 109),
    (["list", "--bogus"], 109),
    (["loglevel", "Debug"], 105),                     # level names are case-sensitive
    (["add", "-v", "/a", "-r", "/b", "udp"], 108),    # --virtual excludes --real
    (["add", "-r", "/b", "-v", "/a", "udp"], 108),
    (["show", "/tmp/x", "--type=false"], 114),        # show flags take no value
    (["show", "/tmp/x", "client", "--reconnect=5"], 114),
    (["show"], 106),                                  # the connection is required
    (["set", "/tmp/x"], 106),                         # set needs a section
    (["add", "-v", "/tmp/x", "server"], 106),         # add's server needs -l
    (["add", "-v", "/tmp/x", "udp", "-l", "0"], 105),
    (["add", "-v", "/tmp/x", "udp", "-l", "65536"], 105),
    (["add", "-v", "/tmp/x", "udp", "-4"], 107),      # -4 needs -l
    (["add", "-v", "/tmp/x", "udp", "-l", "1", "-4", "-6"], 108),
    (["add", "-v", "/tmp/x", "udp", "-l", "1", "-l", "2"], 114),
]


@pytest.mark.parametrize("words,status", USAGE_ERRORS, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_usage_error_sends_nothing(kovrelcli, control_server, words, status):
    server = control_server()
    result = kovrelcli(*words)
    assert result.returncode == status, result.stderr
    assert result.stdout == ""  # no banner before a usage error
    assert result.stderr.endswith(HINT)
    assert len(result.stderr.splitlines()) == 2
    assert server.requests == []


def test_names_and_stat_conflict_after_the_banner(kovrelcli, control_server):
    server = control_server()
    result = kovrelcli("list", "--names", "--stat")
    assert result.returncode == 108
    assert without_banner(result.stdout) == ""
    assert "--names" in result.stderr and "--stat" in result.stderr and result.stderr.endswith(HINT)
    assert server.requests == []


def test_all_with_names_prints_the_commands_help(kovrelcli, control_server):
    server = control_server()
    result = kovrelcli("-q", "stop", "-A", "c1")
    assert result.returncode == 114
    assert result.stdout.startswith("Stop connection(s)\nUsage: kovrelcli stop")
    assert "Connection(s) to stop" in result.stdout
    assert result.stderr == ""
    assert server.requests == []


def test_application_help_lists_the_visible_commands(kovrelcli):
    result = kovrelcli("-h")
    assert result.returncode == 0 and result.stderr == ""
    out = result.stdout
    assert BANNER_FIRST_LINE not in out
    assert out.startswith("Command-line client for brislane\nUsage: kovrelcli")
    manage = out[out.index("Manage connections:"):out.index("Utility:")]
    assert [line.split()[0] for line in manage.splitlines()[1:] if line.strip()] == [
        "list", "show", "add", "set", "delete", "start", "stop"]
    assert out[out.index("Utility:"):].split()[1] == "version"
    for hidden in ("export", "loglevel", "complete", "--verbose", "Show debug output"):
        assert hidden not in out
    assert "-q,--quiet,--nologo" in out


def test_command_help_is_the_commands_own(kovrelcli):
    result = kovrelcli("add", "-h")
    assert result.returncode == 0
    assert result.stdout.startswith("Add new serial port connection\nUsage: kovrelcli add")
    assert "-v,--virt,--virtual PATH" in result.stdout and "Serial port:" in result.stdout
    assert "Connection settings:" in result.stdout

    level = kovrelcli("loglevel", "--help")
    assert level.returncode == 0
    assert "= emerg|alert|crit|err|warning|notice|info|debug|verbose" in level.stdout


def test_accepted_command_lines_reach_the_command(kovrelcli, control_server):
    # Each parses, prints the banner once and only then talks to the daemon.
    control_server()
    for words in (["loglevel"], ["show", "/tmp/x", "-t", "serial", "udp", "-l", "-r", "client", "-R",
                                 "keepalive", "telnet", "server", "-m"]):
        result = kovrelcli(*words)
        assert result.returncode in (0, 1), (words, result.stderr)
        without_banner(result.stdout)


@pytest.mark.parametrize("words", [
    ["-v", "add", "-v", "/tmp/x", "udp", "-l", "5000"],   # the second -v is add's --virtual
    ["add", "-v", "/tmp/x", "serial", "server", "-l", "4000"],
    ["set", "/tmp/x", "client", "keepalive", "telnet"],
])
def test_edit_command_lines_parse(kovrelcli, control_server, words):
    server = control_server()
    result = kovrelcli(*words)
    assert result.returncode == 0, result.stderr
    without_banner(result.stdout)
    assert len(server.requests) == 1


def test_quiet_hides_the_banner(kovrelcli, control_server):
    control_server()
    for flag in ("-q", "--quiet", "--nologo"):
        result = kovrelcli(flag, "start", "c1")
        assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
