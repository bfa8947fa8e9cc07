#!/usr/bin/python3
"""The control plane as connections pile up: adds N UDP connections one by one,
each followed by its start, over one control connection, and prints the time
of the whole run and of the first and last hundred `add` and `start` requests
(an `add` saves the session; a `start` checks the descriptors left), then how
long `getlist` (with statistics) takes at the end and how long SIGTERM (save
and stop) takes.

The connections name serial devices that do not exist, so that each costs a
thread and its sockets but no pseudo-terminal: the devices fail to open and
the connections run on without them.

Usage (as root; it enters private namespaces of its own):
  python3 bench/control_plane.py --kovreld build/release/bin/kovreld [--connections 3000]
"""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

from tcp_relay import run_in_namespace, unpack_binary

CONTROL = "/var/tmp/vantor.kovrel/control"
END = b"</kovrel>\n"


class Control:
    """One control connection that carries every request."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(CONTROL)
        self.pending = b""

    def request(self, inner):
        self.sock.sendall(f'<kovrel version="7.0">{inner}</kovrel>'.encode())
        while END not in self.pending:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed by the daemon")
            self.pending += chunk
        cut = self.pending.index(END) + len(END)
        reply, self.pending = self.pending[:cut], self.pending[cut:]
        if b"<failure" in reply:
            raise RuntimeError(reply.decode())
        return reply


def timed(action):
    began = time.perf_counter()
    action()
    return time.perf_counter() - began


def wait_for(condition, what, timeout=30.0):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise TimeoutError(what)
        time.sleep(0.02)


def answers():
    try:
        Control().request("<version/>")
        return True
    except OSError:
        return False


def milliseconds(seconds):
    return f"{seconds * 1000:.2f} ms"


def run(options):
    daemon = subprocess.Popen([options.kovreld, "-p", "-L", "-l", "err"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(answers, "control socket")
        control = Control()
        adds, starts = [], []
        began = time.perf_counter()
        for index in range(options.connections):
            path = f"/dev/kovrel-bench-{index}"
            adds.append(timed(lambda: control.request(
                f'<add><connection port="{path}"><udp><local port="0"/></udp></connection></add>')))
            starts.append(timed(lambda: control.request(f'<start><connection port="{path}"/></start>')))
        total = time.perf_counter() - began
        window = min(100, options.connections)
        print(f"{options.connections} connections added and started one by one: {total:.1f} s")
        for name, times in (("add", adds), ("start", starts)):
            print(f"  {name:5}: all {sum(times):.1f} s; first {window}: {milliseconds(statistics.mean(times[:window]))}"
                  f" each, last {window}: {milliseconds(statistics.mean(times[-window:]))} each")
        listing = timed(lambda: control.request('<getlist stat="true"/>'))
        print(f"  getlist with statistics: {milliseconds(listing)}")
        stop = time.perf_counter()
        daemon.send_signal(signal.SIGTERM)
        status = daemon.wait(600)
        print(f"  SIGTERM (save, stop every connection): {time.perf_counter() - stop:.2f} s, status {status}")
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kovreld", required=True)
    parser.add_argument("--connections", type=int, default=3000)
    options = parser.parse_args()
    if os.environ.get("KOVREL_IN_NAMESPACE") != "1":
        return run_in_namespace(options, os.path.abspath(__file__))
    options.kovreld = unpack_binary(os.environ["KOVREL_SCRATCH"])
    run(options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
