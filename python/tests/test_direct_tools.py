"""Direct tool calls: the session's tools run without the model, on real files and bash."""

import math
import os

import pytest

import kelvra_code
from kelvra_code import Agent
from scripted import config_text, provider, text_reply  # noqa: F401  (the fixture)


@pytest.fixture
def workspace(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "main.py").write_text("def main():\n    return 42\n")
    (tmp_path / "src" / "util.py").write_text("VALUE = 'needle'\n")
    (tmp_path / "README.md").write_text("# Project\n")
    return tmp_path


@pytest.fixture
def session(workspace):
    return Agent.create(config_text("http://127.0.0.1:9")).session(str(workspace))


def test_read_file_returns_the_contents_and_a_missing_file_as_text(session):
    assert "return 42" in session.read_file("src/main.py")
    missing = session.read_file("no/such/file.txt")
    assert isinstance(missing, str) and missing
    assert "return 42" not in missing


def test_bash_returns_the_output_whatever_the_exit_status(session, workspace):
    assert session.bash("echo made > made.txt; cat made.txt").strip() == "made"
    assert (workspace / "made.txt").read_text() == "made\n"
    failed = session.bash("echo failing; exit 3")
    assert "failing" in failed
    result = session.tool("bash", {"command": "exit 3"})
    assert result.exit_code == 1 and result.name == "bash"
    assert session.tool("bash", {"command": "true"}).exit_code == 0


def test_glob_gives_the_non_empty_lines(session):
    lines = session.glob("src/*.py")
    assert all(line and "\n" not in line and "\r" not in line for line in lines)
    assert any(line.endswith("main.py") for line in lines)
    assert any(line.endswith("util.py") for line in lines)
    nothing = session.glob("*.nothing")
    assert len(nothing) == 1


def test_grep_returns_the_output_text(session):
    assert "util.py" in session.grep("needle")


def test_tool_runs_a_tool_by_name(session):
    result = session.tool("glob", {"pattern": "**/*.md"})
    assert isinstance(result, kelvra_code.ToolResult)
    assert repr(result) == "ToolResult(name='glob', exit_code=0)"
    assert "README.md" in result.output
    with pytest.raises(AttributeError):
        result.output = "x"
    with pytest.raises(TypeError, match="^No constructor defined for ToolResult$"):
        kelvra_code.ToolResult()


def test_an_unknown_tool_is_a_failed_result(session):
    result = session.tool("no_such_tool", {})
    assert result.name == "no_such_tool" and result.exit_code == 1 and result.output


class Odd(dict):
    pass


@pytest.mark.parametrize(
    "args, error, message",
    [
        ([1, 2], TypeError, "args"),
        ("{}", TypeError, "args"),
        ({"x": math.nan}, ValueError, "^Invalid JSON args: "),
        ({"x": math.inf}, ValueError, "^Invalid JSON args: "),
        ({"x": object()}, TypeError, "is not JSON serializable"),
    ],
)
def test_tool_arguments_that_do_not_convert(session, args, error, message):
    with pytest.raises(error, match=message):
        session.tool("glob", args)


def test_tool_accepts_a_dict_subclass(session):
    assert session.tool("glob", Odd(pattern="*.md")).exit_code == 0


def test_run_team_runs_the_team_tool_and_gives_its_report(provider, workspace):
    session = Agent.create(provider.config()).session(str(workspace))
    # The lead's task list, the worker's result, the reviewer's verdict; a direct call has no
    # event listener, so the members' runs do not stream.
    replies = [text_reply('{"tasks": ["say hi"]}'), text_reply("hi"), text_reply("APPROVED: fine")]
    for reply in replies:
        del reply["stream"]
    provider.script(replies)
    result = session.run_team("ship it", max_steps=5)
    assert result.name == "run_team"
    assert result.exit_code == 0
    assert result.output == (
        "Team run complete. Done: 1, Rejected: 0, Rounds: 0\n\n[DONE] say hi\n  Result: hi\n\n"
    )
    assert len(provider.requests()) == 3
    with pytest.raises(OverflowError):
        session.run_team("goal", max_steps=-1)


def test_a_team_run_that_fails_raises(session):
    # The lead cannot reach its model, so there is no task list.
    with pytest.raises(RuntimeError, match="^run_team failed: Team run failed: "):
        session.run_team("ship it")


def test_glob_raises_on_a_failure_instead_of_listing_its_text(session):
    with pytest.raises(RuntimeError, match="^Tool error: glob: Invalid glob pattern '../\\*': "):
        session.glob("../*")


def test_grep_tells_a_missing_path_and_filters_by_a_negated_glob(session, workspace):
    missing = session.tool("grep", {"pattern": "needle", "path": "no/such/dir"})
    assert missing.exit_code == 1
    assert missing.output.startswith("Failed to resolve path: no/such/dir: ")
    assert "Failed to resolve path: Failed" not in missing.output
    (workspace / "notes.md").write_text("needle in markdown\n")
    kept = session.tool("grep", {"pattern": "needle", "glob": "!*.md"})
    assert kept.exit_code == 0 and "util.py" in kept.output and "notes.md" not in kept.output
    only = session.tool("grep", {"pattern": "needle", "glob": "*.md"})
    assert "notes.md" in only.output and "util.py" not in only.output
    # A pattern that finds nothing is not echoed whole.
    long = "z" * 100_000
    none = session.tool("grep", {"pattern": long})
    assert none.exit_code == 0 and none.output.startswith("No matches found for pattern: zzz")
    assert len(none.output) < 1000
    # One past the length bound is refused before it is compiled, and not echoed whole either.
    huge = "z" * 1_000_000
    refused = session.tool("grep", {"pattern": huge})
    assert refused.exit_code == 1 and refused.output.startswith("Invalid regex pattern 'zzz")
    assert refused.output.endswith(" (1000000 characters)': over the limit of 131072 bytes")
    assert len(refused.output) < 1000


@pytest.mark.parametrize(
    "pattern",
    ["foo\nbar", r"foo\nbar", r"foo[\n]bar", r"foo\x0Abar", r"foo\x{a}bar", r"foo\012bar"],
)
def test_grep_refuses_a_pattern_that_needs_a_line_break(session, workspace, pattern):
    (workspace / "two.txt").write_text("foo\nbar\n")
    result = session.tool("grep", {"pattern": pattern})
    assert result.exit_code == 1
    assert result.output.startswith("Multiline search is not supported: "), result.output


def test_grep_keeps_classes_that_match_within_a_line(session, workspace):
    (workspace / "two.txt").write_text("foo bar\n")
    for pattern in (r"foo[^\n]bar", r"foo[\n ]bar", r"foo\sbar"):
        result = session.tool("grep", {"pattern": pattern})
        assert result.exit_code == 0 and "two.txt:1: foo bar" in result.output, pattern


def test_grep_names_a_path_that_is_neither_file_nor_folder(session, workspace):
    os.mkfifo(workspace / "pipe")
    result = session.tool("grep", {"pattern": "needle", "path": "pipe"})
    assert result.exit_code == 1
    assert result.output == "Cannot search pipe: it is neither a regular file nor a folder"


def test_a_missing_file_names_its_path_once(session):
    for name, args in [
        ("read", {"file_path": "gone.txt"}),
        ("patch", {"file_path": "gone.txt", "diff": "@@ -1 +1 @@\n-a\n+b\n"}),
        ("edit", {"file_path": "gone.txt", "old_string": "a", "new_string": "b"}),
    ]:
        result = session.tool(name, args)
        assert result.exit_code == 1
        assert result.output.startswith("Failed to resolve path: gone.txt: "), result.output
        assert result.output.count("Failed to resolve path") == 1


def git_apply(tmp_path, original, diff):
    """What git apply makes of the diff on a file of these bytes."""
    import subprocess

    repo = tmp_path / "git"
    repo.mkdir()
    (repo / "f.txt").write_bytes(original)
    (repo / "change.diff").write_bytes(
        b"--- a/f.txt\n+++ b/f.txt\n" + diff if original else b"--- /dev/null\n+++ b/f.txt\n" + diff
    )
    if not original:
        (repo / "f.txt").unlink()
    subprocess.run(["git", "init", "-q"], cwd=repo, check=True)
    subprocess.run(["git", "apply", "change.diff"], cwd=repo, check=True)
    return (repo / "f.txt").read_bytes()


@pytest.mark.parametrize(
    "original, diff",
    [
        # A line-ending conversion: the removed lines carry the file's CR bytes, the added ones not.
        (
            b"one\r\ntwo\r\nthree\r\n",
            b"@@ -1,3 +1,3 @@\n-one\r\n-two\r\n-three\r\n+one\n+two\n+three\n",
        ),
        # A context line matched byte for byte; the added line keeps its LF.
        (b"one\r\ntwo\r\n", b"@@ -1,2 +1,3 @@\n one\r\n+mid\n two\r\n"),
        # A new file's added line keeps its CRLF.
        (b"", b"@@ -0,0 +1 @@\n+x\r\n"),
        # Written with LF against a CRLF file: the added lines take the file's CRLF.
        (b"one\r\ntwo\r\n", b"@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n"),
    ],
)
def test_patch_keeps_the_line_ends_the_diff_states_as_git_does(
    session, workspace, tmp_path, original, diff
):
    (workspace / "f.txt").write_bytes(original)
    result = session.tool("patch", {"file_path": "f.txt", "diff": diff.decode()})
    assert result.exit_code == 0, result.output
    got = (workspace / "f.txt").read_bytes()
    if diff.count(b"\r") or not original:
        assert got == git_apply(tmp_path, original, diff)
    else:
        assert got == b"one\r\nTWO\r\n"


def test_a_hosts_direct_calls_run_without_the_sessions_rules(workspace, tmp_path_factory):
    # The host is trusted: its own calls are not judged. Rules hold for what the model asks.
    agents = tmp_path_factory.mktemp("agents")
    (agents / "careful.md").write_text(
        "---\nname: careful\ndescription: No shell, no secrets\npermissions:\n"
        '  deny: [bash, "Read(.env)"]\n---\nBe careful.\n'
    )
    (workspace / ".env").write_text("SECRET=1\n")
    session = Agent.create(config_text("http://127.0.0.1:9")).session_for_agent(
        str(workspace), "careful", agent_dirs=[str(agents)]
    )
    assert "SECRET=1" in session.tool("read", {"file_path": ".env"}).output
    assert "SECRET=1" in session.read_file(".env")
    assert session.bash("echo ran").strip() == "ran"


def git_apply_included(directory, files, diff, path):
    """What `git apply --include=path` leaves in `files` (name: bytes) after the diff."""
    import subprocess

    directory.mkdir()
    for name, data in files.items():
        (directory / name).write_bytes(data)
    (directory / "change.diff").write_text(diff)
    subprocess.run(["git", "init", "-q"], cwd=directory, check=True)
    subprocess.run(["git", "apply", f"--include={path}", "change.diff"], cwd=directory, check=True)
    return {name: (directory / name).read_bytes() for name in files}


def test_patch_applies_a_diff_only_to_the_file_its_headers_name(session, workspace, tmp_path):
    # Two files that start alike, so that a hunk written for one applies to the other.
    files = {
        "a.py": b"import os\nimport sys\n\nA = 1\n",
        "b.py": b"import os\nimport sys\n\nB = 2\n",
    }
    diff = (
        "diff --git a/b.py b/b.py\nold mode 100644\nnew mode 100755\n--- a/b.py\n+++ b/b.py\n"
        "@@ -1,3 +1,3 @@\n import os\n-import sys\n+import re\n \n"
    )
    for name, data in files.items():
        (workspace / name).write_bytes(data)
    refused = session.tool("patch", {"file_path": "a.py", "diff": diff})
    assert refused.exit_code == 1
    assert refused.output == (
        "Failed to apply patch: the diff's file headers name b.py, not a.py; nothing was changed"
    )
    oracle = git_apply_included(tmp_path / "refused", files, diff, "a.py")
    assert (workspace / "a.py").read_bytes() == oracle["a.py"] == files["a.py"]

    applied = session.tool("patch", {"file_path": "b.py", "diff": diff})
    assert applied.exit_code == 0, applied.output
    # The text as git makes it; the mode change is said, not made.
    assert applied.output.endswith("; mode change 100644 \u2192 100755 not applied")
    oracle = git_apply_included(tmp_path / "applied", files, diff, "b.py")
    assert (workspace / "b.py").read_bytes() == oracle["b.py"]
    assert not os.access(workspace / "b.py", os.X_OK)
