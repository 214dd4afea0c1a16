"""Direct tool calls: the session's tools run without the model, on real files and bash."""

import math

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


@pytest.mark.parametrize("args, error, message", [
    ([1, 2], TypeError, "args"),
    ("{}", TypeError, "args"),
    ({"x": math.nan}, ValueError, "^Invalid JSON args: "),
    ({"x": math.inf}, ValueError, "^Invalid JSON args: "),
    ({"x": object()}, TypeError, "is not JSON serializable"),
])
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
    assert result.output == ("Team run complete. Done: 1, Rejected: 0, Rounds: 0\n\n"
                             "[DONE] say hi\n  Result: hi\n\n")
    assert len(provider.requests()) == 3
    with pytest.raises(OverflowError):
        session.run_team("goal", max_steps=-1)


def test_a_team_run_that_fails_raises(session):
    # The lead cannot reach its model, so there is no task list.
    with pytest.raises(RuntimeError, match="^run_team failed: Team run failed: "):
        session.run_team("ship it")
