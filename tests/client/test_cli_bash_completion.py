"""The bash completion script as the build's install step puts it in place,
run in a real bash: the words set as bash sets them, the function called."""

import os
import subprocess

import pytest

from fake_control_server import reply

INSTALLED = "usr/share/bash-completion/completions/kovrelcli"


@pytest.fixture(scope="module")
def script(bin_dir, tmp_path_factory):
    root = tmp_path_factory.mktemp("installed")
    done = subprocess.run(["cmake", "--install", os.path.dirname(bin_dir)], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "DESTDIR": str(root)})
    assert done.returncode == 0, done.stdout + done.stderr
    path = root / INSTALLED
    assert path.is_file(), done.stdout
    return str(path)


def bash_complete(script, program, *words):
    """COMPREPLY after completing the last word; the function is found the way
    bash finds it, through `complete -p`."""
    code = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
            'function=$(complete -p kovrelcli | sed -E "s/.*-F ([^ ]+).*/\\1/"); '
            '"$function" "$PROGRAM" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; '
            'printf "%s\\n" "${COMPREPLY[@]}"')
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", code, "bash", script, "kovrelcli", *words],
                          capture_output=True, text=True, timeout=60, env={**os.environ, "PROGRAM": program})
    assert done.returncode == 0 and done.stderr == "", done.stderr
    return [line for line in done.stdout.split("\n") if line]


def test_completes_commands_options_names_and_paths(script, bin_dir, control_server, tmp_path):
    control_server({"getlist": reply('<list><connection port="cat"/><connection port="cow"/>'
                                     '<connection port="dog"/></list>')})
    (tmp_path / "ttyA").touch()
    (tmp_path / "ttyB").touch()
    program = os.path.join(bin_dir, "kovrelcli")
    cases = [
        (["st"], ["start", "stop"]),
        (["-q", "ver"], ["version"]),
        (["list", "--s"], ["--stat"]),
        (["stop", "c"], ["cat", "cow"]),
        (["add", "-r", f"{tmp_path}/tty"], [f"{tmp_path}/ttyA", f"{tmp_path}/ttyB"]),
        (["show", "dog", ""], ["serial", "packets", "udp", "client", "server"]),
    ]
    failures = [(words, got) for words, expected in cases
                if (got := bash_complete(script, program, *words)) != expected]
    assert failures == []


def test_unreachable_daemon_completes_nothing_quietly(script, bin_dir, system_paths):
    assert bash_complete(script, os.path.join(bin_dir, "kovrelcli"), "start", "x") == []
