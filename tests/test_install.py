"""`cmake --install` of the build tree the tests run from: both programs and
the completion script land where the README says."""

import os
import shutil
import stat
import subprocess

import pytest

INSTALLED = [
    # path below the prefix (None: absolute), arguments, what the output starts with
    ("sbin/kovreld", ["--version"], "Version:9.0.843"),
    ("bin/kovrelcli", ["--help"], "Command-line client for brislane"),
]
COMPLETION = "usr/share/bash-completion/completions/kovrelcli"


@pytest.mark.parametrize("prefix", [None, "/usr"], ids=["default prefix", "prefix /usr"])
def test_install_places_both_programs_and_the_completion(bin_dir, tmp_path, prefix):
    build = os.path.dirname(os.path.abspath(bin_dir))
    command = [shutil.which("cmake") or "cmake", "--install", build]
    if prefix:
        command += ["--prefix", prefix]
    destdir = tmp_path / "root"
    done = subprocess.run(command, env={**os.environ, "DESTDIR": str(destdir)}, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr

    root = os.path.join(str(destdir), (prefix or "/usr/local").lstrip("/"))
    for relative, args, output in INSTALLED:
        program = os.path.join(root, relative)
        assert os.stat(program).st_mode & stat.S_IXOTH, program
        ran = subprocess.run([program, *args], capture_output=True, text=True, timeout=60)
        assert (ran.returncode, ran.stdout.startswith(output)) == (0, True), ran.stdout + ran.stderr
    assert os.path.isfile(destdir / COMPLETION)
