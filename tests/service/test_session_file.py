"""The session file: what a save writes, how it survives a full disk, what a load makes of it."""

import os
import re
import stat
import subprocess

import pytest

from control_client import add, reply, request, start_daemon, udp

SESSION_DIR = "/var/lib/Vantorhaus/kovrel"
SESSION = SESSION_DIR + "/session.xml"
QUOTED = f'"{SESSION}"'


def udp_entry(port, local=0):
    return [
        f'\t\t<connection port="{port}" virtual="false" started="false">',
        '\t\t\t<packets char="false" />',
        '\t\t\t<serial baudrate="9600" databits="8" parity="none" stopbits="1" flowcontrol="none" />',
        "\t\t\t<udp>",
        f'\t\t\t\t<local port="{local}" />',
        '\t\t\t\t<access incoming="all" outgoing="all" />',
        "\t\t\t</udp>",
        "\t\t</connection>",
    ]


def session_text(*entries):
    lines = ['<?xml version="1.0"?>', '<kovrel version="7.0">']
    if entries:
        lines.append("\t<list>")
        for entry in entries:
            lines += entry
        lines.append("\t</list>")
    else:
        lines.append("\t<list />")
    return "\n".join(lines + ["</kovrel>", ""])


def read(path=SESSION):
    with open(path) as session:
        return session.read()


def write(text, path=SESSION):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as session:
        session.write(text)


def names():
    listing = request('<getlist names_only="true"/>')
    return re.findall(r'<connection port="([^"]*)" />', listing)


def test_add_and_delete_rewrite_the_file_byte_for_byte_with_mode_0600(kovreld):
    process = start_daemon(kovreld)
    assert add(udp("a", '<local port="4000"/>')) == reply("<success />")
    assert read() == session_text(udp_entry("a", 4000))
    assert stat.S_IMODE(os.stat(SESSION).st_mode) == 0o600
    add(udp("b"))
    add(udp("c"))
    assert request('<delete><connection port="b"/></delete>') == reply("<success />")
    assert read() == session_text(udp_entry("a", 4000), udp_entry("c"))
    assert request('<delete all="true"/>') == reply("<success />")
    assert read() == session_text()
    assert stat.S_IMODE(os.stat(SESSION).st_mode) == 0o600
    assert os.listdir(SESSION_DIR) == ["session.xml"]  # no temporary file left behind

    # Failed creations and parameter changes do not write.
    add(udp("d"))
    os.utime(SESSION, ns=(0, 0))
    add(udp("d"))
    request('<update><connection port="d"><serial baudrate="300"/></connection></update>')
    assert os.stat(SESSION).st_mtime_ns == 0
    assert process.stop() == 0
    assert 'baudrate="300"' in read()  # the normal stop writes it


def test_full_disk_leaves_the_old_file_intact(kovreld, tmp_path):
    small = "/var/lib/Vantorhaus/small"
    os.makedirs(small)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "kovrel-small", small], check=True)
    try:
        session = small + "/session.xml"
        write(f"session = {session}\n", "/etc/Vantorhaus/kovrel/config.ini")
        process = start_daemon(kovreld)
        assert add(udp("a")) == reply("<success />")
        saved = read(session)
        filler = os.open(small + "/filler", os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(filler, b"\0" * 4096)
        except OSError:
            pass
        os.close(filler)
        assert add(udp("b")) == reply("<success />")  # the change itself stands
        process.wait_for_log(rf'<3>manager: Failed to save session file "{session}"\n')
        process.wait_for_log(r"<3>manager: Saving session file .* failed: \(28\) No space left on device\n")
        assert read(session) == saved
        assert sorted(os.listdir(small)) == ["filler", "session.xml"]
        assert names() == ["a", "b"]
        os.unlink(small + "/filler")
        assert process.stop() == 0
        assert read(session) == session_text(udp_entry("a"), udp_entry("b"))
    finally:
        subprocess.run(["umount", "-l", small], check=False)


BROKEN = "broken"

LOAD_CASES = [
    # (file text, names loaded, log lines expected, file moved aside)
    (None, [], [f"<4>manager: Session file {QUOTED} not found"], False),
    ('<?xml version="1.0"?><kovrel version="7.0"><list><connection port="a"><udp/>', [],
     [f"<3>manager: Failed to parse session file {QUOTED}: "], True),
    ('<kovrel version="7.00"><list><connection port="a"><udp/></connection></list></kovrel>', [],
     [f"<3>manager: Failed to parse session file {QUOTED}\n"], True),
    ('<kovrel><list><connection port="a"><udp/></connection></list></kovrel>', [],
     [f"<3>manager: Failed to parse session file {QUOTED}\n"], True),
    ('<kovrel version="7.0"><connection port="a"><udp/></connection></kovrel>', [],
     [f"<3>manager: Failed to parse session file {QUOTED}\n"], True),
    ('<kovrel version="7.0">x<list/></kovrel>', [], [f"<3>manager: Failed to parse session file {QUOTED}\n"], True),
    ('<kovrel version="7.0"><list><connection port="a"><udp/></connection><note/>'
     '<connection port="b"><udp/></connection></list></kovrel>', ["a"],
     ["<6>manager: Loading configuration for a\n", "<5>manager: File with saved connections loaded\n"], False),
    ('<kovrel version="7.0"><list><connection port="a"><udp/></connection>'
     '<connection port="a"><udp><local port="9"/></udp></connection>'
     '<connection port="b"><tcp/></connection><connection port="c"><udp/></connection></list></kovrel>',
     ["a", "c"],
     ["<4>manager: Failed to load session for a: already exist\n",
      "<4>manager: Failed to load session for b: unknown connection type\n"], False),
    ('<kovrel version="7.0"><list/></kovrel>', [], ["<5>manager: File with saved connections loaded\n"], False),
]


@pytest.mark.parametrize("text, loaded, lines, moved", LOAD_CASES,
                         ids=["missing", "unparsable", "version-7.00", "no-version", "no-list",
                              "text-before-list", "other-element-ends-list", "duplicates", "empty"])
def test_load_table(kovreld, text, loaded, lines, moved):
    if text is not None:
        write(text)
        os.utime(SESSION, ns=(0, 0))
    process = start_daemon(kovreld)
    out = process.output()
    for line in lines:
        assert line in out, out
    assert names() == loaded
    if moved:
        assert read(SESSION + ".broken") == text and not os.path.exists(SESSION)
    elif text is not None:
        # Loading never rewrites the file.
        assert read() == text and os.stat(SESSION).st_mtime_ns == 0
        assert f"Saving session to {QUOTED}" not in out
    process.kill()


def test_started_words(kovreld):
    words = {"yes": True, "1": True, "True": True, "Y": True, "no": False, "0": False, "false": False, None: False}
    attributes = ["" if word is None else f' started="{word}"' for word in words]
    entries = "".join(f'<connection port="p{n}"{a}><udp/></connection>' for n, a in enumerate(attributes))
    write(f'<kovrel version="7.0"><list>{entries}</list></kovrel>')
    process = start_daemon(kovreld)
    out = process.output()
    for n, started in enumerate(words.values()):
        assert (f"<5>manager: Starting connection p{n}\n" in out) == started, n
    assert names() == [f"p{n}" for n in range(len(words))]
    process.kill()


def test_broken_file_is_kept_and_a_new_one_written_beside_it(kovreld):
    write("<not xml")
    process = start_daemon(kovreld)
    add(udp("a"))
    assert read() == session_text(udp_entry("a"))
    assert read(SESSION + ".broken") == "<not xml"
    assert process.stop() == 0


def make_device(path):
    """A node of the same device as /dev/null: writing over it would destroy nothing, replacing it would."""
    os.mknod(path, 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)


def make_folder(path):
    os.mkdir(path)
    write("kept", path + "/inside")


OBSTACLES = [(make_device, "a character device"), (make_folder, "a folder"), (os.mkfifo, "a FIFO")]


@pytest.mark.parametrize("make, kind", OBSTACLES, ids=["dev-null-node", "folder", "fifo"])
def test_a_session_path_that_is_not_a_regular_file_is_never_touched(kovreld, make, kind):
    os.makedirs(SESSION_DIR, exist_ok=True)
    make(SESSION)
    before = os.lstat(SESSION)
    # A FIFO opened for reading would block the start until a writer came.
    process = start_daemon(kovreld)
    line = f"<3>manager: Session file {QUOTED} is {kind}: it is neither loaded nor saved\n"
    assert line in process.output()
    assert add(udp("a")) == reply("<success />")  # the daemon serves all the same
    assert names() == ["a"]
    assert process.stop() == 0
    out = process.output()
    assert out.count(line) == 3  # at the start, after the add and at the stop
    assert "Loading saved session" not in out
    after = os.lstat(SESSION)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (before.st_ino, before.st_mode, before.st_rdev)
    assert os.listdir(SESSION_DIR) == ["session.xml"]
    if kind == "a folder":
        assert os.listdir(SESSION) == ["inside"] and read(SESSION + "/inside") == "kept"


def test_temporaries_of_an_interrupted_save_are_removed_at_start(kovreld):
    write(session_text(udp_entry("a")))
    leftovers = [SESSION + ".tmp-Ab12Cd", SESSION + ".tmp-zzzzzz"]
    for path in leftovers:
        write('<security password="s3cret"/>', path)
    others = [SESSION + ".broken", SESSION + ".tmp-short", SESSION_DIR + "/other.xml.tmp-Ab12Cd"]
    for path in others:
        write("kept", path)
    os.mkdir(SESSION + ".tmp-folder")
    process = start_daemon(kovreld)
    out = process.output()
    for path in leftovers:
        assert f'<5>manager: Removed "{path}", left by an interrupted save\n' in out
        assert not os.path.exists(path)
    for path in others:
        assert read(path) == "kept"
    assert os.path.isdir(SESSION + ".tmp-folder")
    assert names() == ["a"]
    process.kill()
