#!/usr/bin/python3
"""Relays a byte stream through a running UDP connection of kovreld, from a
virtual serial port to a UDP socket and back, and through socat doing the same
relay (pseudo-terminal to UDP), in the same run. Prints throughput and round-trip
latency of both and their ratio, and checks that no byte was lost or reordered.

Usage (as root, after a release build):  python3 bench/udp_relay.py [--megabytes N]
It runs inside a private mount and network namespace of its own.
"""

import argparse
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONTROL = "/var/tmp/vantor.kovrel/control"


def run_in_namespace():
    """Runs this script again inside a private namespace; returns its status."""
    scratch = tempfile.mkdtemp(prefix="kovrel-bench-")
    try:
        env = dict(os.environ, KOVREL_SCRATCH=scratch)
        script = os.path.join(ROOT, "tests", "support", "in_namespace.sh")
        return subprocess.call([script, sys.executable] + sys.argv, env=env)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def request(xml, path=CONTROL):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
        control.connect(path)
        control.sendall(xml.encode())
        reply = b""
        while b"</kovrel>" not in reply:
            chunk = control.recv(65536)
            if not chunk:
                break
            reply += chunk
    if b"<failure" in reply:
        raise RuntimeError(reply.decode())
    return reply


def wait_for(condition, what, timeout=30.0):
    """Polls `condition` until it gives something true, which it returns."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(what)
        time.sleep(0.02)


def open_port(path):
    wait_for(lambda: os.path.exists(path), path)
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def udp_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.bind(("127.0.0.1", port))
    return sock


def pattern(size):
    block = bytes(range(251))  # a prime period makes reordering visible
    return (block * (size // len(block) + 1))[:size]


def serial_to_udp(fd, sock, payload, chunk=4000, window=65536):
    """Writes `payload` into the serial side, keeping at most `window` bytes in
    flight so that the receiving socket never overflows; returns seconds until
    the UDP side had it all."""
    received = bytearray()
    view = memoryview(payload)
    start = time.perf_counter()
    sent = 0
    while len(received) < len(payload):
        writable = [fd] if sent < len(payload) and sent - len(received) < window else []
        readable, ready, _ = select.select([sock], writable, [], 10.0)
        if not readable and not ready:
            raise TimeoutError(f"stalled after {len(received)} of {len(payload)} bytes")
        if ready:
            sent += os.write(fd, view[sent:sent + chunk])
        if readable:
            received += sock.recv(65536)
    elapsed = time.perf_counter() - start
    if bytes(received) != payload:
        raise AssertionError("serial to UDP: bytes lost or reordered")
    return elapsed


def udp_to_serial(fd, sock, target, payload, chunk=1024, window=32768):
    """Sends `payload` as datagrams, keeping at most `window` bytes in flight
    (UDP has no flow control: a sender faster than the serial side loses
    datagrams in any relay); returns seconds until the serial side had it all."""
    received = bytearray()
    start = time.perf_counter()
    for offset in range(0, len(payload), chunk):
        while offset - len(received) > window:
            if not select.select([fd], [], [], 10.0)[0]:
                raise TimeoutError(f"stalled after {len(received)} of {len(payload)} bytes")
            received += os.read(fd, 65536)
        sock.sendto(payload[offset:offset + chunk], target)
    while len(received) < len(payload):
        if not select.select([fd], [], [], 10.0)[0]:
            raise TimeoutError(f"stalled after {len(received)} of {len(payload)} bytes")
        received += os.read(fd, 65536)
    elapsed = time.perf_counter() - start
    if bytes(received) != payload:
        raise AssertionError("UDP to serial: bytes lost or reordered")
    return elapsed


def round_trips(fd, sock, target, count):
    """Serial → UDP → echoed back by the peer → serial; returns the mean in microseconds."""
    total = 0.0
    for i in range(count):
        byte = bytes([i % 256])
        start = time.perf_counter()
        os.write(fd, byte)
        data, _ = sock.recvfrom(65536)
        sock.sendto(data, target)
        back = b""
        while len(back) < 1:
            back += os.read(fd, 1)
        total += time.perf_counter() - start
        if back != byte:
            raise AssertionError("round trip returned another byte")
    return total / count * 1e6


def measure(name, fd, sock, target, megabytes, trips):
    payload = pattern(megabytes << 20)
    out_seconds = serial_to_udp(fd, sock, payload)
    in_payload = pattern(max(1, megabytes // 4) << 20)
    in_seconds = udp_to_serial(fd, sock, target, in_payload)
    latency = round_trips(fd, sock, target, trips)
    result = {
        "serial->udp MB/s": len(payload) / out_seconds / 1e6,
        "udp->serial MB/s": len(in_payload) / in_seconds / 1e6,
        "round trip us": latency,
    }
    print(f"{name:8} " + "  ".join(f"{k} {v:9.2f}" for k, v in result.items()), flush=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=32)
    parser.add_argument("--trips", type=int, default=2000)
    parser.add_argument("--kovreld", default=os.path.join(ROOT, "build", "release", "bin", "kovreld"))
    options = parser.parse_args()
    if os.environ.get("KOVREL_IN_NAMESPACE") != "1":
        sys.exit(run_in_namespace())
    scratch = os.environ["KOVREL_SCRATCH"]

    daemon = subprocess.Popen([options.kovreld, "-p", "-L", "-l", "err"])
    try:
        wait_for(lambda: os.path.exists(CONTROL), "control socket")
        port = os.path.join(scratch, "kovrel-port")
        request(f'<kovrel version="7.0"><add><connection port="{port}" virtual="true"><udp>'
                '<local port="17001" v6="false"/><remote host="127.0.0.1" port="17002"/>'
                "</udp></connection></add></kovrel>")
        request(f'<kovrel version="7.0"><start><connection port="{port}"/></start></kovrel>')
        ours = measure("kovreld", open_port(port), udp_socket(17002), ("127.0.0.1", 17001),
                       options.megabytes, options.trips)
    finally:
        daemon.terminate()
        daemon.wait()

    link = os.path.join(scratch, "socat-port")
    socat = subprocess.Popen(["socat", f"PTY,link={link},raw,echo=0",
                              "UDP:127.0.0.1:17004,sourceport=17003,bind=127.0.0.1"])
    try:
        theirs = measure("socat", open_port(link), udp_socket(17004), ("127.0.0.1", 17003),
                         options.megabytes, options.trips)
    finally:
        socat.terminate()
        socat.wait()

    print("ratio    " + "  ".join(f"{k} {ours[k] / theirs[k]:9.2f}" for k in ours))


if __name__ == "__main__":
    main()
