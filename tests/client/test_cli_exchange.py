"""One request and one reply per run, against a fake control server that
records the request bytes and answers from a table."""

import pytest

from client_output import without_banner
from fake_control_server import CLOSE, reply


def request(body):
    return ('<kovrel version="7.0">\n%s</kovrel>\n' % body).encode()


REQUESTS = [
    (["list", "-n"], '\t<getlist names_only="true" stat="false" />\n'),
    (["list"], '\t<getlist names_only="false" stat="true" />\n'),
    (["list", "-s"], '\t<getlist names_only="false" stat="true" />\n'),
    (["show", "/tmp/a&b\"<"], '\t<show applyto="/tmp/a&amp;b&quot;&lt;" />\n'),
    (["start", "-A"], '\t<start all="true" />\n'),
    (["stop", "b", "a", "b"],
     '\t<stop>\n\t\t<connection port="b" />\n\t\t<connection port="a" />\n'
     '\t\t<connection port="b" />\n\t</stop>\n'),
    (["delete"], "\t<delete />\n"),
    (["export", "x"], '\t<export>\n\t\t<connection port="x" />\n\t</export>\n'),
    (["export"], "\t<export />\n"),
    (["version"], '\t<version version="9.0.843" />\n'),
    (["loglevel"], "\t<loglevel></loglevel>\n"),
    (["loglevel", "verbose"], "\t<loglevel>verbose</loglevel>\n"),
]


@pytest.mark.parametrize("words,body", REQUESTS, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_request_bytes(kovrelcli, control_server, words, body):
    server = control_server()
    result = kovrelcli("-q", *words)
    assert result.returncode == 0, result.stderr
    assert server.requests == [request(body)]


OK = reply("<success />")
VERSION = reply('<version version="9.0.843">9.0.843 Built Dec 13 2026</version>')

REPLIES = [
    # words, answer, exit status, output after the banner, error output
    (["start", "c1"], OK, 0, "", ""),
    (["start", "c1"], reply("<success>Connection already started</success>"), 0,
     "Connection already started\n", ""),
    # Names the daemon does not know go to standard error, one line each, and fail the run.
    (["stop", "a", "b"], reply("<success>b: not found\n</success>"), 1, "", "b: not found\n"),
    (["stop", "a", "b", "c"], reply("<success>a: Connection already stopped\nb: not found\n</success>"), 1,
     "a: Connection already stopped\n", "b: not found\n"),
    (["stop", "a", "b"], reply("<success>a: Connection already stopped\n</success>"), 0,
     "a: Connection already stopped\n", ""),
    (["delete", "a", "b"], reply("<failure>a: not found\nb: not found\n</failure>"), 1, "",
     "a: not found\nb: not found\n"),
    (["start", "c1"], reply("<failure>not found</failure>"), 1, "", "c1: not found\n"),
    (["start", "c1"], reply("<failure>cannot start: busy</failure>"), 1, "", "c1: cannot start: busy\n"),
    (["export", "a", "b", "b"], reply("<failure>not found</failure>"), 1, "", "a: not found\nb: not found\n"),
    (["export", "b", "a"], reply('<list><connection port="a" /></list>'), 1,
     '<?xml version="1.0"?>\n<kovrel version="7.0">\n\t<list>\n\t\t<connection port="a" />\n\t</list>\n'
     '</kovrel>\n', "b: not found\n"),
    (["stop", "a"], reply("<failure />"), 1, "", ""),
    (["delete"], reply("<failure>non-empty list is expected</failure>"), 1, "",
     "non-empty list is expected\n"),
    (["version"], VERSION, 0, "9.0.843 Built Dec 13 2026\n", ""),
    (["version"], reply("<version />"), 0, "\n", ""),
    (["version"], OK, 0, "", ""),
    (["version"], b'<kovrel version="7.0"></kovrel>', 1, "", ""),
    (["version"], reply("<loglevel>debug</loglevel>"), 1, "", ""),
    (["loglevel"], reply("<loglevel>notice</loglevel>"), 0, "notice\n", ""),
    (["loglevel", "debug"], OK, 0, "", ""),
    (["loglevel", "err"], reply("<failure>Invalid argument</failure>"), 1, "", "Invalid argument\n"),
    (["start", "c1"], reply("<list />"), 1, "", ""),
    (["start", "c1"], reply("<success />").replace(b"7.0", b"7.1"), 1, "", ""),
    (["start", "c1"], b"<kovrel><success /></kovrel>", 1, "", ""),
    (["start", "c1"], b"garbage <<<</kovrel>", 1, "", ""),
    (["list", "-n"], reply('<list>\n\t\t<connection port="/dev/ttyS0" />\n\t\t<connection port="/tmp/v" />\n\t</list>'),
     0, "/dev/ttyS0\n/tmp/v\n", ""),
    (["list", "-n"], reply("<list />"), 0, "", ""),
    (["list", "-n"], reply("<connection />"), 1, "", ""),
    (["export", "a"], reply('<list><connection port="a" started="true"><serial baudrate="9600" /></connection></list>'),
     0, '<?xml version="1.0"?>\n<kovrel version="7.0">\n\t<list>\n\t\t<connection port="a" started="true">\n'
        '\t\t\t<serial baudrate="9600" />\n\t\t</connection>\n\t</list>\n</kovrel>\n', ""),
    (["export", "a"], reply("<version />"), 1, "", ""),
    # Pieces of one reply, the delimiter itself cut in two.
    (["version"], [b'<kovrel version="7.0">', b"<version>9 split</version></kov", b"rel>\n"], 0, "9 split\n", ""),
    # The daemon goes away before the reply is complete.
    (["start", "c1"], CLOSE, 1, "", "Internal error: (asio.misc:2) End of file\n"),
    (["start", "c1"], [b'<kovrel version="7.0"><success/>', CLOSE], 1, "",
     "Internal error: (asio.misc:2) End of file\n"),
]


@pytest.mark.parametrize("words,answer,status,out,err", REPLIES)
def test_reply(kovrelcli, control_server, words, answer, status, out, err):
    control_server(default=answer)
    result = kovrelcli(*words)
    assert (result.returncode, without_banner(result.stdout), result.stderr) == (status, out, err)


VERBOSE = [
    # answer, exit status, output after the banner, error output
    (reply("<failure>not found</failure>"), 1,
     reply("<failure>not found</failure>").decode() + "\ncommand:failure\n", "not found\n"),
    (reply("<success>done</success>"), 0,
     reply("<success>done</success>").decode() + "\ncommand:success\ndone\n", ""),
    (b'<kovrel version="7.0"></kovrel>', 1, '<kovrel version="7.0"></kovrel>\ncommand:\n',
     "Unexpected reply type: \n"),
    (reply("<success />").replace(b"7.0", b"7.1"), 1,
     reply("<success />").replace(b"7.0", b"7.1").decode() + "\n", "Invalid message header.\n"),
    (b"garbage <<<</kovrel>", 1, "garbage <<<</kovrel>\n", "Failed to parse message: Could not determine tag type\n"),
    # Bytes after the delimiter arrive with the reply and are shown too.
    ([reply("<success />") + b"tail"], 0, reply("<success />").decode() + "tail\ncommand:success\n", ""),
]


@pytest.mark.parametrize("answer,status,out,err", VERBOSE)
def test_verbose_echoes_the_reply_before_judging_it(kovrelcli, control_server, answer, status, out, err):
    control_server(default=answer)
    result = kovrelcli("-v", "version")
    assert (result.returncode, without_banner(result.stdout), result.stderr) == (status, out, err)


def test_verbose_counts_each_flag(kovrelcli, control_server):
    control_server(default=VERSION)
    result = kovrelcli("-q", "-v", "--verbose", "version")
    assert result.returncode == 0
    assert result.stdout == VERSION.decode() + "\ncommand:version\n9.0.843 Built Dec 13 2026\n"


def test_each_run_is_one_connection(kovrelcli, control_server):
    server = control_server(answers={"version": VERSION, "start": reply("<success />")})
    assert kovrelcli("-q", "version").returncode == 0
    assert kovrelcli("-q", "start", "c1").returncode == 0
    assert [r.split(b"\n")[1].split()[0] for r in server.requests] == [b"<version", b"<start>"]
