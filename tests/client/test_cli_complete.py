"""`kovrelcli complete`: the candidates for the last word of a partial command
line, with connection names from a fake control server."""

import glob
import os
import socket
import time

import pytest

from fake_control_server import CONTROL_DIR, CONTROL_SOCKET, SILENT, reply

NAMES = ["con1", "con2", "c1", "other"]
NAMES_REPLY = reply("<list>%s</list>" % "".join(f'<connection port="{name}"/>' for name in NAMES))

COMMANDS = ["list", "show", "add", "set", "delete", "start", "stop", "export", "version", "loglevel"]
SECTIONS = ["serial", "packets", "udp", "client", "server"]
MODE_OPTIONS = ["--outgoing", "-o", "--incoming", "-i"]
TCP_OPTIONS = ["--password", "-p", "--encrypt", "-e", "--ondemand", "-d", "--nagle", "-n"]

CASES = [
    # words after `complete --`, candidates
    ([], COMMANDS),
    (["-q"], COMMANDS),
    (["-v", "--nologo", ""], COMMANDS),
    (["st"], ["start", "stop"]),
    (["x"], []),
    (["complete", ""], []),
    (["list", "-"], ["--names", "-1", "-n", "--stat", "-s", "-S"]),
    (["list", "--"], ["--names", "--stat"]),
    (["list", "--n"], ["--names"]),
    (["list", "-n"], ["-n"]),
    (["list", "-x"], []),
    (["list", "--h"], ["--help"]),
    (["list", ""], []),
    (["version", "-"], []),
    (["start", ""], ["--all", "-A", *NAMES]),
    (["stop", "-"], ["--all", "-A"]),
    (["delete", "--a"], ["--all"]),
    (["start", "-A", ""], []),
    (["start", "con"], ["con1", "con2"]),
    (["start", "c1", ""], NAMES),
    (["stop", "c1", "o"], ["other"]),
    (["add", ""], ["--virt", "--virtual", "-v", "--real", "-r"]),
    (["add", "--re"], ["--real"]),
    (["add", "-x", ""], []),
    (["add", "con1", ""], []),
    (["show", ""], NAMES),
    (["show", "c"], ["con1", "con2", "c1"]),
    (["show", "con1", ""], SECTIONS),
    (["show", "con1", "se"], ["serial", "server"]),
    (["show", "con1", "client", ""], ["keepalive", "telnet", *SECTIONS]),
    (["show", "con1", "client", "-"], [*MODE_OPTIONS, "--remote", "-r", *TCP_OPTIONS, "--reconnect", "-R"]),
    (["show", "con1", "server", "keepalive", "-"],
     ["--idle", "-i", "--interval", "-I", "--count", "-c", "--enable", "--enabled", "-e"]),
    (["show", "con1", "-"], ["--type", "-t"]),
    (["show", "con1", "serial", "-b", "p"], ["packets"]),
    (["show", "con1", "client", "telnet", "--p"], ["--poll"]),
    # set and add walk their sections like show.
    (["set", ""], NAMES),
    (["set", "con1", ""], SECTIONS),
    (["set", "con1", "packets", "-"], ["--pause", "-p", "--wait", "-w", "--block", "-b", "--char", "-c",
                                       "--no-char", "-C"]),
    (["set", "con1", "udp", "-l", "5000", "-"], [*MODE_OPTIONS, "--local", "-l", "-4", "-6", "--remote", "-r"]),
    (["add", "-v", "/tmp/x", "udp"], ["udp"]),
    (["add", "-v", "/tmp/x", "server", "k"], ["keepalive"]),
    (["add", "-v", "/tmp/x", "-"], ["--virt", "--virtual", "-v", "--real", "-r"]),
    (["loglevel", ""], []),
    (["export", ""], []),
]


def complete(kovrelcli, *words):
    return kovrelcli("-q", "complete", "--", *words)


def test_candidates(kovrelcli, control_server):
    # One server for the whole table; each row names what went wrong.
    server = control_server({"getlist": NAMES_REPLY})
    failures = []
    for words, expected in CASES:
        result = complete(kovrelcli, *words)
        got = (result.returncode, result.stdout.splitlines(), result.stderr)
        if got != (0, expected, ""):
            failures.append((words, got))
    assert failures == []
    # Names are asked for only where a name can come next, once per run.
    assert len(server.requests) == sum(1 for words, expected in CASES if set(NAMES) & set(expected))
    assert all(b'<getlist names_only="true" stat="false" />' in request for request in server.requests)


@pytest.fixture
def entries(tmp_path_factory):
    """A directory with names that glob would read as patterns."""
    directory = tmp_path_factory.mktemp("devices")
    for name in ("a[1]", "a1", "ab", "a*", "a?c", "abc", "b"):
        (directory / name).touch()
    (directory / "sub").mkdir()
    return str(directory)


@pytest.mark.parametrize("word,expected", [
    ("/", ["a*", "a1", "a?c", "a[1]", "ab", "abc", "b", "sub"]),
    ("/a", ["a*", "a1", "a?c", "a[1]", "ab", "abc"]),
    ("/a[", ["a[1]"]),
    ("/a*", ["a*"]),
    ("/a?", ["a?c"]),
    ("/su", ["sub"]),
    ("/zz", []),
], ids=["directory", "prefix", "bracket", "star", "question mark", "subdirectory", "no match"])
def test_device_paths_are_matched_literally(kovrelcli, entries, word, expected):
    for option in ("-v", "--real"):
        result = complete(kovrelcli, "add", option, entries + word)
        assert (result.returncode, result.stdout.splitlines(), result.stderr) == \
            (0, [os.path.join(entries, name) for name in expected], "")


@pytest.mark.parametrize("option,pattern", [("-v", "/tmp/*"), ("--virt", "/tmp/*"), ("--virtual", "/tmp/*"),
                                            ("-r", "/dev/tty*"), ("--real", "/dev/tty*")])
def test_empty_device_path_starts_from_the_usual_place(kovrelcli, option, pattern):
    # /tmp is the test's own (see in_namespace.sh), so its listing holds still.
    for name in ("ttyV0", "ttyV1"):
        open(os.path.join("/tmp", name), "w").close()
    result = complete(kovrelcli, "add", option, "")
    assert result.returncode == 0
    assert result.stdout.splitlines() == sorted(glob.glob(pattern))


def test_silent_daemon_gives_up_quickly(kovrelcli, control_server):
    control_server({"getlist": SILENT})
    began = time.monotonic()
    result = complete(kovrelcli, "start", "")
    # The client's usual patience is 30 s; completion gives up long before.
    assert time.monotonic() - began < 20
    assert (result.returncode, result.stdout, result.stderr) == (0, "--all\n-A\n", "")


@pytest.fixture
def dead_socket(system_paths):
    """A control socket file that nobody listens on any more."""
    os.makedirs(CONTROL_DIR, exist_ok=True)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(CONTROL_SOCKET)
    listener.close()
    yield
    os.unlink(CONTROL_SOCKET)


@pytest.mark.parametrize("words,out", [
    (["start", ""], "--all\n-A\n"),
    (["show", "c"], ""),
])
def test_unreachable_daemon_means_no_names_and_no_error(kovrelcli, system_paths, dead_socket, words, out):
    result = complete(kovrelcli, *words)
    assert (result.returncode, result.stdout, result.stderr) == (0, out, "")


def test_no_socket_at_all_is_silent_too(kovrelcli, system_paths):
    assert not os.path.exists(CONTROL_SOCKET)
    result = complete(kovrelcli, "set", "")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
