"""kovrelcli refuses a request larger than the daemon reads before it sends
any of it: status 1 and a message naming the limit, where the daemon would
close the connection part-way and leave the client with a broken pipe."""

import pytest

from control_client import VERSION_REQUEST, add, request, start_daemon, states

# The daemon reads 1 MiB up to a request's end tag; kovrelcli writes a line end after it.
MIB = 1024 * 1024
LARGEST = MIB + 1
REFUSED = "Request of {} bytes is over the daemon's limit of 1 MiB; nothing was sent\n"
DROPPED = "message longer than"

# A `start` request is a fixed frame and one line per name.
FRAME = len('<kovrel version="7.0">\n\t<start>\n\t</start>\n</kovrel>\n')


def line(name):
    return len(f'\t\t<connection port="{name}" />\n')


REPEATED = "/tmp/" + "r" * 95
TEN_THOUSAND = ["/tmp/%05d" % i + "x" * 90 for i in range(10000)]


def request_size(names):
    return FRAME + sum(map(line, names))


def names_of_size(size):
    """`start` names whose request is exactly `size` bytes: REPEATED again and
    again, then one name that makes up the rest."""
    count, rest = divmod(size - FRAME - line("/tmp/p"), line(REPEATED))
    return [REPEATED] * count + ["/tmp/p" + "p" * rest]


def test_the_largest_request_is_sent_whole(kovrelcli, control_server):
    server = control_server()
    result = kovrelcli("-q", "start", *names_of_size(LARGEST))
    assert (result.returncode, result.stderr) == (0, "")
    # The server stops reading at the end tag: the line end after it may not have come yet.
    (sent,) = server.requests
    assert (len(sent.rstrip(b"\n")), sent.rstrip(b"\n")[-9:]) == (MIB, b"</kovrel>")


@pytest.mark.parametrize("names", [names_of_size(LARGEST + 1), TEN_THOUSAND], ids=["a byte over", "10000 names"])
@pytest.mark.parametrize("serving", [True, False], ids=["served", "no socket"])
def test_a_request_over_the_limit_is_refused_unsent(kovrelcli, control_server, names, serving):
    server = control_server() if serving else None
    result = kovrelcli("-q", "start", *names)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", REFUSED.format(request_size(names)))
    if server:
        assert server.requests == []


def test_the_daemon_takes_the_largest_and_never_sees_a_larger_one(kovreld, kovrelcli):
    daemon = start_daemon(kovreld)
    largest = names_of_size(LARGEST)
    for name in (REPEATED, largest[-1]):
        assert "<success />" in add(f'<connection port="{name}" virtual="true"><udp/></connection>')

    for names in (TEN_THOUSAND, names_of_size(LARGEST + 1)):
        result = kovrelcli("-q", "start", *names)
        assert (result.returncode, result.stderr) == (1, REFUSED.format(request_size(names)))
        assert "<version" in request(VERSION_REQUEST)
    assert states() == {REPEATED: False, largest[-1]: False}

    result = kovrelcli("-q", "start", *largest)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert states() == {REPEATED: True, largest[-1]: True}
    assert DROPPED not in daemon.output()
    assert daemon.stop() == 0, daemon.output()
