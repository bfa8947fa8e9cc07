"""kovrelcli against the real daemon: the two sides of the control protocol agree."""

import os
import subprocess

from control_client import add, start_daemon, udp


def cli(bin_dir, *args):
    done = subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", *args], capture_output=True, text=True,
                          timeout=30)
    return done.returncode, done.stdout, done.stderr


def test_client_commands_reach_the_daemon(kovreld, bin_dir):
    process = start_daemon(kovreld)
    add(udp("/tmp/a"))
    assert cli(bin_dir, "version") == (0, "9.0.843 Built Feb 16 2026\n", "")
    assert cli(bin_dir, "stop", "/tmp/a") == (0, "Connection already stopped\n", "")
    assert cli(bin_dir, "delete", "/tmp/zz") == (1, "", "/tmp/zz: not found\n")
    assert cli(bin_dir, "loglevel", "info")[0] == 0
    assert cli(bin_dir, "loglevel") == (0, "info\n", "")
    assert cli(bin_dir, "delete", "/tmp/a") == (0, "", "")
    assert process.stop() == 0
