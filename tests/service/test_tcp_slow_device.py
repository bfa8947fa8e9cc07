"""A slow device behind the real daemon: network peers are held back instead of
losing data, port commands queued behind the data stay cheap and bounded,
and RFC 2217 answers tell what the device really has (pyserial as the peer)."""

import fcntl
import os
import select
import termios
import threading
import time

import serial
from serial import rfc2217

from control_client import ControlClient, envelope
from kovreld_process import DEADLINE
from pty_helpers import read_exactly
from tcp_support import connect, first_daemon, server_element, telnet

LOCAL = 17401


def daemon_with_limit(kovreld, tmp_path, milliseconds):
    config = tmp_path / "config.ini"
    config.write_text(f"read-timeout = {milliseconds}\n")
    return first_daemon(kovreld, "--config", str(config))


def peer_stream(peer, size):
    """Peer `peer` (0 to 7) says who it is in the top bits of each byte and
    counts in the others, so the bytes of peers mixed on the port can be
    taken apart again and any loss or reordering shows."""
    return bytes((peer << 5) | (i % 32) for i in range(size))


def read_at_rate(fd, rate, total, limit):
    """An application that reads `rate` bytes a second in small steps; stops
    when `total` bytes came or `limit` seconds have passed."""
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    tick = 0.05
    got = bytearray()
    start = time.monotonic()
    while len(got) < total and time.monotonic() - start < limit:
        # What the rate allows by now, so a late tick does not slow it down.
        allowed = int(rate * (time.monotonic() - start + tick)) - len(got)
        if allowed > 0:
            try:
                got += os.read(fd, allowed)
            except BlockingIOError:
                pass
        time.sleep(tick)
    return bytes(got)


# The device's speed (bytes a second) and how many peers write at once. Each
# case sends more than the terminal and the daemon's queue hold together (about
# 84 KiB on a virtual port), so peers are held back, and the cases run at once
# to keep the run short.
CASES = [(rate, peers) for rate in (960, 11520) for peers in (1, 4, 8)]
VOLUME = {960: 96 * 1024, 11520: 400 * 1024}


def test_peers_of_a_slow_device_are_held_back_and_lose_nothing(kovreld, tmp_path):
    # The default read-timeout (3 s): a pseudo-terminal frees room for its
    # writer only a few KiB at a time, so at 960 bytes a second it may take
    # nothing visible for longer than that without being stalled.
    daemon = first_daemon(kovreld)
    results = {}
    threads = []
    for index, (rate, peers) in enumerate(CASES):
        name = str(tmp_path / f"port{index}")
        port = LOCAL + index
        app = daemon.add_started(server_element(name, port, v6="false"), name)
        sockets = [connect(port) for _ in range(peers)]
        daemon.wait_listed_peers(name, peers)
        each = VOLUME[rate] // peers
        streams = [peer_stream(peer, each) for peer in range(peers)]

        def run(app=app, sockets=sockets, streams=streams, rate=rate, key=(rate, peers)):
            senders = [threading.Thread(target=sock.sendall, args=(stream,), daemon=True)
                       for sock, stream in zip(sockets, streams)]
            for sender in senders:
                sender.start()
            total = sum(len(stream) for stream in streams)
            results[key] = read_at_rate(app, rate, total, total / rate * 3 + 60)
        threads.append(threading.Thread(target=run))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    for rate, peers in CASES:
        got = results[(rate, peers)]
        each = VOLUME[rate] // peers
        for peer in range(peers):
            mine = bytes(b for b in got if b >> 5 == peer)
            assert mine == peer_stream(peer, each), \
                f"{peers} peer(s) at {rate} B/s: peer {peer} got {len(mine)} of {each} bytes, or out of order"


def set_control(value):
    return bytes([255, 250, 44, 5, value, 255, 240])


def test_port_commands_behind_waiting_data_stay_cheap_and_bounded(kovreld, tmp_path):
    # Long enough for every command to arrive while the data waits.
    daemon = daemon_with_limit(kovreld, tmp_path, 10000)
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LOCAL, v6="false", inner=telnet()), name)
    peer = connect(LOCAL)
    daemon.wait_listed_peers(name, 1)

    # The answers are read all along, so that only the port side can grow.
    answered = [0]

    def drain():
        try:
            while chunk := peer.recv(65536):
                answered[0] += len(chunk)
        except OSError:
            pass
    threading.Thread(target=drain, daemon=True).start()

    # Data the application never reads, then DTR commands queued behind it;
    # each is answered with as many bytes.
    commands = (set_control(8) + set_control(9)) * 100000
    expected = len(commands)
    sender = threading.Thread(target=peer.sendall, args=(b"x" * 64 * 1024 + commands,), daemon=True)
    sender.start()

    def resident_kib():
        with open(f"/proc/{daemon.pid}/status") as status:
            line = next(line for line in status if line.startswith("VmRSS:"))
        return int(line.split()[1])

    baseline = resident_kib()
    worst = 0.0
    peak = baseline
    begin = time.monotonic()
    # Until every command was answered, and past the time the data is dropped
    # (when the commands queued behind it come due).
    with ControlClient() as client:
        while sender.is_alive() or answered[0] < expected or time.monotonic() - begin < 15:
            start = time.monotonic()
            client.exchange(envelope("<getlist/>"))
            worst = max(worst, time.monotonic() - start)
            peak = max(peak, resident_kib())
            sender.join(0.2)
            # Generous: an answer takes milliseconds; a worker busy with the
            # commands' queue took tens of seconds.
            assert worst < 5.0, f"list took {worst:.1f} s while port commands waited"
            assert time.monotonic() - begin < 300, "the commands were not taken in time"
    # Generous: a sanitizer build keeps freed memory for a while.
    assert peak - baseline < 512 * 1024, f"resident memory grew from {baseline} to {peak} KiB"
    os.close(app)


def pyserial_client(port):
    end = time.monotonic() + DEADLINE
    while True:
        try:
            return rfc2217.Serial(f"rfc2217://127.0.0.1:{port}?timeout=30", timeout=30)
        except serial.SerialException:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def test_rfc2217_settings_are_answered_once_applied_with_data_waiting(kovreld, tmp_path):
    daemon = daemon_with_limit(kovreld, tmp_path, 60000)
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LOCAL, v6="false", inner=telnet()), name)
    client = pyserial_client(LOCAL)
    assert termios.tcgetattr(app)[5] == termios.B9600

    # More than the device holds: the rest waits in the daemon and in TCP.
    data = peer_stream(1, 64 * 1024)
    client.write(data)
    got = []
    reader = threading.Timer(1.0, lambda: got.append(read_exactly(app, len(data), DEADLINE * 2)))
    reader.start()
    # pyserial takes an answer with another value as a refusal.
    client.baudrate = 115200
    assert termios.tcgetattr(app)[5] == termios.B115200
    reader.join()
    assert got == [data]
    client.close()
    os.close(app)


def test_rfc2217_purge_discards_what_the_daemon_holds_for_the_device(kovreld, tmp_path):
    daemon = daemon_with_limit(kovreld, tmp_path, 60000)
    name = str(tmp_path / "port")
    app = daemon.add_started(server_element(name, LOCAL, v6="false", inner=telnet()), name)
    client = pyserial_client(LOCAL)

    # The terminal takes up to 20 KiB; the rest waits in the daemon's queue,
    # below its mark, so that the purge behind it is read at once.
    data = peer_stream(2, 28 * 1024)
    client.write(data)
    client.reset_output_buffer()
    client.write(b"MARK")
    got = bytearray()
    while not got.endswith(b"MARK"):
        ready, _, _ = select.select([app], [], [], DEADLINE)
        assert ready, f"no mark after {len(got)} bytes"
        got += os.read(app, 65536)
    before = bytes(got[:-4])
    # What the terminal had taken still comes; what the daemon held does not.
    assert before == data[:len(before)] and len(before) < len(data) - 4 * 1024, len(before)
    client.close()
    os.close(app)
