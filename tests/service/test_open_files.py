"""A daemon started under a low limit of open files: it raises the limit when
it may, and otherwise refuses the connections it has no descriptors for while
it goes on serving."""

import os
import resource

import pytest

from control_client import VERSION_REQUEST, reply, request, start_daemon
from test_control_protocol import VERSION

SESSION = "/var/lib/Vantorhaus/kovrel/session.xml"
CONNECTIONS = 200
SOFT = 256


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no limit of open files")


def write_started_session(names):
    entries = "".join(
        f'<connection port="{name}" virtual="true" started="true"><udp/></connection>' for name in names)
    os.makedirs(os.path.dirname(SESSION), exist_ok=True)
    with open(SESSION, "w") as session:
        session.write(f'<kovrel version="7.0"><list>{entries}</list></kovrel>')


def running(names):
    listing = request('<getlist/>')
    return sum(f'<connection port="{name}" virtual="true" started="true">' in listing for name in names)


@pytest.mark.parametrize("hard", [resource.getrlimit(resource.RLIMIT_NOFILE)[1], SOFT],
                         ids=["hard-limit-allows-more", "hard-limit-also-low"])
def test_low_limit_of_open_files(kovreld, tmp_path, hard):
    names = [str(tmp_path / f"port{n}") for n in range(CONNECTIONS)]
    write_started_session(names)
    process = start_daemon(kovreld, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT, hard)))
    targets = "".join(f'<connection port="{name}"/>' for name in names)
    started = request(f"<start>{targets}</start>")

    if hard > SOFT:
        process.wait_for_log(rf"<6>init: Limit of open files raised from {SOFT} to {hard}\n")
        assert open_files_limit(process.pid) == (hard, hard)
        assert "cannot start" not in started
        assert running(names) == CONNECTIONS
    else:
        process.wait_for_log(rf"<6>init: Limit of open files is {SOFT}\n")
        # The ones the session could not start fail again, each with the cause.
        refused = started.count(": cannot start: (24) Too many open files")
        up = running(names)
        assert up > 0 and refused == CONNECTIONS - up, started
        assert "Failed to start connection" in process.output()
        # Still serving, and the running ones stop on request.
        assert request(VERSION_REQUEST) == VERSION
        assert request('<stop all="true"/>') == reply("<success />")
        assert running(names) == 0
        assert request(f'<start><connection port="{names[0]}"/></start>') == reply("<success />")

    assert process.stop() == 0
    with open(SESSION) as session:
        assert session.read().count("<connection ") == CONNECTIONS
