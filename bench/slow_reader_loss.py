#!/usr/bin/python3
"""Bytes a slow application loses: one raw server connection per rate on a
virtual port, one peer sending --bytes at once, and an application reading
the port at 960 and 11,520 bytes a second (9600 and 115200 baud). Prints what
arrived and what was lost per rate, with the daemon's read-timeout (default
3000 ms unless --read-timeout says otherwise).

Usage (as root; it enters private namespaces of its own):
  python3 bench/slow_reader_loss.py --kovreld build/release/bin/kovreld [--bytes 300000]
"""

import argparse
import os
import socket
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from tcp_relay import run_in_namespace, unpack_binary  # noqa: E402

RATES = (960, 11520)
QUIET = 40.0  # seconds without a byte after which the rest counts as lost


def measure(options):
    from control_client import start_daemon
    from kovreld_process import KovreldProcess
    from tcp_support import Daemon, connect, server_element

    arguments = []
    if options.read_timeout is not None:
        config = os.path.join(tempfile.gettempdir(), "loss.ini")
        with open(config, "w") as out:
            out.write(f"read-timeout = {options.read_timeout}\n")
        arguments = ["--config", config]
    daemon = Daemon(start_daemon(lambda *args, **kwargs: KovreldProcess(options.kovreld, list(args), **kwargs),
                                 *arguments))
    data = bytes(i * 7 % 251 for i in range(options.bytes))
    results = {}

    def run(rate, index):
        name = os.path.join(tempfile.gettempdir(), f"slow{index}")
        app = daemon.add_started(server_element(name, 17501 + index, v6="false"), name)
        peer = connect(17501 + index)
        daemon.wait_listed_peers(name, 1)
        threading.Thread(target=peer.sendall, args=(data,), daemon=True).start()
        os.set_blocking(app, False)
        got = bytearray()
        start = last = time.monotonic()
        while len(got) < len(data) and time.monotonic() - last < QUIET:
            allowed = int(rate * (time.monotonic() - start + 0.05)) - len(got)
            if allowed > 0:
                try:
                    chunk = os.read(app, allowed)
                    if chunk:
                        got += chunk
                        last = time.monotonic()
                except BlockingIOError:
                    pass
            time.sleep(0.05)
        results[rate] = (len(got), bytes(got) == data[:len(got)])

    threads = [threading.Thread(target=run, args=(rate, index)) for index, rate in enumerate(RATES)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    daemon.process.stop()
    for rate in RATES:
        arrived, prefix = results[rate]
        print(f"{rate * 10} baud: {arrived} of {len(data)} bytes arrived, {len(data) - arrived} lost "
              f"({100 * (len(data) - arrived) / len(data):.0f} %)" + ("" if prefix else ", with gaps"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kovreld", default=os.path.join(ROOT, "build", "release", "bin", "kovreld"))
    parser.add_argument("--bytes", type=int, default=300000)
    parser.add_argument("--read-timeout", type=int, help="ms, for the daemon's configuration file")
    options = parser.parse_args()
    if os.environ.get("KOVREL_IN_NAMESPACE") != "1":
        return run_in_namespace(options, os.path.abspath(__file__))
    options.kovreld = unpack_binary(os.environ["KOVREL_SCRATCH"])
    measure(options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
