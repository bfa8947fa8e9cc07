"""Fixtures of the worker tests: a devpts instance of the test's own, and
pseudo-terminal pairs opened on it."""

import os
import subprocess

import pytest

from namespace import require_private_namespace
from own_terminals import Pair, mount_entries, mounted
from pty_helpers import open_raw_pty


@pytest.fixture(scope="module")
def own_terminals():
    """A fresh devpts instance on /dev/pts and /dev/ptmx, for this namespace only."""
    require_private_namespace()
    # A mount that propagated to the machine would hide its terminals.
    shared = [entry for entry in mount_entries() if entry[2] in ("/dev", "/dev/pts", "/dev/ptmx")
              and any(tag.startswith("shared:") for tag in entry[3])]
    assert not shared, f"/dev is shared with other namespaces: {shared}"
    machine = os.stat("/dev/pts").st_dev
    subprocess.run(["mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620", "devpts", "/dev/pts"],
                   check=True)
    subprocess.run(["mount", "--bind", "/dev/pts/ptmx", "/dev/ptmx"], check=True)
    instance = os.stat("/dev/pts").st_dev
    assert instance != machine
    assert mounted("/dev/pts", instance) and mounted("/dev/ptmx", instance, root="/ptmx")
    master, slave, path = open_raw_pty()
    os.close(slave)
    os.close(master)
    assert path == "/dev/pts/0", f"the first pair of a new instance is {path}"
    yield
    subprocess.run(["umount", "--lazy", "/dev/ptmx"], check=True)
    subprocess.run(["umount", "--lazy", "/dev/pts"], check=True)


@pytest.fixture
def pairs(own_terminals):
    """Opens pairs on the test's own devpts instance (or makes one of a master
    opened already); whatever is left open is closed after the test."""
    opened = []

    def open_pair(master=None):
        opened.append(Pair(master))
        return opened[-1]

    yield open_pair
    for pair in opened:
        pair.close()
