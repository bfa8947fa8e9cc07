"""A flood of tiny datagrams into a UDP connection whose device takes nothing:
once the flood is over the daemon waits quietly while the data falls due,
instead of waking for every datagram."""

import os
import socket
import time

from control_client import add, reply, request, start_daemon
from kovreld_process import wait_for_path
from pty_helpers import open_raw

LOCAL = 17131


def wake_ups(pid):
    """The daemon's voluntary context switches so far, over all its threads:
    one for every time a thread went to sleep."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def test_a_flood_of_tiny_datagrams_falls_due_without_a_wake_up_for_each(kovreld, tmp_path):
    config = tmp_path / "config.ini"
    config.write_text("read-timeout = 2000\n")
    daemon = start_daemon(kovreld, "--config", str(config))
    path = tmp_path / "port"
    assert add(f'<connection port="{path}" virtual="true"><udp><local port="{LOCAL}" v6="false"/>'
               '<access incoming="all" outgoing="none"/></udp></connection>') == reply("<success />")
    assert request(f'<start><connection port="{path}"/></start>') == reply("<success />")
    wait_for_path(str(path))
    app = open_raw(str(path))  # holds the port and reads nothing
    daemon.wait_for_log(r"<5>.*: Started\n")

    # The terminal is full first, so that everything after waits in the daemon.
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(64):
        sender.sendto(b"f" * 2000, ("127.0.0.1", LOCAL))
        time.sleep(0.002)

    # One byte at a time, a few a millisecond apart, for longer than the limit:
    # each waits apart from the others, and they fall due one after another.
    sent = 0
    end = time.monotonic() + 4.0
    while time.monotonic() < end:
        sender.sendto(b"x", ("127.0.0.1", LOCAL))
        sent += 1
        time.sleep(0.001)
    sender.close()

    before_wakes, before_cpu = wake_ups(daemon.pid), cpu_ticks(daemon.pid)
    time.sleep(5.0)
    wakes, cpu = wake_ups(daemon.pid) - before_wakes, cpu_ticks(daemon.pid) - before_cpu
    print(f"{sent} datagrams; after the flood: {wakes} wake-ups, {cpu} ticks of CPU in 5 s")
    # A wake-up for each datagram's fall due would be hundreds; a handful of timer rounds is enough.
    assert wakes < 200, f"{wakes} wake-ups in 5 s after {sent} datagrams"
    os.close(app)
