"""`show` of replies the daemon does not write itself, from a fake control server."""

import pytest

from fake_control_server import reply

CASES = [
    # id, reply body, words after the name, exit status, output, error output
    ("unlimited", '<connection port="x"><server maxclients="unlimited" /></connection>', ["server", "-m"], 0,
     "4294967295\n", ""),
    ("no limit", '<connection port="x"><server /></connection>', ["server", "-m"], 0, "\n", ""),
    ("negative char", '<connection port="x"><packets char="-1" /></connection>', ["packets", "-c"], 0, "\n", ""),
    ("wide char", '<connection port="x"><packets char="300" /></connection>', ["packets", "-c"], 0, "44\n", ""),
    ("no serial", '<connection port="x" />', ["serial"], 0,
     "serial.baudrate: 9600\nserial.charsize: 8\nserial.parity: none\nserial.stopbits: 1\n"
     "serial.flowcontrol: none\n", ""),
    ("unknown rule", '<connection port="x"><udp><access incoming="most" /></udp></connection>', ["udp", "-i", "-o"],
     0, "udp.incoming: none\nudp.outgoing: none\n", ""),
    ("no local", '<connection port="x"><udp><local port="0" v6="true" /></udp></connection>', ["udp", "-l"], 0,
     "\n\n", ""),
    ("no remote", '<connection port="x"><client><remote>nocolon</remote></client></connection>',
     ["client", "-r"], 0, "\n", ""),
    ("bad data bits", '<connection port="x"><serial databits="9" /></connection>', ["serial"], 1, "",
     "Internal error: invalid character_size value\n"),
    ("not a connection", "<list />", [], 1, "", ""),
]


@pytest.mark.parametrize("body,words,status,out,err", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_show_reply(kovrelcli, control_server, body, words, status, out, err):
    control_server(default=reply(body))
    result = kovrelcli("-q", "show", "x", *words)
    assert (result.returncode, result.stdout, result.stderr) == (status, out, err)
