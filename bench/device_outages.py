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
           debug lines starting "Opening serial port", which the retries'
           "Opening serial port again" do too) and log lines at notice or
           more urgent (the priority prefix of -L, <0> to <5>), per minute.
  hangup   for --hangup seconds (30), a device that hangs up at once each
           time it is opened: a pair behind the link whose slave a thread of
           the probe keeps opening and hanging up (TIOCVHANGUP, every
           --hangup-every seconds), so that every open by the daemon reads
           end of file almost at once. With --hangup-relink the thread waits
           until the daemon holds the device, hangs it up, and puts a new pair
           behind a link made anew (over the old one, so the path never goes
           missing): a device that comes back and goes at once each time,
           even for a daemon that opens a hung-up pseudo-terminal again only
           through a new link. Runs once for each kind of connection
           in --kinds (raw,telnet,udp), each on a device and connection of
           its own, started for the part and stopped after it, with one peer:
             raw     a raw TCP server, one connected peer;
             telnet  a Telnet server (which polls the device's modem lines
                     while it has the device), one connected plain socket;
             udp     a UDP connection with one remote, a socket on loopback.
           Prints "Serial port is gone" lines and open attempts per minute,
           and the lines at notice or more urgent per minute, of that
           connection only: a Telnet or UDP connection whose device keeps
           going away should log no more than a raw one.
  churn    for --churn seconds (20), an on-demand raw server (ondemand="true")
           whose device is missing, with peers that come and go on loopback,
           one at a time: each connects, closes --churn-every seconds (0.1)
           after it began to connect, and the next one follows. Prints the
           peers, open attempts and lines at notice or more urgent per minute,
           of that connection only; the lines that tell of one of those peers
           (their own orderly close, say) are counted as kinds of their own,
           marked "a peer's own".

A part given 0 is left out. Each part also prints the daemon's CPU seconds and its lines at notice or
more urgent, counted by kind (the same message with other numbers in it is one kind). Every wait has a
deadline (--deadline, 10 s): a step before the plug that misses it is noted and the outage goes on; a
return that misses it (a daemon that never takes its device back: "no data after return within 10 s")
ends the outages part, and the other parts run on.

Usage (as root, for TIOCVHANGUP; it enters private namespaces of its own):
  python3 bench/device_outages.py --kovreld build/release/bin/kovreld [--outages 200] [--away 60]
  python3 bench/device_outages.py --kovreld build/release/bin/kovreld --outages 0 --away 0 \\
      --hangup 30 --kinds raw,telnet,udp --churn 20
"""

import argparse
import fcntl
import os
import re
import select
import socket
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
from tcp_support import Daemon, connect, server_element, telnet  # noqa: E402

LISTEN = 17601
HANGUP_PORTS = {"raw": 17602, "telnet": 17603, "udp": 17604}
CHURN_PORT = 17605
KINDS = tuple(HANGUP_PORTS)
STALE = 0xAA  # never in a message sent after a return
TIOCVHANGUP = 0x5437
ATTEMPT = "Opening serial port"  # and "Opening serial port again"
GONE = "Serial port is gone: "
BACK = "Serial port is back"
PRIORITY = re.compile(r"^<(\d)>(.*)$", re.M)
NOTICE = 5
NAMES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]


def lines_of(log):
    """The log's lines as (priority, text)."""
    return [(int(level), text) for level, text in PRIORITY.findall(log)]


def message(text):
    """A line's text without the name of the connection that wrote it."""
    return text.split(": ", 1)[-1]


def of_connection(lines, name):
    """The lines the connection `name` wrote."""
    return [(level, text) for level, text in lines if text.startswith(name + ": ")]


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
    def kinds(lines, peers_own=lambda text: False):
        """The lines at notice or more urgent, counted by kind: the same
        message with other numbers in it is one kind; those that peers_own
        tells of a peer are kinds of their own."""
        kinds = {}
        for level, text in lines:
            if level <= NOTICE:
                kind = (NAMES[level], ("a peer's own: " if peers_own(text) else "")
                        + re.sub(r"\d+", "N", message(text)))
                kinds[kind] = kinds.get(kind, 0) + 1
        for (level, text), count in sorted(kinds.items()):
            print(f"  {count:4} x {level:7} {text}")

    def report(self, label, lines, cpu, seconds, peers_own=lambda text: False):
        per_minute = 60 / seconds
        attempts = sum(message(text).startswith(ATTEMPT) for _, text in lines)
        urgent = sum(level <= NOTICE for level, _ in lines)
        print(f"{label}: {attempts} open attempts in {seconds:g} s = {attempts * per_minute:.1f} a minute; "
              f"{urgent} lines at notice or more urgent = {urgent * per_minute:.1f} a minute; "
              f"daemon CPU {cpu:.2f} s")
        self.kinds(lines, peers_own)

    def take_away(self):
        """Unplugs the device unless it is away already."""
        if self.device.master is not None:
            try:
                self.unplug()
            except Missed as missed:
                print(f"  {missed}")

    def away(self):
        self.report("away", *self.window(self.options.away, self.take_away), self.options.away)

    def connection(self, kind, device, port):
        """Adds and starts a connection of the kind on the device and gives it
        its one peer (for UDP a remote: a socket on loopback that the
        connection sends to); returns the peer."""
        if kind == "udp":
            peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            peer.bind(("127.0.0.1", 0))
            self.daemon.add(f'<connection port="{device.link}"><udp><local port="{port}" v6="false"/>'
                            f'<remote host="127.0.0.1" port="{peer.getsockname()[1]}"/></udp></connection>')
            self.daemon.start(device.link)
            return peer
        self.daemon.add(server_element(device.link, port, v6="false", inner=telnet() if kind == "telnet" else "",
                                       virtual=False))
        self.daemon.start(device.link)
        peer = connect(port, timeout=self.options.deadline)
        self.daemon.wait_listed_peers(device.link, 1, self.options.deadline)
        return peer

    def hangup(self, kind):
        device = PluggableDevice(os.path.join(os.environ["KOVREL_SCRATCH"], f"hangup-{kind}"))
        peer = self.connection(kind, device, HANGUP_PORTS[kind])
        stop = threading.Event()
        errors = []
        hangups = [0]

        def hang_up():
            relink = self.options.hangup_relink
            while not stop.is_set():
                if relink and not holds_node(self.daemon.pid, device.node):
                    stop.wait(self.options.hangup_every)
                    continue
                try:
                    fd = os.open(os.readlink(device.link), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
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
                if relink:
                    # A new pair behind a new link, put in place over the old
                    # one so that no attempt finds the link missing.
                    master, device.master = device.master, None
                    device.plug()
                    os.close(master)
                stop.wait(self.options.hangup_every)

        thread = threading.Thread(target=hang_up, daemon=True)
        try:
            # Every kind starts from a device its connection holds.
            self.wait(lambda: holds_node(self.daemon.pid, device.node),
                      f"the {kind} connection had not opened its device after {self.options.deadline:g} s")
        except Missed as missed:
            print(f"  {missed}")
        lines, cpu = self.window(self.options.hangup, thread.start)
        stop.set()
        thread.join(self.options.deadline)
        self.daemon.stop(device.link)
        peer.close()
        device.unplug()
        lines = of_connection(lines, device.link)
        per_minute = 60 / self.options.hangup
        gone = sum(GONE in text for _, text in lines)
        back = sum(BACK in text for _, text in lines)
        print(f"hangup {kind}: the slave hung up {hangups[0]} times" + (f", then {errors[0]}" if errors else ""))
        print(f"  {gone} 'Serial port is gone' lines = {gone * per_minute:.1f} a minute, "
              f"{back} 'Serial port is back' lines")
        self.report(f"  hangup {kind}", lines, cpu, self.options.hangup)

    def churn(self):
        device = PluggableDevice(os.path.join(os.environ["KOVREL_SCRATCH"], "churn"), plugged=False)
        self.daemon.add(server_element(device.link, CHURN_PORT, v6="false", attributes=' ondemand="true"',
                                       virtual=False))
        self.daemon.start(device.link)
        every = self.options.churn_every
        ports = set()  # the peers' own ports, as the daemon names them
        failures = []

        def come_and_go():
            end = time.monotonic() + self.options.churn
            for _ in range(int(self.options.churn / every) + 1):
                arrival = time.monotonic()
                if arrival >= end:
                    break
                peer = None
                try:
                    peer = connect(CHURN_PORT, timeout=min(self.options.deadline, end - arrival))
                    ports.add(str(peer.getsockname()[1]))
                except (OSError, TimeoutError) as error:
                    failures.append(error)
                time.sleep(max(min(arrival + every, end) - time.monotonic(), 0))
                if peer:
                    peer.close()

        lines, cpu = self.window(self.options.churn, come_and_go)
        self.daemon.stop(device.link)
        lines = of_connection(lines, device.link)

        def peers_own(text):
            return "127.0.0.1" in text and not ports.isdisjoint(re.findall(r"\d+", text))

        print(f"churn: {len(ports)} peers came and went in {self.options.churn:g} s"
              + (f"; {len(failures)} could not connect, first: {failures[0]}" if failures else ""))
        self.report("  churn", lines, cpu, self.options.churn, peers_own)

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
    parser.add_argument("--hangup-relink", action="store_true",
                        help="after each hangup, the device comes back as a new pair behind a link made anew, "
                             "hung up only once the daemon holds it")
    parser.add_argument("--kinds", default=",".join(KINDS),
                        help="the kinds of connection the hangup part runs on, one after the other: "
                             + ",".join(KINDS))
    parser.add_argument("--churn", type=float, default=20.0,
                        help="seconds of peers coming and going at an on-demand server without its device")
    parser.add_argument("--churn-every", type=float, default=0.1, help="seconds from one peer's arrival to the next")
    parser.add_argument("--deadline", type=float, default=10.0, help="seconds each step may take")
    parser.add_argument("--log", help="a file for the daemon's whole log (a path seen from outside too)")
    options = parser.parse_args()
    options.kinds = [kind for kind in options.kinds.split(",") if kind]
    if any(kind not in KINDS for kind in options.kinds):
        parser.error(f"--kinds takes some of {','.join(KINDS)}")
    if options.churn > 0 and options.churn_every <= 0:
        parser.error("--churn-every must be more than 0")
    if os.environ.get("KOVREL_IN_NAMESPACE") != "1":
        return run_in_namespace(options, os.path.abspath(__file__))
    options.kovreld = unpack_binary(os.environ["KOVREL_SCRATCH"])
    probe = Probe(options)
    try:
        parts = [(probe.outages, options.outages), (probe.away, options.away)]
        parts += [(lambda kind=kind: probe.hangup(kind), options.hangup) for kind in options.kinds]
        parts.append((probe.churn, options.churn))
        for part, wanted in parts:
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
