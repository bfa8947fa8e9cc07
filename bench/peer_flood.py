#!/usr/bin/python3
"""Peers that never read, against kovreld: prints the daemon's resident memory
at the start, its peak during the flood, and after the peers have gone.
  telnet     a Telnet peer sends "are you there" (IAC AYT) as fast as it can;
  encrypted  --peers encrypted peers get serial data in one-byte packets.

Usage (any user; it enters private namespaces of its own):
  python3 bench/peer_flood.py --kovreld build/release/bin/kovreld [--seconds 20] [--peers 8]
"""

import argparse
import os
import socket
import sys
import threading
import time

from tcp_relay import ROOT, Daemon, run_in_namespace, unpack_binary
from udp_relay import open_port, wait_for

sys.path.insert(0, os.path.join(ROOT, "tests", "engine", "handshake"))
import handshake_peer  # noqa: E402

PORT = 17901
AYT = bytes([255, 246])


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def flood_telnet(daemon, seconds):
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


def flood_encrypted(daemon, application, seconds, count):
    pid = daemon.process.pid
    start = resident_kib(pid)
    peers = []
    for _ in range(count):
        peer = handshake_peer.Peer({"port": PORT, "encrypt": True, "password": ""})
        peer.exchange_keys()
        peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        peers.append(peer)
    block = bytes(range(256)) * 256
    sent = [0]
    stop = threading.Event()

    def write():
        os.set_blocking(application, False)
        while not stop.is_set():
            try:
                sent[0] += os.write(application, block)
            except BlockingIOError:
                time.sleep(0.001)

    writer = threading.Thread(target=write)
    writer.start()
    peak = start
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.05)
        peak = max(peak, resident_kib(pid))
    stop.set()
    writer.join()
    for peer in peers:
        peer.sock.close()
    time.sleep(1.0)
    return start, peak, resident_kib(pid), sent[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each flood")
    parser.add_argument("--peers", type=int, default=8, help="encrypted peers")
    parser.add_argument("--kovreld", default=os.path.join(ROOT, "build", "release", "bin", "kovreld"))
    options = parser.parse_args()
    if os.environ.get("KOVREL_IN_NAMESPACE") != "1":
        sys.exit(run_in_namespace(options, os.path.abspath(__file__)))
    binary = unpack_binary(os.environ["KOVREL_SCRATCH"])
    for kind in ("telnet", "encrypted"):
        daemon = Daemon(binary)
        path = os.path.join(os.environ["KOVREL_SCRATCH"], f"{kind}-port")
        mode = '<telnet enabled="true"/>' if kind == "telnet" else \
            '<security encrypt="true"/><packets bytes="1"/>'
        daemon.add_started(path, f'<server><local port="{PORT}" v6="false"/>{mode}</server>')
        application = open_port(path)
        wait_for(lambda: daemon.listed_peers(path) == 0, "listening")
        if kind == "telnet":
            start, peak, after, sent = flood_telnet(daemon, options.seconds)
            what = f"telnet: AYT flood of {options.seconds:.0f} s, {sent / 2**20:.1f} MiB sent"
        else:
            start, peak, after, sent = flood_encrypted(daemon, application, options.seconds, options.peers)
            what = f"encrypted: {options.peers} peers, {sent / 2**20:.1f} MiB written in one-byte packets"
        print(f"{what}: resident {start / 1024:.1f} MiB at the start, {peak / 1024:.1f} MiB at the peak, "
              f"{after / 1024:.1f} MiB after the peers went")
        os.close(application)
        daemon.stop()


if __name__ == "__main__":
    main()
