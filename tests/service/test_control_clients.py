"""Control clients that do not play along: none of them holds another client, a
signal or a stop, and their number is bounded."""

import os
import re
import socket

from control_client import VERSION_REQUEST, ControlClient, envelope, request, start_daemon
from kovreld_process import wait_until
from test_control_protocol import VERSION, write_session

NOT_TAKEN = "client took no reply within 5000 ms, dropped"


def sleepers_holding_large_replies(process, count):
    """Clients that each asked for a listing far larger than the socket buffers and read nothing."""
    sleepers = []
    for _ in range(count):
        sleeper = ControlClient()
        sleeper.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sleeper.send(envelope("<getlist/>"))
        sleepers.append(sleeper)
    wait_until(lambda: process.output().count("message arrived: getlist") == count, what="every listing")
    return sleepers


def ends_after_part_of_a_reply(client, timeout=30):
    """True when the daemon closes the connection; what came before it does not matter."""
    client.sock.settimeout(timeout)
    try:
        while client.sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def start_with_many_connections(kovreld):
    os.makedirs("/var/lib/Vantorhaus/kovrel", exist_ok=True)
    write_session([f"/dev/port-with-a-long-name-{n:05d}" for n in range(1500)])
    return start_daemon(kovreld)


def test_clients_that_never_read_their_reply_hold_no_one(kovreld):
    process = start_with_many_connections(kovreld)
    sleepers = sleepers_holding_large_replies(process, 10)
    assert request(VERSION_REQUEST) == VERSION
    # Answered while the sleepers still held their replies: none had to be dropped first.
    assert process.output().count(NOT_TAKEN) < 10
    wait_until(lambda: process.output().count(NOT_TAKEN) == 10, what="every sleeper dropped")
    for sleeper in sleepers:
        assert ends_after_part_of_a_reply(sleeper)
        sleeper.close()
    assert request(VERSION_REQUEST) == VERSION


def test_stop_signal_does_not_wait_for_clients_that_never_read(kovreld):
    process = start_with_many_connections(kovreld)
    sleepers = sleepers_holding_large_replies(process, 10)
    assert process.stop() == 0
    out = process.output()
    assert "<5>main: Signal #15 caught\n" in out
    assert out.count(NOT_TAKEN) < 10
    for sleeper in sleepers:
        sleeper.close()


def test_clients_beyond_64_are_refused_at_once_with_one_warning(kovreld):
    process = start_daemon(kovreld)
    clients = [ControlClient() for _ in range(70)]
    for extra in clients[64:]:
        assert extra.closed_by_daemon()
    # The line may reach our reader after the closes themselves.
    warning = r"<4>control: Too many clients \(64 connected\), refusing new ones\n"
    process.wait_for_log(warning)
    assert len(re.findall(warning, process.output())) == 1
    # The 64 within the bound are served as if nothing happened.
    for client in clients[:64]:
        assert client.exchange(envelope(VERSION_REQUEST)) == VERSION
    for client in clients:
        client.close()

    def served():
        try:
            return request(VERSION_REQUEST) == VERSION
        except OSError:
            return False  # refused while the closed ones are still counted

    wait_until(served, what="a new client served")
    process.wait_for_log(r"<5>control: Accepting clients again, \d+ refused meanwhile\n")
    assert process.stop() == 0
