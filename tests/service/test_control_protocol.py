"""The control protocol over the real socket: exact reply bytes, framing, bad clients."""

import os
import re
import socket
import stat
import threading

import pytest

from control_client import ControlClient, add, envelope, reply, request, start_daemon, udp


def udp_lines(port, baud=9600, local=0, pause=None):
    """The indented `connection` element of a stopped UDP connection, as a list of lines."""
    packets = f'<packets pause="{pause}" char="false" />' if pause else '<packets char="false" />'
    return [
        f'<connection port="{port}" virtual="false" started="false">',
        f"\t{packets}",
        f'\t<serial baudrate="{baud}" databits="8" parity="none" stopbits="1" flowcontrol="none" />',
        "\t<udp>",
        f'\t\t<local port="{local}" />',
        '\t\t<access incoming="all" outgoing="all" />',
        "\t</udp>",
        "</connection>",
    ]


def in_list(*elements):
    lines = ["<list>"]
    for element in elements:
        lines += ["\t" + line for line in element]
    return lines + ["</list>"]


def text_reply(kind, text):
    return reply(f"<{kind}>{text}</{kind}>")


SUCCESS = reply("<success />")
UNKNOWN = text_reply("failure", "unknown command")
NOT_FOUND = text_reply("failure", "not found")
VERSION = reply('<version version="9.0.843">9.0.843 Built Feb 16 2026</version>')

# Run in order against one daemon started with "-l debug" and an empty session.
GOLDEN = [
    ("<version>cli 9</version>", VERSION),
    ('<version version="9.0.843"/>', VERSION),
    ("", UNKNOWN),
    ("<bogus/>", UNKNOWN),
    ("just text", UNKNOWN),
    ("<Version/>", UNKNOWN),
    ("<add><udp/></add>", UNKNOWN),
    ("<add>text" + udp("a") + "</add>", UNKNOWN),
    ("<add/>", UNKNOWN),
    ("<show/>", UNKNOWN),
    ('<show applyto=""/>', NOT_FOUND),
    ('<update applyto="a"><udp/></update>', UNKNOWN),
    ("<getlist/>", reply("<list />")),
    ("<loglevel/>", text_reply("loglevel", "debug")),
    ("<loglevel>Info</loglevel>", SUCCESS),
    ("<loglevel></loglevel>", text_reply("loglevel", "info")),
    ("<loglevel>7</loglevel>", text_reply("failure", "Invalid argument")),
    ("<loglevel>loud</loglevel>", text_reply("failure", "Invalid argument")),
    ("<loglevel>Debug</loglevel>", SUCCESS),
    ("<loglevel/>", text_reply("loglevel", "debug")),
    ("<delete/>", text_reply("failure", "non-empty list is expected")),
    ("<start><other/></start>", text_reply("failure", "non-empty list is expected")),
    ("<export/>", text_reply("failure", "Non-empty list of connections expected")),
    ("<add>" + udp("a") + "</add>", SUCCESS),
    ("<add>" + udp("a", '<local port="7"/>') + "</add>", text_reply("failure", "already exist")),
    ('<add><connection port="c"><serial/></connection></add>', text_reply("failure", "unknown connection type")),
    ("<add>" + udp("b", '<local port="4001"/>') + "</add>", SUCCESS),
    ('<show applyto="a"/>', reply(*udp_lines("a"))),
    ('<show applyto="A"/>', NOT_FOUND),
    ('<getlist names_only="yes"/>',
     reply("<list>", '\t<connection port="a" />', '\t<connection port="b" />', "</list>")),
    ("<getlist/>", reply(*in_list(udp_lines("a"), udp_lines("b", local=4001)))),
    # update: `applyto` wins over the element's port; without it, or empty, the port names it
    ('<update applyto="a"><connection port="b"><serial baudrate="19200"/></connection></update>', SUCCESS),
    ('<update><connection port="b"><packets pause="5"/></connection></update>', SUCCESS),
    ('<update applyto=""><connection port="b"><serial baudrate="300"/></connection></update>', SUCCESS),
    ('<update applyto="zz"><connection port="a"/></update>', NOT_FOUND),
    ('<show applyto="a"/>', reply(*udp_lines("a", baud=19200))),
    ('<show applyto="b"/>', reply(*udp_lines("b", baud=300, local=4001, pause=5))),
    # stopping what is not running; several names in request order, a repeated one acted on once
    ('<stop><connection port="a"/></stop>', text_reply("success", "Connection already stopped")),
    ('<stop><connection port="zz"/></stop>', NOT_FOUND),
    ('<stop><connection port="zz"/><connection port="a"/><connection port="a"/></stop>',
     text_reply("success", "zz: not found\na: Connection already stopped\n")),
    ('<stop><connection port="x"/><connection port="y"/></stop>', text_reply("failure", "x: not found\ny: not found\n")),
    ('<stop all="true"><connection port="zz"/></stop>', SUCCESS),
    ('<start><connection port="zz"/></start>', NOT_FOUND),
    # export: registry order, each once, full descriptions
    ('<export><connection port="b"/><connection port="a"/></export>',
     reply(*in_list(udp_lines("a", baud=19200), udp_lines("b", baud=300, local=4001, pause=5)))),
    ('<export><connection port="b"/><connection port="b"/></export>',
     reply(*in_list(udp_lines("b", baud=300, local=4001, pause=5)))),
    ('<export><connection port="a"/></export>', reply(*in_list(udp_lines("a", baud=19200)))),
    ('<export><connection port="zz"/></export>', NOT_FOUND),
    ('<export><connection port="zz"/><connection port="yy"/></export>', NOT_FOUND),
    ('<export all="1"/>', reply(*in_list(udp_lines("a", baud=19200), udp_lines("b", baud=300, local=4001, pause=5)))),
    # delete: one, several with a repeated name (deleted, not then reported missing), then all
    ('<delete><connection port="b"/><connection port="zz"/><connection port="b"/></delete>',
     text_reply("success", "zz: not found\n")),
    ('<delete><connection port="b"/></delete>', NOT_FOUND),
    ("<add>" + udp("c") + "</add>", SUCCESS),
    ('<delete all="t"/>', SUCCESS),
    ("<getlist/>", reply("<list />")),
]


def test_golden_requests_and_replies(kovreld):
    process = start_daemon(kovreld)
    with ControlClient() as client:
        for number, (inner, expected) in enumerate(GOLDEN):
            assert client.exchange(envelope(inner)) == expected, f"request #{number}: {inner}"
    # Each request also works on a connection of its own.
    assert request("<version/>") == VERSION
    out = process.output()
    assert "<6>control: client version: cli 9\n" in out
    assert "<6>control: client version: \n" in out
    assert "<6>manager: Updating parameters for a\n" in out
    assert "<5>manager: Starting connection zz\n" in out
    assert "<4>manager: Connection for a already exists\n" in out
    # The typeless "c" was refused without a line; only the later real "c" was created.
    assert re.findall(r"Creating a new \w+ connection for c\n", out) == ["Creating a new udp connection for c\n"]


BAD_TEXT = "'{}' value is not valid UTF-8"
CONTROL_CHARACTER = "'{}' value holds a control character"

# (request bytes, failure text naming the setting)
BAD_TEXTS = [
    (b'<add><connection port="\xff\xfe"><udp/></connection></add>', BAD_TEXT.format("port")),
    (b'<add><connection port="a\x01b"><udp/></connection></add>', CONTROL_CHARACTER.format("port")),
    (b'<add><connection port="\x1b[2J\x1b[31mred"><udp/></connection></add>', CONTROL_CHARACTER.format("port")),
    (b'<add><connection port="a&#127;"><udp/></connection></add>', CONTROL_CHARACTER.format("port")),
    (b'<add><connection port="\xc0\xaf"><udp/></connection></add>', BAD_TEXT.format("port")),
    (b'<add><connection port="n"><udp><remote host="h\x1b]0;x\x07" port="1"/></udp></connection></add>',
     CONTROL_CHARACTER.format("remote.host")),
    (b'<add><connection port="n"><udp><remote>h\xed\xa0\x80:1</remote></udp></connection></add>',
     BAD_TEXT.format("remote")),
    (b'<add><connection port="n"><client><proxy user="u\x7f"/></client></connection></add>',
     CONTROL_CHARACTER.format("proxy.user")),
    (b'<add><connection port="n"><server><security password="p\xff"/></server></connection></add>',
     BAD_TEXT.format("security.password")),
    (b'<update><connection port="good"><udp><remote host="\x01" port="2"/></udp></connection></update>',
     CONTROL_CHARACTER.format("remote.host")),
]


def test_texts_that_are_not_utf8_or_hold_control_characters_are_refused(kovreld):
    start_daemon(kovreld)
    assert add(udp("good")) == reply("<success />")
    with ControlClient() as client:
        for number, (inner, failure) in enumerate(BAD_TEXTS):
            client.send(b'<kovrel version="7.0">' + inner + b"</kovrel>")
            assert client.read_reply() == text_reply("failure", failure), f"request #{number}: {inner!r}"
    listing = request("<getlist/>")
    assert re.findall(r'<connection port="([^"]*)"', listing) == ["good"]
    assert '<remote' not in listing
    # Printable text beyond ASCII is kept as it is.
    assert add(udp("/tmp/p\u00e9\u20ac\U0001d11e")) == reply("<success />")


def test_secrets_are_masked_in_show_list_and_log_but_kept_in_export(kovreld):
    process = start_daemon(kovreld)
    secret = "s3cr'et"
    assert add(f'<connection port="srv"><server><security encrypt="true" password="{secret}"/>'
               "</server></connection>") == reply("<success />")
    assert add("<connection port='cli'><client><proxy password = 'pp&amp;x'/></client></connection>") == reply(
        "<success />")
    for shown in (request('<show applyto="srv"/>'), request("<getlist/>")):
        assert 'password="********"' in shown and "s3cr" not in shown
    assert "pp&amp;x" not in request('<show applyto="cli"/>')
    exported = request('<export all="true"/>')
    assert 'password="s3cr\'et"' in exported and 'password="pp&amp;x"' in exported
    out = process.output()
    assert "s3cr" not in out and "pp&amp" not in out
    assert "password = '********'" in out


def test_request_sent_byte_by_byte_is_answered(kovreld):
    start_daemon(kovreld)
    with ControlClient() as client:
        for byte in envelope("<version/>").encode():
            client.send(bytes([byte]))
        assert client.read_reply() == VERSION


def test_malformed_xml_gets_no_reply_and_the_connection_stays(kovreld):
    process = start_daemon(kovreld)
    with ControlClient() as client:
        client.send(envelope("<version>"))
        process.wait_for_log(r"<3>control: Failed to parse message: .+\n")
        client.send(envelope("<getlist/>"))
        # The reply belongs to the second request: nothing was sent for the first.
        assert client.read_reply() == reply("<list />")


@pytest.mark.parametrize("document", [
    '<kovrel version="7.1"><version/></kovrel>',
    '<kovrel version="7.00"><version/></kovrel>',
    "<kovrel><version/></kovrel>",
    '<other version="7.0"><kovrel version="7.0"><version/></kovrel></other>',
])
def test_wrong_envelope_closes_without_reply(kovreld, document):
    process = start_daemon(kovreld)
    with ControlClient() as client:
        client.send(document)
        assert client.closed_by_daemon()
    process.wait_for_log(r"<3>control: invalid message\n")
    assert request("<version/>") == VERSION


def test_two_requests_in_one_message_get_one_reply(kovreld):
    start_daemon(kovreld)
    with ControlClient() as client:
        client.send(envelope("<version/>") + envelope("<getlist/>"))
        assert client.read_reply() == VERSION
        assert client.exchange(envelope("<loglevel/>")) == text_reply("loglevel", "debug")


def test_unfinished_closing_tag_waits_for_the_client(kovreld):
    process = start_daemon(kovreld)
    client = ControlClient()
    client.send('<kovrel version="7.0"><version/></kovrel >')
    assert request("<version/>") == VERSION
    client.close()
    process.wait_for_log(r"<6>control: client is disconnected\n")
    assert request("<version/>") == VERSION


def test_oversized_request_closes_the_connection(kovreld):
    process = start_daemon(kovreld)
    with ControlClient() as client:
        client.send('<kovrel version="7.0"><version>')
        chunk = b"x" * 65536
        try:
            for _ in range(17):  # past 1 MiB
                client.send(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert client.closed_by_daemon()
    process.wait_for_log(r"<3>control: message longer than 1048576 bytes without its end, client dropped\n")
    assert request("<version/>") == VERSION


def test_client_leaving_mid_request_does_not_disturb_others(kovreld):
    start_daemon(kovreld)
    with ControlClient() as other:
        half = ControlClient()
        half.send('<kovrel version="7.0"><add><connection port="a"><udp>')
        half.close()
        assert other.exchange(envelope("<getlist/>")) == reply("<list />")
    # A client that closes before its reply is written does not stop the daemon either.
    for _ in range(20):
        gone = ControlClient()
        gone.send(envelope("<getlist/>"))
        gone.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        gone.close()
    assert request("<version/>") == VERSION


def write_session(names):
    entries = "".join(f'<connection port="{name}"><udp/></connection>' for name in names)
    with open("/var/lib/Vantorhaus/kovrel/session.xml", "w") as session:
        session.write(f'<?xml version="1.0"?><kovrel version="7.0"><list>{entries}</list></kovrel>')


def test_client_that_never_reads_is_dropped_and_others_are_served(kovreld):
    os.makedirs("/var/lib/Vantorhaus/kovrel", exist_ok=True)
    # A listing far larger than the socket buffers can hold.
    write_session([f"/dev/port-with-a-long-name-{n:05d}" for n in range(1500)])
    process = start_daemon(kovreld)
    sleeper = ControlClient()
    sleeper.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sleeper.send(envelope("<getlist/>"))
    process.wait_for_log(r"message arrived: getlist\n")

    answered = []
    worker = threading.Thread(target=lambda: answered.append(request("<version/>")))
    worker.start()
    worker.join(60)
    assert answered == [VERSION]
    process.wait_for_log(r"<3>control: client took no reply within 5000 ms, dropped\n")
    sleeper.close()
    assert request("<version/>") == VERSION


def test_socket_has_mode_0660_and_the_primary_group(kovreld):
    import grp
    dialout = grp.getgrnam("dialout").gr_gid
    start_daemon(kovreld, "--group", "dialout")
    status = os.lstat("/var/tmp/vantor.kovrel/control")
    assert stat.S_ISSOCK(status.st_mode)
    assert stat.S_IMODE(status.st_mode) == 0o660
    assert status.st_gid == dialout
    directory = os.lstat("/var/tmp/vantor.kovrel")
    assert stat.S_IMODE(directory.st_mode) == 0o755 and directory.st_uid == os.geteuid()
