"""kovrelcli gives up on a daemon that keeps it waiting or sends too much:
a message on standard error and status 1, never a hang or an unbounded buffer."""

import pytest

from client_output import without_banner
from fake_control_server import SILENT, reply

# The wait is shortened for these tests through the client's test variable.
SHORT_WAIT_MS = 1000
LATE = "No reply from the daemon within 1 s\n"
TOO_LARGE = "The daemon's reply is larger than 64 MiB\n"
MIB = 1024 * 1024


HEAD, TAIL = b'<kovrel version="7.0"><success>', b"</success></kovrel>"


def huge_success(size):
    """A well-formed success reply of exactly `size` bytes."""
    return HEAD + b"x" * (size - len(HEAD) - len(TAIL)) + TAIL


LATE_REPLIES = [
    # id, answer
    ("silent", SILENT),
    # A byte at a time, never the end tag: the limit covers the whole reply.
    ("trickle", [b"<"] + [b" "] * 200),
]


@pytest.mark.parametrize("answer", [a for _, a in LATE_REPLIES], ids=[i for i, _ in LATE_REPLIES])
def test_a_late_reply_ends_the_run(kovrelcli, control_server, answer, monkeypatch):
    monkeypatch.setenv("KOVREL_TEST_REPLY_TIMEOUT_MS", str(SHORT_WAIT_MS))
    control_server(default=answer)
    result = kovrelcli("version")
    assert (result.returncode, without_banner(result.stdout), result.stderr) == (1, "", LATE)


SIZES = [
    # reply size, exit status, output, error output
    (65 * MIB, 1, "", TOO_LARGE),
    (64 * MIB + 1, 1, "", TOO_LARGE),
    (64 * MIB, 0, "x" * (64 * MIB - len(HEAD) - len(TAIL)) + "\n", ""),
]


@pytest.mark.parametrize("size,status,out,err", SIZES, ids=["65 MiB", "64 MiB and a byte", "64 MiB"])
def test_reply_size_limit(kovrelcli, control_server, size, status, out, err):
    control_server(default=[huge_success(size)])
    result = kovrelcli("-q", "start", "c1")
    assert result.returncode == status
    assert result.stdout == out
    assert result.stderr == err
