"""Start-up of the real kovreld: options, config.ini, exit statuses, daemonising."""

import grp
import os
import re
import signal
import stat
import subprocess

import pytest

from control_client import VERSION_REQUEST, request, start_daemon
from kovreld_process import DEADLINE, signal_claimed, wait_until

CONFIG = "/etc/Vantorhaus/kovrel/config.ini"
VERSION_LINE = "Version:9.0.843 Built Feb 16 2026\n"
START_LINE = r"<5>init: Starting daemon \(v\.9\.0\.843 Built Feb 16 2026\)\n"


def write_config(text, path=CONFIG):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as config:
        config.write(text)


def run_to_end(kovreld, *args, **kwargs):
    process = kovreld(*args, **kwargs)
    return process.wait(), process.output()


def start_foreground(kovreld, *args, **kwargs):
    """Starts kovreld with systemd-style logging and waits until it holds its stop signals."""
    process = kovreld("-p", "-L", *args, **kwargs)
    process.wait_for_log(START_LINE)
    wait_until(lambda: signal_claimed(process.pid, signal.SIGTERM), what="SIGTERM claimed")
    return process


def stop(process):
    assert process.stop(signal.SIGTERM) == 0, process.output()


def test_help_version_and_their_precedence(kovreld):
    status, out = run_to_end(kovreld, "--help")
    assert status == 0
    assert out.startswith("kovreld:\n")
    for option in ("--process", "--loglevel", "--systemd-log", "--group", "--config", "--help", "--version"):
        assert option in out
    # Lines are wrapped between words: each level name stands whole on one line.
    words = set(re.split(r"[\s,|.:]+", out))
    assert {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"} <= words
    assert "verbose" not in out
    assert max(len(line) for line in out.splitlines()) <= 80
    assert '(="/etc/Vantorhaus/kovrel/config.ini")' in out
    help_text = out

    assert run_to_end(kovreld, "--version") == (0, VERSION_LINE)
    assert run_to_end(kovreld, "--version", "--help") == (0, help_text)


@pytest.mark.parametrize("args", [
    ["--bogus"],
    ["--session", "/tmp/x"],        # exists only in the file
    ["-l", "loud"],
    ["--loglevel"],
    ["positional"],
    ["-l", "debug", "-l", "info"],
])
def test_command_line_errors_print_error_and_help_and_fail(kovreld, args):
    status, out = run_to_end(kovreld, *args)
    assert status == 1
    first, _, rest = out.partition("\n")
    assert first and not first.startswith("kovreld:")
    assert rest.startswith("kovreld:\n")


@pytest.mark.parametrize("text", [
    "unknown = 1\n",
    "loglevel = debug\nloglevel = info\n",
    "[section]\nprocess = true\n",
    "rsa-cache-size = many\n",
    "read-timeout = -5\n",
    "rsa-cache-size = 18446744073709551616\n",
    "read-buffer-size = 4294967296\n",
    "loglevel = loud\n",
    "config = /tmp/other.ini\n",
    "help = true\n",
    "process = perhaps\n",
    "just some words\n",
])
def test_broken_config_file_is_reported_and_fails(kovreld, text):
    write_config(text)
    for args in ([], ["--help"]):
        status, out = run_to_end(kovreld, *args)
        assert status == 1
        assert out.startswith(f"Config file <{CONFIG}> is broken: <"), out
        assert out.endswith(">\n") and out.count("\n") == 1


def test_config_path_option_is_reported_as_given(kovreld, tmp_path):
    config = tmp_path / "my.ini"
    config.write_text("bogus=1\n")
    status, out = run_to_end(kovreld, "--config", str(config))
    assert status == 1
    assert out.startswith(f"Config file <{config}> is broken: <")


def test_missing_config_file_is_no_error(kovreld, tmp_path):
    stop(start_foreground(kovreld, "--config", str(tmp_path / "absent.ini")))
    stop(start_foreground(kovreld))


def test_config_switches_read_booleans(kovreld):
    write_config("process = true\nsystemd-log = yes\n")
    process = kovreld()
    process.wait_for_log(START_LINE)
    wait_until(lambda: signal_claimed(process.pid, signal.SIGTERM))
    stop(process)

    # "process = false" leaves the switch off: the daemon detaches, the parent ends at once.
    write_config("process = false\n")
    status, out = run_to_end(kovreld)
    assert (status, out) == (0, "")
    pid = wait_until(lambda: find_daemon(), what="the detached daemon")
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), what="the daemon's end")


def umask_line_logged(kovreld, *args):
    """Starts with umask 077 and tells whether the info line about the umask came out."""
    process = start_foreground(kovreld, *args, umask=0o077)
    stop(process)
    return "<6>init: umask set to 022\n" in process.output()


def test_command_line_wins_over_file_and_file_over_default(kovreld):
    assert not umask_line_logged(kovreld)                 # default: notice
    write_config("loglevel = INFO\n")
    assert umask_line_logged(kovreld)                     # the file
    assert not umask_line_logged(kovreld, "-l", "Notice")  # the command line


def test_session_key_moves_the_session_directory(kovreld):
    write_config("session = /var/lib/Vantorhaus/elsewhere/deep/s.xml\n")
    stop(start_foreground(kovreld))
    created = os.stat("/var/lib/Vantorhaus/elsewhere/deep")
    assert stat.S_IMODE(created.st_mode) == 0o755
    assert not os.path.exists("/var/lib/Vantorhaus/kovrel")


def test_default_session_directory_is_made_and_an_existing_one_kept(kovreld):
    stop(start_foreground(kovreld))
    assert stat.S_IMODE(os.stat("/var/lib/Vantorhaus/kovrel").st_mode) == 0o755
    os.chmod("/var/lib/Vantorhaus/kovrel", 0o700)
    stop(start_foreground(kovreld))
    assert stat.S_IMODE(os.stat("/var/lib/Vantorhaus/kovrel").st_mode) == 0o700


def test_unknown_group_is_critical(kovreld):
    status, out = run_to_end(kovreld, "-p", "-L", "--group", "no-such-group-here")
    assert status == 1
    assert "<2>init: getgrnam(no-such-group-here) failed: (22) Invalid argument\n" in out


def test_group_becomes_the_primary_group(kovreld):
    dialout = grp.getgrnam("dialout").gr_gid
    process = start_foreground(kovreld, "--group", "dialout")
    assert f"<5>init: Process gid set to {dialout}\n" in process.output()
    with open(f"/proc/{process.pid}/status") as status:
        gids = next(line for line in status if line.startswith("Gid:")).split()[1:]
    assert all(int(g) == dialout for g in gids)
    stop(process)


def test_console_sink_format_and_lines_written_through_at_once(kovreld):
    process = kovreld("-p", "-l", "debug")
    # Standard output is a pipe here: each line must arrive while the daemon runs.
    process.wait_for_log(r"<notice> +control\tWaiting for clients on ")
    stop(process)
    first = process.output().splitlines()[0]
    assert first[6] == "." and first[:6].isdigit() and first[7:10].isdigit()
    assert first[10:] == " <notice>  init\tStarting daemon (v.9.0.843 Built Feb 16 2026)"


def find_daemon():
    """The pid of a kovreld running in this namespace, if any.

    Process ids are shared with every other test on the machine: only a daemon
    in this test's own mount namespace is ours to find (and to signal)."""
    own = os.readlink("/proc/self/ns/mnt")
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if (os.path.basename(os.readlink(f"/proc/{entry}/exe")) == "kovreld"
                        and os.readlink(f"/proc/{entry}/ns/mnt") == own):
                    return int(entry)
            except OSError:
                pass
    return None


def test_daemonising_detaches_into_a_clean_process(kovreld):
    status, out = run_to_end(kovreld, "-l", "debug")
    assert (status, out) == (0, "")
    pid = wait_until(find_daemon, what="the detached daemon")
    assert os.readlink(f"/proc/{pid}/cwd") == "/"
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/null"

    def status_field(name):
        with open(f"/proc/{pid}/status") as status_file:
            return next(line.split()[1] for line in status_file if line.startswith(name + ":"))

    wait_until(lambda: signal_claimed(pid, signal.SIGTERM))
    assert status_field("Umask") == "0022"
    assert int(status_field("SigIgn"), 16) & (1 << (signal.SIGPIPE - 1))
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), what="the daemon's end")


def run_detaching(bin_dir, *args):
    """Starts kovreld to daemonise; the starting process's status, output and error output."""
    done = subprocess.run([os.path.join(bin_dir, "kovreld"), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=DEADLINE)
    return done.returncode, done.stdout, done.stderr


def end_detached_daemon():
    pid = find_daemon()
    if pid is not None:
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), what="the daemon's end")


def test_a_daemonising_start_ends_once_the_control_socket_answers(bin_dir, system_paths):
    try:
        assert run_detaching(bin_dir) == (0, "", "")
        # No waiting: the socket answers the moment the starting process is gone.
        assert "<version " in request(VERSION_REQUEST)
    finally:
        wait_until(find_daemon, what="the detached daemon")
        end_detached_daemon()


def serving_daemon(kovreld):
    start_daemon(kovreld)
    return []


def unknown_group(kovreld):
    return ["--group", "no-such-group-here"]


@pytest.mark.parametrize("setup, status, reason", [
    (serving_daemon, 107, 'Failed to create socket: another daemon serves "/var/tmp/vantor.kovrel/control"\n'),
    (unknown_group, 1, "getgrnam(no-such-group-here) failed: (22) Invalid argument\n"),
], ids=["another-daemon-serves", "unknown-group"])
def test_a_daemonising_start_that_fails_reports_the_status_and_reason(kovreld, bin_dir, setup, status, reason):
    assert run_detaching(bin_dir, *setup(kovreld)) == (status, "", reason)
