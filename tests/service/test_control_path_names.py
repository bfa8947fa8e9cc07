"""No connection can take the control socket's path: `add` refuses any name in
the socket's folder, a session file's such connection is skipped, and
restarts keep the socket."""

import os
import signal

import pytest

from control_client import SOCKET_PATH, add, request, start_daemon
from kovreld_process import wait_until
from session_store import save_session
FOLDER = os.path.dirname(SOCKET_PATH)
ROUNDS = 40

REFUSED = [
    SOCKET_PATH,
    FOLDER + "/other",
    FOLDER,
    FOLDER + "/",
    "/var/tmp//vantor.kovrel/control",
    "/var/tmp/./vantor.kovrel//control",
    "/var/tmp/elsewhere/../vantor.kovrel/control",
    "/var/tmp/link/control",  # the folder through a symbolic link
    "/var/tmp/vantor.kovrel/control/..",
    "/var//tmp/vantor.kovrel/new/deeper",
    "//var/tmp/vantor.kovrel/control",  # a leading "//" is still the root on Linux
    "//var/tmp/vantor.kovrel",
    "///var/tmp/vantor.kovrel/control",
]
ACCEPTED = [
    "/var/tmp/vantor.kovrel.other/control",
    "/var/tmp/vantor.kovrelx",
    "/var/tmp/control",
    "/var/tmp/vantor.kovrel/../control",
]


def link_to_the_folder():
    os.symlink(FOLDER, "/var/tmp/link")


@pytest.mark.parametrize("name", REFUSED)
def test_add_refuses_a_name_in_the_control_socket_folder(kovreld, name):
    process = start_daemon(kovreld)
    link_to_the_folder()
    for virtual in ("true", "false"):
        answer = request(f'<add><connection port="{name}" virtual="{virtual}"><udp/></connection></add>')
        assert "<failure>" in answer and "control socket" in answer, answer
    assert request('<getlist names_only="true"/>').count("<connection") == 0
    assert process.stop() == 0


@pytest.mark.parametrize("name", ACCEPTED)
def test_add_takes_names_beside_the_folder(kovreld, name):
    process = start_daemon(kovreld)
    link_to_the_folder()
    assert "<success />" in add(f'<connection port="{name}" virtual="true"><udp/></connection>')
    assert process.stop() == 0


def serving_runs(process):
    return process.output().count("Waiting for clients on")


@pytest.mark.parametrize("saved", [SOCKET_PATH, "/" + SOCKET_PATH], ids=["plain", "leading_double_slash"])
def test_a_saved_connection_on_the_socket_path_is_skipped_and_restarts_keep_the_socket(kovreld, tmp_path, saved):
    beside = str(tmp_path / "port")
    save_session(f'<connection port="{saved}" virtual="true" started="true"><udp/></connection>',
                 f'<connection port="{beside}" virtual="true" started="true"><udp/></connection>')
    process = start_daemon(kovreld)
    process.wait_for_log(rf"Failed to load session for {saved}: [^\n]*control socket[^\n]*\n")
    listed = request('<getlist names_only="true"/>')
    assert f'"{saved}"' not in listed and beside in listed

    survived = 0
    for round_number in range(1, ROUNDS + 1):
        process.process.send_signal(signal.SIGHUP)
        try:
            wait_until(lambda: serving_runs(process) == round_number + 1 or process.process.poll() is not None,
                       what=f"run {round_number + 1}")
        finally:
            assert process.process.poll() is None, (
                f"kovreld ended ({process.process.returncode}) after {survived} of {ROUNDS} restarts")
        survived += 1
    assert request("<version/>").startswith("<kovrel")
    assert os.path.lexists(beside)
    assert process.stop() == 0
