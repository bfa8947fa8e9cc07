#!/usr/bin/python3
"""A Telnet peer that sends "are you there" (IAC AYT) as fast as it can and
never reads, against a kovreld Telnet server: prints the daemon's resident
memory at the start, its peak during the flood, and after the peer has gone.

Usage (any user; it enters private namespaces of its own):
  python3 bench/peer_flood.py --kovreld build/release/bin/kovreld [--seconds 20]
"""

import argparse
import os
import socket
import sys
import time

from tcp_relay import ROOT, Daemon, run_in_namespace, unpack_binary
from udp_relay import open_port, wait_for

PORT = 17901
AYT = bytes([255, 246])


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def flood(daemon, seconds):
    pid = daemon.process.pid
    start = resident_kib(pid)
    peer = socket.create_connection(("127.0.0.1", PORT))
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    peer.setblocking(False)
    block = AYT * 32768
    peak, sent = start, 0
    end = time.monotonic() + seconds
    sampled = 0.0
    while time.monotonic() < end:
        try:
            sent += peer.send(block)
        except BlockingIOError:
            time.sleep(0.001)
        except OSError:
            break  # dropped by the daemon
        if time.monotonic() - sampled > 0.05:
            sampled = time.monotonic()
            peak = max(peak, resident_kib(pid))
    peer.close()
    time.sleep(1.0)
    return start, peak, resident_kib(pid), sent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20.0, help="length of the flood")
    parser.add_argument("--kovreld", default=os.path.join(ROOT, "build", "release", "bin", "kovreld"))
    options = parser.parse_args()
    if os.environ.get("KOVREL_IN_NAMESPACE") != "1":
        sys.exit(run_in_namespace(options, os.path.abspath(__file__)))
    binary = unpack_binary(os.environ["KOVREL_SCRATCH"])
    daemon = Daemon(binary)
    path = os.path.join(os.environ["KOVREL_SCRATCH"], "port")
    daemon.add_started(path, f'<server><local port="{PORT}" v6="false"/><telnet enabled="true"/></server>')
    application = open_port(path)
    wait_for(lambda: daemon.listed_peers(path) == 0, "listening")
    start, peak, after, sent = flood(daemon, options.seconds)
    print(f"AYT flood of {options.seconds:.0f} s, {sent / 2**20:.1f} MiB sent: resident {start / 1024:.1f} MiB "
          f"at the start, {peak / 1024:.1f} MiB at the peak, {after / 1024:.1f} MiB after the peer went")
    os.close(application)
    daemon.stop()


if __name__ == "__main__":
    main()
