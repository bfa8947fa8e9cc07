"""What kovrelcli says, and which status it ends with, when it cannot talk to
the daemon: no socket, nobody listening, or the socket refuses the user."""

import os
import socket
import subprocess

import pytest

from client_output import without_banner
from fake_control_server import CONTROL_DIR, CONTROL_SOCKET

NOBODY = 65534
PRODUCT_GID = 4242

NOT_IN_GROUP = (
    "You are not in the 'kovrel' group.\n"
    "If you've just installed  BRL, you should re-login to apply the changes.\n"
    "Otherwise, ask your administrator to add you to the 'kovrel' group.\n")


def not_running(reason):
    return f"It seems daemon is not running.\nControl socket {CONTROL_SOCKET}: {reason}\n"


@pytest.mark.parametrize("with_directory", [False, True], ids=["no directory", "no socket"])
def test_no_socket_means_the_daemon_is_not_running(kovrelcli, system_paths, with_directory):
    if with_directory:
        os.makedirs(CONTROL_DIR, mode=0o755)
    result = kovrelcli("start", "c1")
    assert result.returncode == 1
    assert without_banner(result.stdout) == ""
    assert result.stderr == not_running("No such file or directory")


def test_nobody_listening_means_the_daemon_is_not_running(kovrelcli, system_paths):
    os.makedirs(CONTROL_DIR, mode=0o755)
    # A socket left behind by a daemon that is gone: the file exists, nobody accepts.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as stale:
        stale.bind(CONTROL_SOCKET)
    for words in (["version"], ["-v", "list", "-n"], ["loglevel", "debug"]):
        result = kovrelcli(*words)
        assert result.returncode == 1
        assert without_banner(result.stdout) == ""
        assert result.stderr == not_running("Connection refused")


@pytest.fixture
def group_file(system_paths, tmp_path):
    """Replaces /etc/group inside this test's private mount namespace."""
    mounted = []

    def install(with_product_group):
        with open("/etc/group") as real:
            lines = [line for line in real if not line.startswith("kovrel:")]
        if with_product_group:
            lines.append("kovrel:x:%d:\n" % PRODUCT_GID)
        path = tmp_path / "group"
        path.write_text("".join(lines))
        os.chmod(path, 0o644)
        subprocess.run(["mount", "--bind", str(path), "/etc/group"], check=True)
        mounted.append("/etc/group")

    yield install
    for target in mounted:
        subprocess.run(["umount", target], check=True)


def as_nobody(*groups, primary=NOBODY):
    setpriv = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % primary]
    if groups:
        setpriv.append("--groups=" + ",".join(str(g) for g in groups))
    else:
        setpriv.append("--clear-groups")
    return setpriv


REFUSED = [
    # product group exists, setpriv options, error output
    (False, as_nobody(), "'kovrel' group does not exist\n" + NOT_IN_GROUP),
    (True, as_nobody(), NOT_IN_GROUP),
    (True, as_nobody(PRODUCT_GID), "No permission to contact with daemon\n"),
    (True, as_nobody(primary=PRODUCT_GID), "No permission to contact with daemon\n"),
]


@pytest.mark.parametrize("with_group,prefix,err", REFUSED, ids=["no group", "outsider", "member", "primary"])
def test_refused_user_hears_about_the_group(kovrelcli, control_server, group_file, with_group, prefix, err):
    group_file(with_group)
    # The socket belongs to root's group, so even a member of 'kovrel' is refused.
    server = control_server(mode=0o660, group=0)
    result = kovrelcli("version", prefix=prefix)
    assert result.returncode == 1
    assert without_banner(result.stdout) == ""
    assert result.stderr == err
    assert server.requests == []


def test_member_of_the_sockets_group_gets_through(kovrelcli, control_server, group_file):
    group_file(True)
    server = control_server(mode=0o660, group=PRODUCT_GID)
    result = kovrelcli("-q", "start", "c1", prefix=as_nobody(PRODUCT_GID))
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert len(server.requests) == 1
