"""Every text a tool hands the model reaches the next request within the tool-output cap, closed
by a line that says how much was left out and how to get the rest; and a search that could not
read what it was asked to search says so instead of answering "No matches"."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from helpers import MODULE_DIR, sdk_command, tool_result_text
from kelvra_code import Agent
from scripted import config_text, provider, text_reply, tool_reply  # noqa: F401  (the fixture)

CAP = 102400
# What a tool may add after its capped text (the closing line among it).
CLOSING_ROOM = 4096

SERVER = os.path.join(
    os.path.dirname(__file__), "..", "..", "core", "mcp", "testdata", "sdk_server.py"
)

ONE_LONG_LINE = "python3 -c \"print('x' * 4000000)\""
SHORT_LINES = "yes abcdefghi | head -c 10000000"
BINARY = "head -c 3000000 /dev/zero | tr '\\0' '\\377'"
CASES = [
    # name, the call, the replies before the parent's next request, the end of the closing line
    (
        "bash: one 4 MB line",
        tool_reply("bash", {"command": ONE_LONG_LINE}),
        [],
        "of 4,000,001 characters shown; narrow the command",
    ),
    (
        "bash: 10 MB of short lines",
        tool_reply("bash", {"command": SHORT_LINES}),
        [],
        "of 10,000,000 characters shown; narrow the command",
    ),
    (
        "bash: binary output",
        tool_reply("bash", {"command": BINARY}),
        [],
        "of 3,000,001 characters shown; narrow the command",
    ),
    (
        "mcp: a 3 MB result",
        tool_reply("mcp__fs__big", {"size": 3000000}),
        [],
        "of 3,000,000 characters shown; call the tool with narrower arguments]",
    ),
    (
        "sub-agent: a 1 MB answer",
        tool_reply(
            "task", {"agent": "explore", "description": "Big", "prompt": "answer at length"}
        ),
        # In deltas of a thousand characters: the provider's default of four would make the
        # answer a quarter of a million events, seconds of the test that show nothing of the cap.
        [text_reply("y" * 1000000, chunk=1000)],
        "characters shown; ask for a narrower answer]",
    ),
]


@pytest.fixture(scope="module")
def sized():
    """The size of each case's tool result, filled in by the cases, reported at the end."""
    sizes = {}
    yield sizes
    print("\ntool result sizes in the next request:", json.dumps(sizes, indent=1))


@pytest.mark.parametrize("name, call, between, closing", CASES, ids=[c[0] for c in CASES])
def test_a_huge_tool_output_reaches_the_next_request_capped(
    provider, tmp_path, sized, name, call, between, closing
):
    session = Agent.create(provider.config()).session(str(tmp_path), permissive=True)
    if name.startswith("mcp"):
        command, args = sdk_command(SERVER, "--big")
        assert session.add_mcp_server("fs", command=command, args=args, timeout_ms=20000) == 8
    provider.script([call, *between, text_reply("done")])
    assert session.send("make much output").text == "done"
    after = provider.requests()[-1]
    text = tool_result_text(after, call["anthropic"]["content"][0]["id"])
    assert text is not None
    size = len(text.encode())
    sized[name] = size
    assert size <= CAP + CLOSING_ROOM
    notice = text.rfind("\n[output truncated: ")
    assert 0 < notice <= CAP, text[-300:]
    assert text.endswith(closing) or closing in text[notice:], text[notice:]
    if name.startswith("mcp"):
        # The tool's long description and schema were cut before they were offered.
        [big] = [t for t in provider.requests()[0]["json"]["tools"] if t["name"] == "mcp__fs__big"]
        assert len(big["description"].encode()) <= 16 * 1024
        assert len(json.dumps(big["input_schema"]).encode()) <= 16 * 1024


def run_unprivileged(code):
    """Runs `code` in a fresh interpreter that cannot read past file permissions, even as root."""
    prefix = []
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        assert setpriv, "setpriv (util-linux) is needed to drop root's file access"
        drop = "-dac_override,-dac_read_search"
        prefix = [setpriv, f"--inh-caps={drop}", f"--bounding-set={drop}"]
    environment = dict(os.environ)
    environment["PYTHONPATH"] = MODULE_DIR + os.pathsep + environment.get("PYTHONPATH", "")
    done = subprocess.run(
        [*prefix, sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=120,
        env=environment,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def run_tool_unprivileged(workspace, tool, calls):
    """Each named call of `tool` on a session of `workspace`, run by run_unprivileged: by name, the
    exit code and output."""
    code = f"""
import json, kelvra_code
session = kelvra_code.Agent.create({config_text("http://127.0.0.1:9")!r}).session({str(workspace)!r})
out = {{}}
for name, args in json.loads({json.dumps(calls)!r}).items():
    result = session.tool({tool!r}, args)
    out[name] = [result.exit_code, result.output]
print(json.dumps(out))
"""
    return run_unprivileged(code)


def test_grep_names_what_it_could_not_read_and_fails_when_it_read_nothing(tmp_path):
    (tmp_path / "open.txt").write_text("needle here\n")
    (tmp_path / "locked.txt").write_text("needle\n")
    (tmp_path / "locked.txt").chmod(0)
    (tmp_path / "shut").mkdir()
    (tmp_path / "shut" / "inner.txt").write_text("needle\n")
    (tmp_path / "shut").chmod(0)
    calls = {
        "all": {"pattern": "needle"},
        "locked": {"pattern": "needle", "path": "locked.txt"},
        "nothing": {"pattern": "absent", "path": "open.txt"},
    }
    try:
        got = run_tool_unprivileged(tmp_path, "grep", calls)
    finally:
        (tmp_path / "shut").chmod(0o755)
        (tmp_path / "locked.txt").chmod(0o644)
    denied = "Permission denied (os error 13)"
    code_all, text_all = got["all"]
    assert code_all == 0
    assert text_all.startswith(">open.txt:1: needle here\n\n1 match(es) in 1 file(s)\n\n"), text_all
    assert f"1 file could not be read: locked.txt ({denied})" in text_all
    assert "1 folder could not be read: " in text_all and denied in text_all
    # Every file it was asked to search failed: a failure, never "No matches found".
    assert got["locked"] == [1, f"1 file could not be read: locked.txt ({denied})"]
    # Finding nothing in what it read stays a success.
    assert got["nothing"] == [0, "No matches found for pattern: absent"]


def test_glob_names_the_folders_it_could_not_list(tmp_path):
    (tmp_path / "open").mkdir()
    (tmp_path / "open" / "seen.md").write_text("x\n")
    (tmp_path / "shut").mkdir()
    (tmp_path / "shut" / "hidden.md").write_text("x\n")
    (tmp_path / "shut").chmod(0)
    calls = {
        "all": {"pattern": "**/*.md"},
        "none": {"pattern": "**/*.txt"},
        "inside": {"pattern": "*.md", "path": "shut"},
    }
    try:
        got = run_tool_unprivileged(tmp_path, "glob", calls)
    finally:
        (tmp_path / "shut").chmod(0o755)
    denied = "Permission denied (os error 13)"
    code_all, text_all = got["all"]
    assert code_all == 0
    assert text_all.startswith("open/seen.md\n\n1 file(s) found\n\n1 folder could not be read: ")
    assert "shut" in text_all and denied in text_all and "hidden.md" not in text_all
    # Finding nothing where a folder could not be listed says so; listing nothing fails.
    code_none, text_none = got["none"]
    assert code_none == 0 and text_none.startswith("No files found matching pattern: **/*.txt\n\n")
    assert "1 folder could not be read: " in text_none
    code_inside, text_inside = got["inside"]
    assert code_inside == 1 and text_inside.startswith("1 folder could not be read: "), text_inside
