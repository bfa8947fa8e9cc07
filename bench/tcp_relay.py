#!/usr/bin/python3
"""Relays byte streams between a virtual serial port and TCP through kovreld,
and through socat doing the same relay, in the same run; prints throughput
both ways, round-trip latency of 1 and 64 bytes, the relay's CPU time per GiB,
and the ratios kovreld / socat. Every transfer is checked byte for byte.

Relays measured (with --rounds N, each N times, kovreld and socat in turns,
so that changes of the machine's load meet both alike; medians at the end):
  server   kovreld server connection (socat: PTY <-> TCP-LISTEN), this script connects
  client   kovreld client connection (socat: PTY <-> TCP), this script listens
  each with Nagle on (the default) and off;
  pair     two daemons, client to server, port to port, plain and encrypted
           (socat: one listening and one connecting socat)
  pty alone  the same reader and writer on a bare pseudo-terminal pair: the
           ceiling any relay through a pseudo-terminal can reach here;
  reference  bench/reference/reference_relay (built beside kovreld) as the
           least relay of each design: one epoll thread, as kovreld's
           connections are, and blocking threads, which no daemon can afford
           but which show what the kernel's own retries of terminal writes gain;
then an integrity run whose reader stops for --pause seconds in the middle.
With --syscalls (needs perf), each transfer also prints the relay's system
calls per MiB: all, reads, writes, waits (epoll_wait, select, poll), refused
(EAGAIN) and context switches.

Given --kovreld more than once (an old build and a new one, say), the daemons
take turns round by round, each with its socats beside it, and each gets its
own medians and ratios.

Scale mode (--scale [N]): one daemon with N raw server connections on virtual
ports, each with one idle peer: resident memory, threads, descriptors and the
time until every connection listened.

Usage (any user; it enters private namespaces of its own):
  python3 bench/tcp_relay.py --kovreld build/release/bin/kovreld [--megabytes 256]
  python3 bench/tcp_relay.py --kovreld build/release/bin/kovreld --scale 1000
  python3 bench/tcp_relay.py --kovreld old/bin/kovreld --kovreld build/release/bin/kovreld --rounds 3
"""

import argparse
import copy
import os
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

from udp_relay import open_port, request, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONTROL = "/var/tmp/vantor.kovrel/control"
SESSION = "/var/lib/Vantorhaus/kovrel/session.xml"
# A second daemon gets its own control socket and session folder; its loopback is ours.
OWN_MOUNTS = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
              "mount -t tmpfs bench /var/tmp && mount -t tmpfs bench /var/lib/Vantorhaus && exec \"$0\" \"$@\""]
TICKS = os.sysconf("SC_CLK_TCK")
STALL = 30.0


def run_in_namespace(options, script=__file__):
    """Runs the script again inside private namespaces; returns its status.
    The daemons travel as open descriptors, since /tmp is replaced there."""
    scratch = tempfile.mkdtemp(prefix="kovrel-bench-")
    binaries = options.kovreld if isinstance(options.kovreld, list) else [options.kovreld]
    passed = [os.open(binary, os.O_RDONLY) for binary in binaries]
    try:
        env = dict(os.environ, KOVREL_SCRATCH=scratch, KOVREL_BENCH_BINARY_FD=",".join(map(str, passed)))
        reference = getattr(options, "reference", None)
        if reference and os.path.exists(reference):
            passed.append(os.open(reference, os.O_RDONLY))
            env["KOVREL_BENCH_REFERENCE_FD"] = str(passed[-1])
        command = [os.path.join(ROOT, "tests", "support", "in_namespace.sh"), sys.executable,
                   os.path.abspath(script)] + sys.argv[1:]
        if os.geteuid() != 0:
            command = ["unshare", "--user", "--map-root-user"] + command
            env["KOVREL_BENCH_USER_NAMESPACE"] = "1"
        return subprocess.call(command, env=env, pass_fds=passed)
    finally:
        for fd in passed:
            os.close(fd)
        shutil.rmtree(scratch, ignore_errors=True)


def hide_dialout_group(scratch):
    """In a user namespace only our own ids exist, so the daemon could not give
    its terminals the group "dialout": it is left out of /etc/group there."""
    copy = os.path.join(scratch, "group")
    with open("/etc/group") as groups, open(copy, "w") as filtered:
        filtered.writelines(line for line in groups if not line.startswith("dialout:"))
    subprocess.check_call(["mount", "--bind", copy, "/etc/group"])


def unpack_binary(scratch, variable="KOVREL_BENCH_BINARY_FD", name="kovreld", index=0):
    """Copies a program (the daemon unless told; the index-th of several)
    from its inherited descriptor into the scratch folder."""
    path = os.path.join(scratch, name if index == 0 else f"{name}-{index}")
    with os.fdopen(int(os.environ[variable].split(",")[index]), "rb") as source, open(path, "wb") as target:
        shutil.copyfileobj(source, target)
    os.chmod(path, 0o755)
    return path


class Daemon:
    def __init__(self, binary, second=False):
        prefix = OWN_MOUNTS if second else []
        if not second and os.path.exists(SESSION):
            os.unlink(SESSION)  # a fresh start, without what an earlier daemon of this run saved
        self.process = subprocess.Popen(prefix + [binary, "-p", "-L", "-l", "err"], stdin=subprocess.DEVNULL)
        self.control = f"/proc/{self.process.pid}/root{CONTROL}" if second else CONTROL
        # Until the daemon runs, that path still leads to the first daemon's socket.
        wait_for(lambda: self._running(binary), "daemon started")
        wait_for(lambda: self._answers(), "control socket")

    def _running(self, binary):
        try:
            return os.path.samefile(f"/proc/{self.process.pid}/exe", binary)
        except FileNotFoundError:
            return False

    def _answers(self):
        try:
            self.request("<version/>")
            return True
        except OSError:
            return False

    def request(self, inner):
        return request(f'<kovrel version="7.0">{inner}</kovrel>', self.control).decode()

    def add_started(self, path, mode):
        self.request(f'<add><connection port="{path}" virtual="true">{mode}</connection></add>')
        self.request(f'<start><connection port="{path}"/></start>')

    def listed_peers(self, path):
        listing = self.request('<getlist stat="true"/>')
        start = listing.index(f'port="{path}"')
        text = listing[listing.index("conn_count=", start):]
        return int(text.split('"')[1])

    def stop(self):
        self.process.terminate()
        self.process.wait(STALL)


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICKS


def status_value(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return line.split()[1]
    return "?"


def connect(port):
    def attempt():
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=STALL)
        except ConnectionRefusedError:
            return None
    sock = wait_for(attempt, f"listener on {port}")
    sock.settimeout(None)  # its descriptor is written directly, so it must block
    return sock


def accept_one(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as server:
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", port))
        server.listen(1)
        server.settimeout(STALL)
        peer = server.accept()[0]
        peer.settimeout(None)
        return server, peer


def pattern(size, seed=0):
    block = bytes((i * 7 + seed) % 256 for i in range(251))  # a prime period shows any reordering
    return (block * (size // len(block) + 1))[:size]


def write_all(fd, payload, chunk=65536):
    view = memoryview(payload)
    while view:
        view = view[os.write(fd, view[:chunk]):]


def transfer(source, sink, payload, pause=0.0):
    """Writes `payload` into descriptor `source` on a thread while reading `sink`;
    the reader stops for `pause` seconds halfway. Returns the seconds taken and
    fails unless every byte arrived once and in order. The reader reads into
    one buffer made beforehand: a pseudo-terminal hands over at most 4 KiB per
    read, and a new bytes object per read would make the reader, not the
    relay, what is measured."""
    writer = threading.Thread(target=write_all, args=(source, payload), daemon=True)
    received = bytearray(len(payload))
    space = memoryview(received)
    got = 0
    paused = pause <= 0
    start = time.perf_counter()
    writer.start()
    while got < len(payload):
        if not paused and got >= len(payload) // 2:
            time.sleep(pause)
            paused = True
        if not select.select([sink], [], [], STALL)[0]:
            raise TimeoutError(f"stalled after {got} of {len(payload)} bytes")
        count = os.readv(sink, [space[got:]])
        if not count:
            raise EOFError(f"closed after {got} of {len(payload)} bytes")
        got += count
    elapsed = time.perf_counter() - start
    writer.join(STALL)
    if received != payload:
        first = next(i for i, (a, b) in enumerate(zip(received, payload)) if a != b)
        raise AssertionError(f"bytes lost, doubled or reordered from offset {first}")
    return elapsed


def read_exactly(fd, count):
    data = b""
    while len(data) < count:
        if not select.select([fd], [], [], STALL)[0]:
            raise TimeoutError("round trip stalled")
        data += os.read(fd, count - len(data))
    return data


def round_trips(near, far, size, count):
    """near -> relay -> far, echoed by far -> relay -> near; median microseconds."""
    times = []
    for i in range(count):
        message = bytes((i + j) % 256 for j in range(size))
        start = time.perf_counter()
        write_all(near, message)
        write_all(far, read_exactly(far, size))
        if read_exactly(near, size) != message:
            raise AssertionError("round trip returned other bytes")
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


SYSCALL_GROUPS = {
    "all": ["raw_syscalls:sys_enter"],
    "read": ["syscalls:sys_enter_" + name for name in ("read", "readv", "recvfrom", "recvmsg")],
    "write": ["syscalls:sys_enter_" + name for name in ("write", "writev", "sendto", "sendmsg")],
    "wait": ["syscalls:sys_enter_" + name for name in ("epoll_wait", "epoll_pwait", "select", "pselect6", "poll", "ppoll")],
    "EAGAIN": ["raw_syscalls:sys_exit"],
    "switches": ["context-switches"],
}


class SyscallCount:
    """Counts the relay's system calls with perf while a transfer runs."""

    def __init__(self, pids):
        self.output = tempfile.NamedTemporaryFile(prefix="kovrel-perf-", suffix=".csv")
        events = []
        for group, names in SYSCALL_GROUPS.items():
            for name in names:
                events += ["-e", name] + (["--filter", "ret == -11"] if group == "EAGAIN" else [])
        self.process = subprocess.Popen(["perf", "stat", "-x,", "-o", self.output.name, "-p",
                                         ",".join(map(str, pids))] + events, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # perf attaches meanwhile

    def stop(self, megabytes):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(STALL)
        counts = {}
        for line in open(self.output.name):
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0].isdigit():
                counts[fields[2]] = int(fields[0])
        self.output.close()
        return "  ".join(f"{group} {sum(counts.get(name, 0) for name in names) / megabytes:7.0f}"
                         for group, names in SYSCALL_GROUPS.items())


def counted_transfer(label, source, sink, payload, pids, options):
    if not options.syscalls or not pids:  # the bare pseudo-terminal pair has no relay to count
        return transfer(source, sink, payload)
    count = SyscallCount(pids)
    seconds = transfer(source, sink, payload)
    print(f"{'  ' + label + ' per MiB':28} {count.stop(len(payload) / (1 << 20))}", flush=True)
    return seconds


def measure(near, far, pids, options):
    """near: the serial side (a terminal); far: the network side or the other port."""
    out_payload = pattern(options.megabytes << 20, 1)
    in_payload = pattern(options.megabytes << 20, 2)
    cpu = cpu_seconds(pids)
    out_seconds = counted_transfer("to-net", near, far, out_payload, pids, options)
    in_seconds = counted_transfer("to-port", far, near, in_payload, pids, options)
    cpu = cpu_seconds(pids) - cpu
    return {
        "to-net MB/s": len(out_payload) / out_seconds / 1e6,
        "to-port MB/s": len(in_payload) / in_seconds / 1e6,
        "rtt1 us": round_trips(near, far, 1, options.trips),
        "rtt64 us": round_trips(near, far, 64, options.trips),
        "cpu s/GiB": cpu / ((len(out_payload) + len(in_payload)) / (1 << 30)),
    }


def print_result(label, result):
    print(f"{label:28} " + "  ".join(f"{k} {v:9.2f}" for k, v in result.items()), flush=True)


class Relay:
    """One relay to measure: its serial side, its network side (or the other
    port) and the processes whose CPU time counts."""

    def __init__(self, label, near, far, pids):
        self.label, self.near, self.far, self.pids = label, near, far, pids
        self.results = []

    def measure(self, options):
        result = measure(self.near, self.far, self.pids, options)
        print_result(self.label, result)
        self.results.append(result)

    def median(self):
        return {key: statistics.median(r[key] for r in self.results) for key in self.results[0]}


def set_nodelay(sock, on):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1 if on else 0)


def paused_run(label, near, far, options):
    pause = transfer(far, near, pattern(options.megabytes << 20, 3), options.pause)
    pause += transfer(near, far, pattern(options.megabytes << 20, 4), options.pause)
    print(f"{label + ', paused reader':28} intact, {pause:.2f} s", flush=True)


def socat(*addresses):
    return subprocess.Popen(["socat"] + list(addresses))


def socat_listening(link, port, nodelay):
    relay = socat(f"PTY,link={link},raw,echo=0",
                  f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr" + (",nodelay" if nodelay else ""))
    far = connect(port)
    set_nodelay(far, nodelay)
    return relay, far, None


def socat_connecting(link, port, nodelay):
    accepted = {}
    listener = threading.Thread(target=lambda: accepted.setdefault("pair", accept_one(port)))
    listener.start()
    relay = socat(f"PTY,link={link},raw,echo=0", f"TCP:127.0.0.1:{port}" + (",nodelay" if nodelay else ""))
    listener.join(STALL)
    held, far = accepted["pair"]
    set_nodelay(far, nodelay)
    return relay, far, held


def stop_relays(relays):
    for relay in relays:
        relay.terminate()
        relay.wait(STALL)


def reference_relays(scratch, first_port):
    """Starts the reference relay in each mode, each with its terminal open
    before its peer connects; returns their Relays, processes and sockets."""
    if "KOVREL_BENCH_REFERENCE_FD" not in os.environ:
        print("no reference relay (build it beside kovreld)", flush=True)
        return {}, [], []
    program = os.path.join(scratch, "reference_relay")
    if not os.path.exists(program):  # its descriptor is read once, at the first turn
        unpack_binary(scratch, "KOVREL_BENCH_REFERENCE_FD", "reference_relay")
    relays, processes, held = {}, [], []
    for offset, mode in enumerate(("epoll", "blocking")):
        process = subprocess.Popen([program, mode, str(first_port + offset)], stdout=subprocess.PIPE, text=True)
        processes.append(process)
        near = open_port(process.stdout.readline().strip())
        far = connect(first_port + offset)
        held.append(far)
        relays["reference " + mode] = Relay(f"reference {mode}", near, far.fileno(), [process.pid])
    return relays, processes, held


def bench_single(binary, scratch, options):
    """kovreld and socat in turns, every round, so that the machine's load
    changes meet both alike."""
    daemon = Daemon(binary)
    socats, held = [], []
    ours, theirs = {}, {}
    # The ceiling: the same reader and writer on a bare pseudo-terminal pair, no relay between.
    master, slave = os.openpty()
    for end in (master, slave):
        tty.setraw(end)
    try:
        server_port, client_port = os.path.join(scratch, "k-server"), os.path.join(scratch, "k-client")
        daemon.add_started(server_port, '<server><local port="18001" v6="false"/></server>')
        server_near, server_far = open_port(server_port), connect(18001)
        accepted = {}
        listener = threading.Thread(target=lambda: accepted.setdefault("pair", accept_one(18002)))
        listener.start()
        daemon.add_started(client_port, '<client reconnect="100"><remote host="127.0.0.1" port="18002"/></client>')
        listener.join(STALL)
        client_near, (client_held, client_far) = open_port(client_port), accepted["pair"]
        held.append(client_held)
        wait_for(lambda: daemon.listed_peers(server_port) == 1, "server peer listed")
        wait_for(lambda: daemon.listed_peers(client_port) == 1, "client peer listed")
        pids = [daemon.process.pid]
        for key, far in (("server", server_far), ("client", client_far)):
            label = f"kovreld {key}"
            ours[key] = Relay(label, server_near if key == "server" else client_near, far.fileno(), pids)
            ours[key + " nodelay"] = Relay(label + " nodelay", ours[key].near, far.fileno(), pids)
        for index, (key, start) in enumerate((("server", socat_listening), ("client", socat_connecting),
                                              ("server nodelay", socat_listening),
                                              ("client nodelay", socat_connecting))):
            link = os.path.join(scratch, f"s-{index}")
            relay, far, kept = start(link, 18011 + index, key.endswith("nodelay"))
            socats.append(relay)
            held += [kept, far] if kept else [far]
            role = "listen" if key.startswith("server") else "connect"
            theirs[key] = Relay(f"socat {role}" + (" nodelay" if key.endswith("nodelay") else ""),
                                open_port(link), far.fileno(), [relay.pid])
        theirs["pty alone"] = Relay("pty alone (no relay)", slave, master, [])
        references, processes, sockets = reference_relays(scratch, 18041)
        theirs.update(references)
        socats += processes
        held += sockets
        for _ in range(options.rounds):
            theirs["pty alone"].measure(options)
            for relay in references.values():
                relay.measure(options)
            for nagle in (True, False):
                # A change while running reaches the peers' sockets.
                flag = "true" if nagle else "false"
                daemon.request(f'<update><connection port="{server_port}"><server nagle="{flag}"/></connection></update>')
                daemon.request(f'<update><connection port="{client_port}"><client nagle="{flag}"/></connection></update>')
                for sock in (server_far, client_far):
                    set_nodelay(sock, not nagle)
                for role in ("server", "client"):
                    key = role + ("" if nagle else " nodelay")
                    ours[key].measure(options)
                    theirs[key].measure(options)
        paused_run("kovreld server", server_near, server_far.fileno(), options)
        paused_run("socat listen", theirs["server"].near, theirs["server"].far, options)
    finally:
        daemon.stop()
        stop_relays(socats)
        for sock in held:
            sock.close()
        for end in (master, slave):
            os.close(end)
    return ours, theirs


def bench_pair(binary, scratch, options):
    """Two daemons, plain and encrypted, and two socats, in turns."""
    first, second = Daemon(binary), Daemon(binary, second=True)
    listening = connecting = None
    ours, theirs = {}, {}
    try:
        for encrypt in (False, True):
            flag = "true" if encrypt else "false"
            port = 18021 + encrypt
            near, far = os.path.join(scratch, f"k-pair-a{flag}"), os.path.join(scratch, f"k-pair-b{flag}")
            first.add_started(near, f'<server><local port="{port}" v6="false"/><security encrypt="{flag}"/></server>')
            second.add_started(far, f'<client reconnect="100"><remote host="127.0.0.1" port="{port}"/>'
                                    f'<security encrypt="{flag}"/></client>')
            wait_for(lambda: first.listed_peers(near) == 1, "server peer listed")
            wait_for(lambda: second.listed_peers(far) == 1, "client peer listed")
            key = "pair" + (" encrypted" if encrypt else "")
            ours[key] = Relay(f"kovreld {key}", open_port(near), open_port(far),
                              [first.process.pid, second.process.pid])
        near, far = os.path.join(scratch, "s-pair-a"), os.path.join(scratch, "s-pair-b")
        listening = socat(f"PTY,link={near},raw,echo=0", "TCP-LISTEN:18031,bind=127.0.0.1,reuseaddr")
        wait_for(lambda: os.path.exists(near), near)
        connecting = socat(f"PTY,link={far},raw,echo=0", "TCP:127.0.0.1:18031,retry=100,interval=0.05")
        theirs["pair"] = Relay("socat pair", open_port(near), open_port(far), [listening.pid, connecting.pid])
        for _ in range(options.rounds):
            ours["pair"].measure(options)
            theirs["pair"].measure(options)
            ours["pair encrypted"].measure(options)
        theirs["pair encrypted"] = theirs["pair"]
    finally:
        first.stop()
        second.stop()
        stop_relays(relay for relay in (connecting, listening) if relay)
    return ours, theirs


def add_turn(kept, turn):
    """Adds one turn's results to those of the turns before, relay by relay."""
    added = set()
    for key, relay in turn.items():
        if key not in kept:
            kept[key] = relay
        elif id(relay) not in added:  # the socat pair stands for both kovreld pairs
            kept[key].results += relay.results
        added.add(id(relay))


def print_medians(ours, theirs, rounds):
    if rounds > 1:
        shown = []
        for relay in list(ours.values()) + list(theirs.values()):
            if relay not in shown:  # the socat pair stands for both kovreld pairs
                shown.append(relay)
                print_result(f"median {relay.label}", relay.median())
    for key in ours:
        if key in theirs:
            mine, other = ours[key].median(), theirs[key].median()
            print_result(f"ratio {key}", {k: mine[k] / other[k] for k in mine})
    if "pty alone" in theirs:
        # Throughput against the ceiling: the bare pair with the same reader and writer.
        ceiling = theirs["pty alone"].median()
        for relay in [r for k, r in ours.items() if not k.startswith("pair")] + \
                [r for k, r in theirs.items() if k != "pty alone" and not k.startswith("pair")]:
            mine = relay.median()
            print_result(f"of pty {relay.label}",
                         {k: mine[k] / ceiling[k] for k in ("to-net MB/s", "to-port MB/s")})


def bench_scale(binary, scratch, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    daemon = Daemon(binary)
    peers = []
    try:
        pid = daemon.process.pid

        def usage():
            return (f"VmRSS {status_value(pid, 'VmRSS')} kB, threads {len(os.listdir(f'/proc/{pid}/task'))}, "
                    f"descriptors {len(os.listdir(f'/proc/{pid}/fd'))}")

        print(f"scale {count}: idle daemon: {usage()}", flush=True)
        start = time.perf_counter()
        for index in range(count):
            daemon.add_started(os.path.join(scratch, f"scale{index}"),
                               f'<server><local port="{20000 + index}" v6="false"/></server>')
        started = time.perf_counter() - start
        for index in range(count):
            peers.append(connect(20000 + index))
        listening = time.perf_counter() - start
        print(f"scale {count}: added and started after {started:.2f} s, every one accepting after {listening:.2f} s",
              flush=True)
        wait_for(lambda: daemon.request('<getlist stat="true"/>').count('conn_count="1"') == count,
                 "every peer listed", timeout=STALL * 10)
        print(f"scale {count}: every peer listed after {time.perf_counter() - start:.2f} s", flush=True)
        time.sleep(1.0)
        print(f"scale {count}: {usage()}", flush=True)
    finally:
        daemon.stop()  # first, so that the peers' leaving is not logged a thousand times
        for peer in peers:
            peer.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=8, help="per direction and relay")
    parser.add_argument("--trips", type=int, default=1000, help="round trips per size")
    parser.add_argument("--pause", type=float, default=2.0, help="seconds the paused reader stops")
    parser.add_argument("--syscalls", action="store_true", help="system calls per MiB of each transfer (perf)")
    parser.add_argument("--rounds", type=int, default=1, help="measurements of each relay, kovreld and socat in turns")
    parser.add_argument("--only", choices=["single", "pair"], help="run only the single relays or only the pairs")
    parser.add_argument("--scale", type=int, nargs="?", const=1000, help="connections of the scale run")
    parser.add_argument("--kovreld", action="append",
                        help="the daemon (default: build/release/bin/kovreld); more than once: each in turn")
    parser.add_argument("--reference", help="the reference relay (default: reference_relay beside kovreld)")
    options = parser.parse_args()
    options.kovreld = options.kovreld or [os.path.join(ROOT, "build", "release", "bin", "kovreld")]
    if not options.reference:
        options.reference = os.path.join(os.path.dirname(os.path.abspath(options.kovreld[0])), "reference_relay")
    if os.environ.get("KOVREL_IN_NAMESPACE") != "1":
        sys.exit(run_in_namespace(options))
    scratch = os.environ["KOVREL_SCRATCH"]
    binaries = [unpack_binary(scratch, index=index) for index in range(len(options.kovreld))]
    if os.environ.get("KOVREL_BENCH_USER_NAMESPACE") == "1":
        hide_dialout_group(scratch)

    several = len(binaries) > 1
    if options.scale:
        for given, binary in zip(options.kovreld, binaries):
            if several:
                print(f"== {given}", flush=True)
            bench_scale(binary, scratch, options.scale)
        return
    # Several daemons take one round each in turn, so that changes of the
    # machine's load meet them alike; one daemon runs every round itself.
    turn = copy.copy(options)
    turn.rounds = 1 if several else options.rounds
    measured = [({}, {}) for _ in binaries]
    for round_number in range(options.rounds if several else 1):
        for given, binary, (ours, theirs) in zip(options.kovreld, binaries, measured):
            if several:
                print(f"== {given}, round {round_number + 1}", flush=True)
            for part, run in (("single", bench_single), ("pair", bench_pair)):
                if options.only in (None, part):
                    mine, other = run(binary, scratch, turn)
                    add_turn(ours, mine)
                    add_turn(theirs, other)
    for given, (ours, theirs) in zip(options.kovreld, measured):
        if several:
            print(f"== medians of {given}", flush=True)
        print_medians(ours, theirs, options.rounds)

if __name__ == "__main__":
    main()
