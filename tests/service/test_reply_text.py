"""Replies that echo request text are well-formed XML whatever bytes the
request held: invalid UTF-8 and characters XML forbids come back as \\xNN."""

import select
import time
import xml.etree.ElementTree as ElementTree

from control_client import END, ControlClient, add, start_daemon, udp
from kovreld_process import DEADLINE

# (name as sent inside an attribute, as the reply writes it)
NAMES = [
    (b"\xff", "\\xff"),
    (b"a\xffb", "a\\xffb"),
    (b"&#1;", "\\x01"),
    (b"x&#31;y", "x\\x1fy"),
    (b"&#10;forged", "\\nforged"),
    (b"cut\xc3", "cut\\xc3"),
    (b"\xed\xa0\x80", "\\xed\\xa0\\x80"),  # a surrogate
    (b"\xef\xbf\xbe", "\\xef\\xbf\\xbe"),  # U+FFFE
    (b"\xc0\xaf", "\\xc0\\xaf"),  # an overlong slash
    (b"caf\xc3\xa9", "caf\u00e9"),
    (b"\xf0\x9f\x98\x80", "\U0001f600"),
    (b"tab&#9;kept", "tab\tkept"),
]


def raw_exchange(request):
    """Sends the request's bytes as they are; returns the reply's bytes."""
    with ControlClient() as client:
        client.send(b'<kovrel version="7.0">' + request + b"</kovrel>")
        data = b""
        end = time.monotonic() + DEADLINE
        while END + b"\n" not in data:
            assert select.select([client.sock], [], [], max(0, end - time.monotonic()))[0], data
            chunk = client.sock.recv(65536)
            assert chunk, data
            data += chunk
        return data


def commands(name):
    """Every request that can echo a name, each with a name that exists ("a")."""
    pair = b'<connection port="nosuch"/><connection port="' + name + b'"/>'
    listed = [
        ("start", b"<start>" + pair + b"</start>"),
        ("stop", b"<stop>" + pair + b"</stop>"),
        ("delete", b"<delete>" + pair + b"</delete>"),
        ("start-one", b'<start><connection port="' + name + b'"/></start>'),
        ("show", b'<show applyto="' + name + b'"/>'),
        ("export", b"<export>" + pair + b"</export>"),
        ("update", b'<update applyto="' + name + b'"><connection port="a"/></update>'),
        ("add", b'<add><connection port="' + name + b'"><udp/></connection></add>'),
    ]
    if b"&" in name:
        return listed
    # A setting's name is echoed when its value is refused: raw bytes only, as
    # a reference cannot stand in a name.
    bad_attribute = b"<serial b" + name + b'="&#1;"/>'
    return listed + [
        ("add-setting", b'<add><connection port="z"><udp/>' + bad_attribute + b"</connection></add>"),
        ("update-setting", b'<update applyto="a"><connection port="a">' + bad_attribute + b"</connection></update>"),
    ]


def test_every_reply_that_echoes_request_text_parses(kovreld):
    process = start_daemon(kovreld)
    add(udp("a"))
    broken = []
    misnamed = []
    total = 0
    for name, shown in NAMES:
        for command, request in commands(name):
            answer = raw_exchange(request)
            total += 1
            try:
                root = ElementTree.fromstring(answer)
            except ElementTree.ParseError as error:
                broken.append(f"{command} {name!r}: {error}: {answer!r}")
                continue
            if command in ("start", "stop", "delete"):
                lines = root.find("failure").text.splitlines()
                if lines != ["nosuch: not found", f"{shown}: not found"]:
                    misnamed.append(f"{command} {name!r}: {lines}")
    assert not broken, f"{len(broken)} of {total} replies do not parse:\n" + "\n".join(broken)
    assert not misnamed, "\n".join(misnamed)
    # Nothing in the requests created or removed a connection.
    assert b'<connection port="a" />' in raw_exchange(b'<getlist names_only="true"/>')
    assert process.stop() == 0
