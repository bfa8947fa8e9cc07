"""Signals: SIGTERM and SIGINT save and stop, SIGHUP restarts without saving."""

import os
import signal

import pytest

from control_client import ControlClient, add, reply, request, start_daemon, udp
from kovreld_process import wait_until, signal_claimed

SESSION = "/var/lib/Vantorhaus/kovrel/session.xml"
WAITING = r"Waiting for clients on [^\n]*\n"


def read_session():
    with open(SESSION) as session:
        return session.read()


def serving_runs(process):
    return process.output().count("Waiting for clients on")


def set_baud(name, baud):
    return request(f'<update><connection port="{name}"><serial baudrate="{baud}"/></connection></update>')


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_saves_and_ends_normally(kovreld, signum):
    process = start_daemon(kovreld)
    add(udp("a"))
    assert set_baud("a", 300) == reply("<success />")
    assert 'baudrate="9600"' in read_session()
    assert process.stop(signum) == 0
    out = process.output()
    assert f"<5>main: Signal #{int(signum)} caught\n" in out
    assert 'baudrate="300"' in read_session()
    assert out.index("Saving session to") < out.index("Stopping all connections")


def test_hangup_restarts_without_saving(kovreld):
    process = start_daemon(kovreld)
    add(udp("a"))
    set_baud("a", 300)
    os.utime(SESSION, ns=(0, 0))
    lingering = ControlClient()
    assert lingering.exchange('<kovrel version="7.0"><version/></kovrel>').startswith("<kovrel")

    process.process.send_signal(signal.SIGHUP)
    process.wait_for_log(r"<5>main: Signal #1 caught\n<5>main: Restarting daemon\n")
    wait_until(lambda: serving_runs(process) == 2, what="the second run")
    assert lingering.closed_by_daemon()
    lingering.close()
    assert os.stat(SESSION).st_mtime_ns == 0
    # The new run loaded the file as it was last written.
    assert 'baudrate="9600"' in request('<show applyto="a"/>')
    assert process.stop() == 0
    assert 'baudrate="9600"' in read_session()


def test_burst_of_hangups_does_not_kill_the_daemon(kovreld):
    process = start_daemon(kovreld)
    add(udp("a"))
    for _ in range(50):
        process.process.send_signal(signal.SIGHUP)
    wait_until(lambda: "Restarting daemon" in process.output(), what="a restart")
    assert process.process.poll() is None

    def serves():
        try:
            return 'port="a"' in request('<getlist names_only="1"/>')
        except OSError:
            return False  # between two runs

    wait_until(serves, what="serving after the burst")
    assert process.stop() == 0
    assert 'port="a"' in read_session()


def test_stop_signal_while_the_session_loads_ends_after_it_with_a_save(kovreld):
    os.makedirs(os.path.dirname(SESSION), exist_ok=True)
    entries = "".join(f'<connection port="/dev/p{n}"><udp/></connection>' for n in range(3000))
    with open(SESSION, "w") as session:
        session.write(f'<kovrel version="7.0"><list>{entries}</list></kovrel>')
    process = kovreld("-p", "-L")
    wait_until(lambda: signal_claimed(process.pid, signal.SIGTERM), interval=0.001, what="SIGTERM claimed")
    process.process.send_signal(signal.SIGTERM)
    assert process.wait() == 0, process.output()
    assert "<5>main: Signal #15 caught\n" in process.output()
    assert read_session().count("<connection ") == 3000


def test_running_connections_are_saved_as_started_and_started_again(kovreld, tmp_path):
    process = start_daemon(kovreld)
    name = str(tmp_path / "a")
    add(f'<connection port="{name}" virtual="true"><udp><local port="47001"/>'
        '<remote host="127.0.0.1" port="47002"/></udp></connection>')
    started = request(f'<start><connection port="{name}"/></start>')
    assert started == reply("<success />")
    assert process.stop() == 0
    assert 'started="true"' in read_session()
    process = start_daemon(kovreld)
    wait_until(lambda: 'started="true"' in request(f'<show applyto="{name}"/>'), what="a started again")
    assert process.stop() == 0
