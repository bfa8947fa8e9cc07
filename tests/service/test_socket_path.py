"""Preparing the control socket's directory, and what the daemon does when it cannot."""

import os
import socket
import stat

import pytest

from control_client import SOCKET_PATH, VERSION_REQUEST, request, start_daemon
from kovreld_process import wait_for_path

DIR = "/var/tmp/vantor.kovrel"
QUOTED_DIR = '"/var/tmp/vantor.kovrel"'
SOCKET_FAILURE = 107


def symlink_to_directory():
    os.makedirs("/var/tmp/elsewhere")
    os.symlink("/var/tmp/elsewhere", DIR)


def regular_file():
    with open(DIR, "w") as planted:
        planted.write("x")


def occupied_directory(mode=0o755, owner=None):
    def make():
        os.mkdir(DIR)
        with open(os.path.join(DIR, "keep"), "w"):
            pass
        os.chmod(DIR, mode)
        if owner is not None:
            os.chown(DIR, owner, -1)
    return make


@pytest.fixture
def restore_var_tmp():
    mode = stat.S_IMODE(os.stat("/var/tmp").st_mode)
    yield
    os.chmod("/var/tmp", mode)


def not_sticky():
    os.chmod("/var/tmp", 0o777)


def directory_at_socket_path():
    os.makedirs(SOCKET_PATH)
    with open(os.path.join(SOCKET_PATH, "keep"), "w"):
        pass


@pytest.mark.parametrize("prepare, text", [
    (symlink_to_directory, f"{QUOTED_DIR} is not a directory"),
    (regular_file, f"{QUOTED_DIR} is not a directory"),
    (occupied_directory(0o700), f"{QUOTED_DIR} has permissions 0700, but expected 0755"),
    (occupied_directory(0o777), f"{QUOTED_DIR} has permissions 0777, but expected 0755"),
    (occupied_directory(owner=1234), f"{QUOTED_DIR} is not owned by this user (1234 != 0)"),
    (not_sticky, '"/var/tmp" is not a sticky root-owned directory'),
    (directory_at_socket_path, None),
], ids=["symlink", "file", "mode", "open-to-all", "owner", "not-sticky", "socket-path-taken"])
def test_unusable_socket_directory_ends_the_daemon_with_107(kovreld, restore_var_tmp, prepare, text):
    prepare()
    before = sorted(os.listdir("/var/tmp/elsewhere")) if os.path.isdir("/var/tmp/elsewhere") else None
    process = kovreld("-p", "-L")
    assert process.wait() == SOCKET_FAILURE, process.output()
    line = next(l for l in process.output().splitlines() if "Failed to create socket" in l)
    if text is None:
        assert line.startswith("<3>control: Failed to create socket: ")
    else:
        assert line == f"<3>control: Failed to create socket: {text}"
    if before is not None:
        assert sorted(os.listdir("/var/tmp/elsewhere")) == before  # nothing bound or unlinked there




@pytest.mark.parametrize("prepare", [
    lambda: os.mkdir(DIR, 0o700),                      # empty: made anew
    lambda: (os.mkdir(DIR), open(SOCKET_PATH, "w").close()),  # a leftover file
    None,                                               # nothing there
], ids=["empty-dir", "leftover-file", "fresh"])
def test_leftovers_are_cleared(kovreld, prepare):
    if prepare:
        prepare()
    process = start_daemon(kovreld)
    assert stat.S_IMODE(os.lstat(DIR).st_mode) == 0o755
    assert stat.S_ISSOCK(os.lstat(SOCKET_PATH).st_mode)
    assert request(VERSION_REQUEST).startswith('<kovrel version="7.0">')
    process.stop()


@pytest.mark.parametrize("mode,owner", [(0o777, 0), (0o755, 1234)], ids=["open-to-all", "stranger's"])
def test_an_empty_directory_of_another_kind_is_made_anew_with_a_warning(kovreld, mode, owner):
    os.mkdir(DIR)
    os.chmod(DIR, mode)
    os.chown(DIR, owner, -1)
    process = start_daemon(kovreld)
    status = os.lstat(DIR)
    assert (stat.S_IMODE(status.st_mode), status.st_uid) == (0o755, 0)
    assert (f"<4>control: Replaced the empty directory {QUOTED_DIR} of owner {owner} and mode 0{mode:o}\n"
            in process.output())
    assert request(VERSION_REQUEST).startswith('<kovrel version="7.0">')
    process.stop()


def test_stale_socket_of_a_dead_daemon_is_replaced(kovreld):
    os.mkdir(DIR)
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(SOCKET_PATH)  # bound, never listening: like a daemon that died
    process = start_daemon(kovreld)
    assert request(VERSION_REQUEST).startswith('<kovrel version="7.0">')
    stale.close()
    assert process.stop() == 0


def test_second_daemon_does_not_steal_the_socket(kovreld):
    first = start_daemon(kovreld)
    second = kovreld("-p", "-L")
    assert second.wait() == SOCKET_FAILURE
    assert (f"<3>control: Failed to create socket: another daemon serves "
            f'"{SOCKET_PATH}"\n') in second.output()
    assert request(VERSION_REQUEST).startswith('<kovrel version="7.0">')
    assert first.stop() == 0


def test_second_daemon_leaves_the_first_daemons_ports_alone(kovreld, tmp_path):
    # Both daemons read the same session: the second must give up before it
    # starts anything, or it replaces and then removes the first one's port link.
    port = str(tmp_path / "vport")
    os.makedirs("/var/lib/Vantorhaus/kovrel", exist_ok=True)
    with open("/var/lib/Vantorhaus/kovrel/session.xml", "w") as session:
        session.write(f'<kovrel version="7.0"><list><connection port="{port}" virtual="true" started="true">'
                      '<udp><local port="0"/></udp></connection></list></kovrel>')
    first = start_daemon(kovreld)
    wait_for_path(port)
    target = os.readlink(port)
    second = kovreld("-p", "-L")
    assert second.wait() == SOCKET_FAILURE
    assert os.path.islink(port) and os.readlink(port) == target
    assert "Starting connection" not in second.output()
    assert first.stop() == 0
