#!/usr/bin/python3
"""How kovreld lives through a serial device that goes away and comes back.
One daemon (-p -L -l debug) runs a raw TCP server connection on a pluggable
device (a pseudo-terminal pair behind a stable link, played as in
tests/support/pluggable_device.py) with one connected peer, and the probe
measures, one part after the other:

  outages  --outages times (200): unplug; wait until the daemon no longer
           holds the old device node (told by its device number in
           /proc/PID/fd, since the path of an unplugged node tells nothing);
           the peer sends --stale bytes at the dead device, and the probe
           waits until the daemon has read them; after --unplugged seconds
           more (0), plug in again behind the same link and wait until data
           flows both ways. Prints the daemon's open descriptors (control
           clients left out) and threads before and after, the most seen,
           and the seconds from each plug until data flows: median, p90, max.
  stale    bytes that the peer sent while the device was away and that
           reached the device after its return (expected 0): they are the
           one byte value the messages after the return never hold.
  away     the device unplugged for --away seconds (60): open attempts (the
           debug line "Opening serial port again") and log lines at notice
           or more urgent (the priority prefix of -L, <0> to <5>), per minute.
  hangup   for --hangup seconds (30), a device that hangs up at once each
           time it is opened: a pair behind the link whose slave a thread of
           the probe keeps opening and hanging up (TIOCVHANGUP, every
           --hangup-every seconds), so that every open by the daemon reads
           end of file almost at once. Prints "Serial port is gone" lines and
           open attempts per minute.

A part given 0 is left out. Each part also prints the daemon's CPU seconds and its lines at notice or
more urgent, counted by kind. Every wait has a deadline (--deadline, 10 s):
a step before the plug that misses it is noted and the outage goes on; a
return that misses it (a daemon that never takes its device back: "no data
after return within 10 s") ends the outages part, and the other parts run on.

Usage (as root, for TIOCVHANGUP; it enters private namespaces of its own):
  python3 bench/device_outages.py --kovreld build/release/bin/kovreld [--outages 200] [--away 60]
"""

import argparse
import fcntl
import os
import re
import select
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from control_client import start_daemon  # noqa: E402
from kovreld_process import KovreldProcess, wait_until  # noqa: E402
from pluggable_device import PluggableDevice, holds_node  # noqa: E402
from pty_helpers import read_exactly  # noqa: E402
from tcp_relay import cpu_seconds, run_in_namespace, unpack_binary  # noqa: E402
from tcp_support import Daemon, connect, server_element  # noqa: E402

LISTEN = 17601
STALE = 0xAA  # never in a message sent after a return
TIOCVHANGUP = 0x5437
ATTEMPT = "Opening serial port again"
GONE = "Serial port is gone: "
BACK = "Serial port is back"
PRIORITY = re.compile(r"^<(\d)>(.*)$", re.M)
NOTICE = 5
NAMES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]


def lines_of(log):
    """The log's lines as (priority, text)."""
    return [(int(level), text) for level, text in PRIORITY.findall(log)]


class Missed(Exception):
    """A step that did not happen before its deadline."""


class Probe:
    def __init__(self, options):
        self.options = options
        self.device = PluggableDevice(os.path.join(os.environ["KOVREL_SCRATCH"], "by-id"))
        process = start_daemon(lambda *args, **kwargs: KovreldProcess(options.kovreld, list(args), **kwargs))
        self.daemon = Daemon(process)
        self.daemon.add(server_element(self.device.link, LISTEN, v6="false", virtual=False))
        self.daemon.start(self.device.link)
        self.peer = connect(LISTEN)
        self.daemon.wait_listed_peers(self.device.link, 1)
        self.sent = 0  # bytes the peer has sent
        self.most = self.usage()  # the most descriptors and threads seen

    def wait(self, condition, what, deadline=None):
        try:
            wait_until(condition, (deadline or time.monotonic() + self.options.deadline) - time.monotonic(),
                       interval=0.002, what=what)
        except TimeoutError:
            raise Missed(what) from None

    def usage(self):
        return self.daemon.descriptors(), self.daemon.threads()

    def log(self):
        return self.daemon.process.output()

    def peer_read(self):
        return int(self.daemon.status(self.device.link)[1][0]["read"])

    def unplug(self):
        """Unplugs the device and waits until the daemon has let go of its node."""
        node = self.device.node
        self.device.unplug()
        self.wait(lambda: not holds_node(self.daemon.pid, node),
                  f"the daemon still held the unplugged device's node after {self.options.deadline:g} s")

    def send(self, data):
        self.peer.sendall(data)
        self.sent += len(data)

    def return_trip(self, outage):
        """After a plug: waits until the daemon has the new node open, then
        until a message from the peer reaches the device and one from the
        device the peer; returns the bytes the device got."""
        deadline = time.monotonic() + self.options.deadline
        missed = f"no data after return within {self.options.deadline:g} s"
        self.wait(lambda: holds_node(self.daemon.pid, self.device.node),
                  missed + " (the new device node never opened)", deadline)
        fresh = b"after return %06d\n" % outage
        self.send(fresh)
        got = bytearray()
        while not got.endswith(fresh):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.device.master], [], [], left)[0]:
                raise Missed(missed + f" (the device got {bytes(got)!r})")
            got += os.read(self.device.master, 4096)
        answer = b"from the device %06d\n" % outage
        self.device.write(answer)
        try:
            if read_exactly(self.peer.fileno(), len(answer), max(deadline - time.monotonic(), 0.001)) != answer:
                raise Missed(missed + " (the peer got other bytes)")
        except TimeoutError:
            raise Missed(missed + " (nothing reached the peer)") from None
        return bytes(got)

    def outage(self, number):
        """One unplug and plug; the seconds from the plug until data flows and
        the stale bytes the device got. What went wrong before the plug is
        noted and the outage goes on, so that the return is tried all the same."""
        notes = []
        try:
            self.unplug()
        except Missed as missed:
            notes.append(str(missed))
        self.most = tuple(map(max, self.most, self.usage()))
        self.send(bytes([STALE]) * self.options.stale)
        try:
            self.wait(lambda: self.peer_read() == self.sent,
                      f"the daemon had not read the peer's bytes after {self.options.deadline:g} s")
        except Missed as missed:
            notes.append(str(missed))
        time.sleep(self.options.unplugged)
        self.device.plug()
        plugged = time.monotonic()
        try:
            got = self.return_trip(number)
        except Missed as missed:
            raise Missed("; ".join(notes + [str(missed)])) from None
        self.most = tuple(map(max, self.most, self.usage()))
        return time.monotonic() - plugged, got.count(STALE)

    def outages(self):
        before = self.most = self.usage()
        mark, cpu = len(self.log()), cpu_seconds([self.daemon.pid])
        seconds, stale, failure = [], 0, None
        for number in range(self.options.outages):
            try:
                took, seen = self.outage(number)
            except Missed as missed:
                failure = f"outage {number + 1}: {missed}"
                break
            seconds.append(took)
            stale += seen
        after = self.usage()
        cpu = cpu_seconds([self.daemon.pid]) - cpu
        print(f"outages: {len(seconds)} of {self.options.outages} came back, daemon CPU {cpu:.2f} s"
              + (f"; {failure}" if failure else ""))
        print(f"  descriptors: before {before[0]}, after {after[0]}, most {self.most[0]}")
        print(f"  threads:     before {before[1]}, after {after[1]}, most {self.most[1]}")
        if seconds:
            p90 = statistics.quantiles(seconds, n=10, method="inclusive")[-1] if len(seconds) > 1 else seconds[0]
            print(f"  plug until data flows: median {statistics.median(seconds):.3f} s, p90 {p90:.3f} s, "
                  f"max {max(seconds):.3f} s")
            print(f"stale: {stale} of {len(seconds) * self.options.stale} bytes sent while away reached the device")
        else:
            print("stale: not measured, the device never came back")
        self.kinds(lines_of(self.log()[mark:]))

    def window(self, seconds, during):
        """Runs `during` and waits until `seconds` have passed since it
        began; returns the log lines written meanwhile as (priority, text)
        and the daemon's CPU seconds."""
        mark, cpu = len(self.log()), cpu_seconds([self.daemon.pid])
        start = time.monotonic()
        during()
        time.sleep(max(start + seconds - time.monotonic(), 0))
        return lines_of(self.log()[mark:]), cpu_seconds([self.daemon.pid]) - cpu

    @staticmethod
    def kinds(lines):
        """The lines at notice or more urgent, counted by kind: the same
        message with other numbers in it is one kind."""
        kinds = {}
        for level, text in lines:
            if level <= NOTICE:
                kind = (NAMES[level], re.sub(r"\d+", "N", text.split(": ", 1)[-1]))
                kinds[kind] = kinds.get(kind, 0) + 1
        for (level, text), count in sorted(kinds.items()):
            print(f"  {count:4} x {level:7} {text}")

    def report(self, label, lines, cpu, seconds):
        per_minute = 60 / seconds
        attempts = sum(ATTEMPT in text for _, text in lines)
        urgent = sum(level <= NOTICE for level, _ in lines)
        print(f"{label}: {attempts} open attempts in {seconds:g} s = {attempts * per_minute:.1f} a minute; "
              f"{urgent} lines at notice or more urgent = {urgent * per_minute:.1f} a minute; "
              f"daemon CPU {cpu:.2f} s")
        self.kinds(lines)

    def take_away(self):
        """Unplugs the device unless it is away already."""
        if self.device.master is not None:
            try:
                self.unplug()
            except Missed as missed:
                print(f"  {missed}")

    def away(self):
        self.report("away", *self.window(self.options.away, self.take_away), self.options.away)

    def hangup(self):
        stop = threading.Event()
        errors = []
        hangups = [0]

        def hang_up(slave):
            while not stop.is_set():
                try:
                    fd = os.open(slave, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                except OSError as error:
                    errors.append(error)
                    return
                try:
                    fcntl.ioctl(fd, TIOCVHANGUP)
                    hangups[0] += 1
                except OSError as error:
                    errors.append(error)
                    return
                finally:
                    os.close(fd)
                stop.wait(self.options.hangup_every)

        threads = []

        def plug():
            self.take_away()
            self.device.plug()
            threads.append(threading.Thread(target=hang_up, args=(os.readlink(self.device.link),), daemon=True))
            threads[0].start()

        lines, cpu = self.window(self.options.hangup, plug)
        stop.set()
        threads[0].join()
        per_minute = 60 / self.options.hangup
        gone = sum(GONE in text for _, text in lines)
        back = sum(BACK in text for _, text in lines)
        print(f"hangup: the slave hung up {hangups[0]} times" + (f", then {errors[0]}" if errors else ""))
        print(f"  {gone} 'Serial port is gone' lines = {gone * per_minute:.1f} a minute, "
              f"{back} 'Serial port is back' lines")
        self.report("  hangup", lines, cpu, self.options.hangup)

    def close(self):
        listed = self.daemon.status(self.device.link)[0]
        descriptors, threads = self.usage()
        print(f"at the end: descriptors {descriptors}, threads {threads}, the peer "
              + ("still listed" if listed == 1 else "no longer listed"))
        self.daemon.process.stop()
        self.peer.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kovreld", default=os.path.join(ROOT, "build", "release", "bin", "kovreld"))
    parser.add_argument("--outages", type=int, default=200)
    parser.add_argument("--stale", type=int, default=64, help="bytes the peer sends during each outage")
    parser.add_argument("--unplugged", type=float, default=0.0,
                        help="seconds each outage lasts beyond the daemon's letting go and reading the peer")
    parser.add_argument("--away", type=float, default=60.0, help="seconds without the device")
    parser.add_argument("--hangup", type=float, default=30.0, help="seconds of a device that hangs up at once")
    parser.add_argument("--hangup-every", type=float, default=0.002, help="seconds between two hangups")
    parser.add_argument("--deadline", type=float, default=10.0, help="seconds each step may take")
    parser.add_argument("--log", help="a file for the daemon's whole log (a path seen from outside too)")
    options = parser.parse_args()
    if os.environ.get("KOVREL_IN_NAMESPACE") != "1":
        return run_in_namespace(options, os.path.abspath(__file__))
    options.kovreld = unpack_binary(os.environ["KOVREL_SCRATCH"])
    probe = Probe(options)
    try:
        for part, wanted in ((probe.outages, options.outages), (probe.away, options.away),
                             (probe.hangup, options.hangup)):
            if wanted > 0:
                part()
    finally:
        probe.close()
        if options.log:
            with open(options.log, "w") as out:
                out.write(probe.log())
    return 0


if __name__ == "__main__":
    sys.exit(main())
