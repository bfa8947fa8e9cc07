"""Names and paths are taken as typed: a word written like a list ("[x,y]")
is one name, never the names x and y."""

import os
import subprocess

import pytest

from fake_control_server import reply

LIST = "[x,y]"


def connections(*names):
    return "".join(f'\t\t<connection port="{name}" />\n' for name in names)


REQUESTS = [
    # words, the request's element as the daemon gets it
    (["delete", LIST], f"\t<delete>\n{connections(LIST)}\t</delete>\n"),
    (["start", LIST, "[]", "{}"], f"\t<start>\n{connections(LIST, '[]', '{}')}\t</start>\n"),
    (["stop", "a", LIST], f"\t<stop>\n{connections('a', LIST)}\t</stop>\n"),
    (["export", LIST], f"\t<export>\n{connections(LIST)}\t</export>\n"),
    (["show", LIST], f'\t<show applyto="{LIST}" />\n'),
]


@pytest.mark.parametrize("words,body", REQUESTS, ids=[" ".join(words) for words, _ in REQUESTS])
def test_list_syntax_is_one_name(kovrelcli, control_server, words, body):
    server = control_server(answers={
        "export": reply(f'<list><connection port="{LIST}" /></list>'),
        "show": reply(f'<connection port="{LIST}" />'),
    })
    result = kovrelcli("-q", *words)
    assert result.returncode == 0, result.stderr
    assert server.requests == [f'<kovrel version="7.0">\n{body}</kovrel>\n'.encode()]


def test_a_relative_path_is_completed_as_typed(bin_dir, tmp_path):
    for name in ("[ab]c", "ab", "abc", "a"):
        (tmp_path / name).touch()
    done = subprocess.run([os.path.join(bin_dir, "kovrelcli"), "-q", "complete", "--", "add", "-v", "[ab]"],
                          capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "[ab]c\n", "")
