"""Naming connections the real daemon does not have: the command fails and
says which, and still acts on the names that exist."""

import os
import subprocess
import xml.etree.ElementTree as ET

import pytest

from control_client import add, request, start_daemon, states

A = "/tmp/a"
B = "/tmp/b"


def cli(bin_dir, *words):
    done = subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", *words], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def daemon(kovreld):
    process = start_daemon(kovreld)
    for name in (A, B):
        assert "<success />" in add(f'<connection port="{name}" virtual="true"><udp/></connection>')
    yield process
    assert process.stop() == 0, process.output()


@pytest.mark.parametrize("command,before,after", [
    ("start", {A: False, B: False}, {A: True, B: False}),
    ("stop", {A: True, B: True}, {A: False, B: True}),
    ("delete", {A: False, B: False}, {B: False}),
])
def test_missing_names_fail_and_the_others_are_acted_on(daemon, bin_dir, command, before, after):
    for name, started in before.items():
        if started:
            assert "<success />" in request(f'<start><connection port="{name}"/></start>')
    assert states() == before
    status, out, err = cli(bin_dir, command, "/tmp/nothing", A, "/tmp/none")
    assert (status, err) == (1, "/tmp/nothing: not found\n/tmp/none: not found\n"), out
    assert states() == after


@pytest.mark.parametrize("command", ["start", "stop", "delete", "export"])
def test_a_single_missing_name_is_named(daemon, bin_dir, command):
    assert cli(bin_dir, command, "/tmp/nothing") == (1, "", "/tmp/nothing: not found\n")
    assert cli(bin_dir, command, "/tmp/x", "/tmp/y") == (1, "", "/tmp/x: not found\n/tmp/y: not found\n")
    assert states() == {A: False, B: False}


@pytest.mark.parametrize("command,before,after", [
    ("start", {A: False, B: False}, {A: True, B: False}),
    ("stop", {A: True, B: False}, {A: False, B: False}),
    ("delete", {A: False, B: False}, {B: False}),
], ids=["start", "stop", "delete"])
def test_a_name_given_twice_is_acted_on_and_reported_once(daemon, bin_dir, command, before, after):
    assert cli(bin_dir, command, "/tmp/nothing", "/tmp/nothing") == (1, "", "/tmp/nothing: not found\n")
    for name, started in before.items():
        if started:
            assert "<success />" in request(f'<start><connection port="{name}"/></start>')
    assert states() == before
    # The second mention of A neither reports it "already" done nor, after a delete, missing.
    assert cli(bin_dir, command, "/tmp/nothing", A, "/tmp/nothing", A) == (1, "", "/tmp/nothing: not found\n")
    assert states() == after


def test_export_prints_the_existing_and_names_the_missing(daemon, bin_dir):
    status, out, err = cli(bin_dir, "export", "/tmp/nothing", B, "/tmp/nothing")
    assert (status, err) == (1, "/tmp/nothing: not found\n")
    exported = ET.fromstring(out)
    assert [c.get("port") for c in exported.iter("connection")] == [B]


def test_existing_names_alone_still_succeed(daemon, bin_dir):
    assert cli(bin_dir, "start", A, B) == (0, "", "")
    assert cli(bin_dir, "start", A, B) == (0, f"{A}: Connection already started\n{B}: Connection already started\n", "")
    assert cli(bin_dir, "export", A)[0] == 0
    assert cli(bin_dir, "delete", A, B) == (0, "", "")
    assert states() == {}
