"""`kovrelcli list` and `list -n` against a fake control server: the table's
layout, cell by cell, for replies the daemon writes and for ones it does not."""

import pytest

from fake_control_server import reply


def listed(*connections):
    return reply("<list>%s</list>" % "".join(connections))


BARE = "real n ----- ~     | stopped \n"

LAYOUTS = [
    # name, list reply, words after list, expected output
    ("empty list", reply("<list />"), [], ""),
    ("success reply", reply("<success />"), [], ""),
    ("bare connection", listed('<connection port="n"/>'), [], BARE),
    ("bare connection with --stat", listed('<connection port="n"/>'), ["-s"], BARE),
    ("summary of odd settings",
     listed('<connection port="n" virtual="true"><serial baudrate="115200" databits="7" parity="space"'
            ' stopbits="1.5" flowcontrol="sw"/></connection>'), [],
     "virtual n 115200-7-S-1.5-X ~     | stopped \n"),
    ("started, port closed",
     listed('<connection port="n" started="true"><serial parity="odd" flowcontrol="hw"/></connection>'), [],
     "real n 9600-8-O-1-P ~     | port is closed \n"),
    ("started, the open port's own settings",
     listed('<connection port="n" started="true"><serial baudrate="1200"><serial baudrate="2400"'
            ' parity="mark"/></serial></connection>'), [],
     "real n 2400-8-M-1-N ~     | ok \n"),
    ("clients' remotes",
     listed('<connection port="a"><client><remote>h1:1</remote><remote>h2:2</remote></client></connection>',
            '<connection port="b"><client><remote>fe80::1:5000</remote></client></connection>',
            '<connection port="c"><client><remote>nocolon</remote><telnet enabled="true"/></client>'
            '<stat conn_count="3"/></connection>',
            '<connection port="d"><client><remote host="h" port="70000"/><telnet enabled="false"/></client>'
            '</connection>'), [],
     "real a ----- ~ raw    client 2 addresses  0 connection(s) | stopped \n"
     "real b ----- ~ raw    client fe80::1:5000 0 connection(s) | stopped \n"
     "real c ----- ~ telnet client NO ADDRESS   3 connection(s) | stopped \n"
     "real d ----- ~ raw    client h:4464       0 connection(s) | stopped \n"),
    ("local ports",
     listed('<connection port="s0"><server><local port="0"/></server></connection>',
            '<connection port="s1"><server><local/></server></connection>',
            '<connection port="s6"><server><local port="4000" v6="true"/></server></connection>',
            '<connection port="u4"><udp><local port="4000" v6="false"/></udp></connection>',
            '<connection port="u"><udp><local port="5000"/></udp></connection>'), [],
     "real s0 ----- ~ raw server NO PORT 0 connection(s) | stopped \n"
     "real s1 ----- ~ raw server NO PORT 0 connection(s) | stopped \n"
     "real s6 ----- ~ raw server 6:4000  0 connection(s) | stopped \n"
     "real u4 ----- ~     udp    4:4000                  | stopped \n"
     "real u  ----- ~     udp    :5000                   | stopped \n"),
    # Counters right-aligned, everything else left-aligned, in every line.
    ("statistics and peers",
     listed('<connection port="srv" started="true"><serial><serial/></serial><server><local port="4000"/>'
            '</server><stat read="5" written="123456" status="listening" conn_count="2">'
            '<peer endpoint="127.0.0.1:40000" read="1000" written="7" status="latest"/>'
            '<peer endpoint="[::1]:40001" read="0" written="0"/></stat></connection>',
            '<connection port="u" started="true"><serial/><udp><local port="5000"/></udp>'
            '<stat read="42" written="0"/></connection>'), ["--stat"],
     "real srv 9600-8-N-1-N ~ raw server :4000 2 connection(s) | ok             \n"
     "\tsrv             \t   5 \t123456 \tlistening \n"
     "\t127.0.0.1:40000 \t1000 \t     7 \tlatest    \n"
     "\t[::1]:40001     \t   0 \t     0 \t          \n"
     "real u   9600-8-N-1-N ~     udp    :5000                 | port is closed \n"
     "\tu               \t  42 \t     0 \t          \n"),
    ("client peers online and offline",
     listed('<connection port="c" started="true"><serial><serial/></serial><client><remote>a:1</remote>'
            '<remote>b:2</remote><remote>c:3</remote></client><stat read="10" written="20" conn_count="3">'
            '<peer endpoint="10.0.0.1:1" read="10" written="20" status="latest"/>'
            '<peer endpoint="10.0.0.2:2" read="0" written="0" status="handshake"/>'
            '<peer endpoint="10.0.0.3:3" read="0" written="0" status="offline"/></stat></connection>'), ["-S"],
     "real c 9600-8-N-1-N ~ raw client 3 addresses 3 connection(s) | ok \n"
     "\tc          \t10 \t20 \t          \n"
     "\t10.0.0.1:1 \t10 \t20 \tlatest    \n"
     "\t10.0.0.2:2 \t 0 \t 0 \thandshake \n"
     "\t10.0.0.3:3 \t 0 \t 0 \toffline   \n"),
    ("statistics asked for but not shown",
     listed('<connection port="u" started="true"><serial/><udp/><stat read="42" written="0"/></connection>'),
     [], "real u 9600-8-N-1-N ~  udp NO PORT  | port is closed \n"),
    ("names only", listed('<connection port="x"/>', '<connection port="y">ignored</connection>',
                          '<other port="z"/>', '<connection port="w"/>'), ["-n"], "x\ny\n"),
    ("names only, empty list", reply("<list />"), ["--names"], ""),
    ("names escaped", listed('<connection port="a&#27;[2Jb"/>'), ["-1"], "a\\x1b[2Jb\n"),
    ("cells escaped",
     listed('<connection port="a&#27;[2J"/>', '<connection port="b"/>'), [],
     "real a\\x1b[2J ----- ~     | stopped \nreal b        ----- ~     | stopped \n"),
]


@pytest.mark.parametrize("answer,words,expected", [case[1:] for case in LAYOUTS], ids=[case[0] for case in LAYOUTS])
def test_layout(kovrelcli, control_server, answer, words, expected):
    control_server({"getlist": answer})
    result = kovrelcli("-q", "list", *words)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, "")


def test_long_cell_widens_its_column(kovrelcli, control_server):
    # Widths are not cut to 8 bits: a 300-character name does not make its
    # column 44 characters wide.
    long_name = "/tmp/" + "n" * 295
    control_server({"getlist": listed(f'<connection port="{long_name}"/>', '<connection port="s"/>')})
    result = kovrelcli("-q", "list")
    assert result.returncode == 0, result.stderr
    assert result.stdout == (f"real {long_name} ----- ~     | stopped \n"
                             f"real {'s'.ljust(300)} ----- ~     | stopped \n")


@pytest.mark.parametrize("words,answer", [
    (["list"], reply("<connection/>")),
    (["list", "-n"], reply("<version>1</version>")),
    (["list", "-s"], listed('<connection port="bad"><serial databits="9"/></connection>')),
], ids=["connection reply", "names: version reply", "data bits out of range"])
def test_refused_replies_print_nothing(kovrelcli, control_server, words, answer):
    control_server({"getlist": answer})
    result = kovrelcli("-q", *words)
    assert (result.returncode, result.stdout) == (1, "")
