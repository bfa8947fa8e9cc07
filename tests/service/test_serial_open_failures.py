"""A start whose serial port cannot be opened fails with the reason and leaves
the connection stopped; one on demand opens its port only for its first peer,
so its start succeeds; a saved connection that fails so at the daemon's start
is tried again at the next one."""

import os
import subprocess

import pytest

from control_client import start_daemon
from session_store import save_session, saved_started
from tcp_support import Daemon, first_daemon

PORT = 17531


def regular_file(path):
    with open(path, "w") as file:
        file.write("kept\n")


def folder(path):
    os.mkdir(path)


def nothing(path):
    pass


# (case, virtual, what stands at the path, the reason given)
UNOPENABLE = [
    ("virtual-on-a-file", True, regular_file, 'Refusing to replace "{path}", which is not a symbolic link'),
    ("virtual-on-a-folder", True, folder, 'Refusing to replace "{path}", which is not a symbolic link'),
    ("virtual-in-no-folder", True, None,
     "Failed to create symlink to virtual port file: No such file or directory"),
    ("device-missing", False, nothing, "Failed to open serial device: No such file or directory"),
    ("device-a-folder", False, folder, "Failed to open serial device: Is a directory"),
    ("device-a-file", False, regular_file, "Failed to open serial device: Inappropriate ioctl for device"),
]


def prepare(tmp_path, make):
    if make is None:
        return str(tmp_path / "nowhere" / "port")
    path = str(tmp_path / "port")
    make(path)
    return path


def element(path, virtual, on_demand):
    return (f'<connection port="{path}" virtual="{str(virtual).lower()}">'
            f'<server ondemand="{str(on_demand).lower()}"><local port="{PORT}" v6="false"/></server>'
            "</connection>")


def kovrelcli(bin_dir, *words):
    return subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", *words], capture_output=True, text=True,
                          timeout=60)


def started(daemon, name):
    return daemon.listed(name).get("started")


def what_stands(path):
    if not os.path.lexists(path):
        return None
    if os.path.islink(path):
        return "link"
    return "folder" if os.path.isdir(path) else open(path).read()


@pytest.mark.parametrize("case, virtual, make, reason", UNOPENABLE, ids=[case[0] for case in UNOPENABLE])
@pytest.mark.parametrize("on_demand", [False, True], ids=["at-start", "on-demand"])
def test_a_start_that_cannot_open_its_port_fails_with_the_reason(kovreld, bin_dir, tmp_path, case, virtual,
                                                                  make, reason, on_demand):
    daemon = first_daemon(kovreld)
    path = prepare(tmp_path, make)
    before = what_stands(path)
    daemon.add(element(path, virtual, on_demand))

    done = kovrelcli(bin_dir, "start", path)
    if on_demand:
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert started(daemon, path) == "true"
    else:
        assert done.returncode == 1, (done.stdout, done.stderr)
        assert f"{path}: {reason.format(path=path)}" in done.stderr, done.stderr
        assert started(daemon, path) == "false"
        # Stopped, as after a start that can open no socket: the port is free again.
        assert "<success" in daemon.request(f'<delete><connection port="{path}"/></delete>')
        daemon.add(element(str(tmp_path / "free"), True, False))
        daemon.start(str(tmp_path / "free"))
    assert what_stands(path) == before


def test_a_start_of_several_names_each_failing_one(kovreld, bin_dir, tmp_path):
    daemon = first_daemon(kovreld)
    missing, file, good = str(tmp_path / "missing"), str(tmp_path / "file"), str(tmp_path / "good")
    regular_file(file)
    daemon.add(element(missing, False, False))
    daemon.add(f'<connection port="{file}" virtual="true"><udp/></connection>')
    daemon.add(f'<connection port="{good}" virtual="true"><udp/></connection>')

    for words in ([missing, file, good], ["-A"]):
        done = kovrelcli(bin_dir, "start", *words)
        assert done.returncode == 1, (done.stdout, done.stderr)
        assert f"{missing}: Failed to open serial device: No such file or directory" in done.stderr
        assert f'{file}: Refusing to replace "{file}", which is not a symbolic link' in done.stderr
        assert good not in done.stderr
        assert [started(daemon, name) for name in (missing, file, good)] == ["false", "false", "true"]


def test_a_saved_connection_that_cannot_open_its_port_is_tried_at_the_next_start(kovreld, tmp_path):
    path = str(tmp_path / "port")
    regular_file(path)
    save_session(f'<connection port="{path}" virtual="true" started="true"><udp/></connection>')

    process = start_daemon(kovreld)
    process.wait_for_log(rf'<3>manager: Failed to start connection {path}: Refusing to replace "{path}", '
                         r"which is not a symbolic link \(kept as started for the next start\)\n")
    assert started(Daemon(process), path) == "false"
    assert process.stop() == 0
    assert saved_started() == "true"
    assert what_stands(path) == "kept\n"

    os.unlink(path)
    daemon = first_daemon(kovreld)
    assert started(daemon, path) == "true"
    assert os.path.islink(path)
    assert daemon.process.stop() == 0
    assert saved_started() == "true"
