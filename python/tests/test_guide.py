"""The README's guide for Python hosts: each program of examples/guide runs as the README shows it,
against the scripted model, and passes mypy --strict with the module's type stub."""

import os
import signal
import subprocess
import sys
import time

import pytest

from helpers import MODULE_DIR
from scripted import provider, text_reply, tool_reply  # noqa: F401  (the fixture)

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
GUIDE = os.path.join(EXAMPLES, "guide")
PROGRAMS = sorted(name for name in os.listdir(GUIDE) if name.endswith(".py"))


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    return ws


# What would make a program talk to a real provider.
KEYS = ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL")


def environment():
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH" and k not in KEYS}
    if os.environ.get("KELVRA_USE_INSTALLED") != "1":
        env["PYTHONPATH"] = MODULE_DIR
    return env


def run(name, tmp_path, *args, stdin=""):
    """Runs a guide program from tmp_path with `args`; it must succeed."""
    result = subprocess.run(
        [sys.executable, os.path.join(GUIDE, name), *args],
        input=stdin,
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=environment(),
        timeout=180,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def run_program(name, provider, tmp_path, *args, stdin=""):
    """Runs a guide program from tmp_path with agent.hcl there pointing at the scripted model."""
    (tmp_path / "agent.hcl").write_text(provider.config())
    return run(name, tmp_path, "agent.hcl", *args, stdin=stdin).stdout.splitlines()


def test_first_session(provider, tmp_path, workspace):
    (workspace / "notes.txt").write_text("x")
    provider.script([tool_reply("ls", {}), text_reply("Only notes.txt.")])
    lines = run_program("first_session.py", provider, tmp_path, str(workspace))
    assert lines[0] == "Only notes.txt."
    assert lines[1].startswith("1 tool calls, ") and lines[1] != "1 tool calls, 0 tokens"


def test_first_session_names_what_is_wrong_with_the_configuration(tmp_path):
    (tmp_path / "agent.hcl").write_text('model = "anthropic/claude"\n')
    result = subprocess.run(
        [sys.executable, os.path.join(GUIDE, "first_session.py")],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=environment(),
        timeout=60,
    )
    assert result.returncode == 1
    assert (
        "Cannot create the agent: Failed to create agent: default_model must be set in "
        "'provider/model' format with a valid API key: `default_model` is not set; the "
        "configuration's unknown keys were ignored: `model`"
    ) in result.stderr
    assert "Unknown configuration key `model` at the top level — ignored" in result.stderr


def test_permissions(provider, tmp_path, workspace):
    turn = [
        tool_reply("write", {"file_path": "notes.txt", "content": "hello"}),
        tool_reply("bash", {"command": "ls"}),
        text_reply("done"),
    ]
    provider.script(turn * 3)
    lines = run_program("permissions.py", provider, tmp_path, str(workspace))
    sections = {}
    for line in lines:
        if not line.startswith(" "):
            current = sections.setdefault(line.rstrip(":"), [])
        else:
            current.append(line.strip())
    assert list(sections) == ["no rules", "permissive", "careful"]
    assert all("requires confirmation" in line for line in sections["no rules"])
    assert len(sections["no rules"]) == 2
    assert sections["permissive"][0].startswith("write: exit 0")
    assert sections["permissive"][1].startswith("bash: exit 0: notes.txt")
    assert sections["careful"][0].startswith("write: exit 0")
    assert "Permission denied" in sections["careful"][1]
    assert (workspace / "notes.txt").read_text() == "hello"


def test_chat_keeps_the_conversation(provider, tmp_path, workspace):
    provider.script([text_reply("Hello!"), text_reply("You said hi.")])
    lines = run_program(
        "chat.py", provider, tmp_path, str(workspace), stdin="hi\nwhat did I say?\n"
    )
    assert lines == ["> hi", "Hello!", "> what did I say?", "You said hi.", "4 messages kept"]
    sent = provider.requests()[1]["json"]["messages"]
    assert [m["role"] for m in sent] == ["user", "assistant", "user"]


def test_guard_hook_blocks_a_command(provider, tmp_path, workspace):
    (workspace / "old.txt").write_text("keep")
    provider.script(
        [
            tool_reply("bash", {"command": "rm old.txt"}),
            tool_reply("bash", {"command": "ls"}),
            text_reply("It is still there."),
        ]
    )
    lines = run_program("guard_hook.py", provider, tmp_path, str(workspace))
    assert lines == [
        "blocked: rm old.txt",
        "bash (exit 1): Tool 'bash' blocked by hook: no rm here",
        "bash (exit 0): old.txt",
        "It is still there.",
    ]
    assert (workspace / "old.txt").exists()
    told = str(provider.requests()[1]["json"]["messages"])
    assert "Tool 'bash' blocked by hook: no rm here" in told


def test_mcp_tools(provider, tmp_path, workspace):
    pytest.importorskip("mcp")
    provider.script(
        [tool_reply("mcp__notes__add_note", {"text": "buy milk"}), text_reply("Noted.")]
    )
    lines = run_program("mcp_tools.py", provider, tmp_path, str(workspace))
    assert lines[0] == "notes offers 1 tool(s): ['mcp__notes__add_note']"
    assert lines[1] == "Noted."
    assert lines[2].startswith("status: {'connected': True, 'tool_count': 1")
    assert "1 notes" in str(provider.requests()[1]["json"]["messages"])


def test_save_and_resume(provider, tmp_path, workspace):
    provider.script([text_reply("Noted: 42."), text_reply("42.")])
    lines = run_program(
        "save_resume.py", provider, tmp_path, str(workspace), str(tmp_path / "sessions")
    )
    assert lines == ["Noted: 42.", "resumed True with 2 messages", "42."]
    assert len(provider.requests()[1]["json"]["messages"]) == 3


def test_team(provider, tmp_path, workspace):
    # The lead's task list, the worker's result, the reviewer's verdict.
    replies = [
        text_reply('{"tasks": ["write the haiku"]}'),
        text_reply("written"),
        text_reply("APPROVED: fine"),
    ]
    for reply in replies:
        del reply["stream"]
    provider.script(replies)
    lines = run_program("team.py", provider, tmp_path, str(workspace))
    assert lines[0] == "exit 0"
    assert "[DONE] write the haiku" in lines


def test_chat_stops_an_answer_on_ctrl_c_and_goes_on(provider, tmp_path, workspace):
    provider.script([text_reply("never", delay_ms=20000), text_reply("Still here.")])
    (tmp_path / "agent.hcl").write_text(provider.config())
    chat = subprocess.Popen(
        [sys.executable, os.path.join(GUIDE, "chat.py"), "agent.hcl", str(workspace)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
        env=environment(),
    )
    try:
        chat.stdin.write("hi\n")
        chat.stdin.flush()
        deadline = time.monotonic() + 60
        while not provider.requests():  # the answer is being streamed
            assert time.monotonic() < deadline and chat.poll() is None
            time.sleep(0.02)
        chat.send_signal(signal.SIGINT)
        out, err = chat.communicate("again\n", timeout=60)
    finally:
        chat.kill()
    assert chat.returncode == 0, err
    assert "Traceback" not in err, err
    assert out.splitlines() == [
        "> hi",
        "",
        "[stopped]",
        "> again",
        "Still here.",
        "2 messages kept",
    ]
    # The stopped turn is not in the conversation the next one gets.
    assert [m["role"] for m in provider.requests()[1]["json"]["messages"]] == ["user"]


def check_first_session(lines):
    assert lines[0] == "These are the files here:" and lines[-1].startswith("1 tool calls, ")


def check_permissions(lines):
    assert [line for line in lines if not line.startswith(" ")] == [
        "no rules:",
        "permissive:",
        "careful:",
    ]
    at = lines.index("permissive:")
    assert lines[at + 2].strip().startswith("bash: exit 0: notes.txt")


def check_guard_hook(lines):
    assert lines[:2] == [
        "blocked: rm old.txt",
        "bash (exit 1): Tool 'bash' blocked by hook: no rm here",
    ]


def check_mcp_tools(lines):
    assert lines[1] == "Noted (1 notes)."


def check_save_resume(lines):
    assert lines == ["Noted: 42.", "resumed True with 2 messages", "42."]


def check_team(lines):
    assert lines[0] == "exit 0" and "[DONE] write the haiku" in lines


def check_chat(lines):
    assert lines[0] == "> hi" and lines[1].startswith("Hello! I am the offline model")
    assert lines[-1] == "2 messages kept"


OFFLINE = {
    "chat.py": ([], "hi\n", check_chat),
    "first_session.py": ([], "", check_first_session),
    "guard_hook.py": ([], "", check_guard_hook),
    "mcp_tools.py": ([], "", check_mcp_tools),
    "permissions.py": ([], "", check_permissions),
    "save_resume.py": (["-", ".", "sessions"], "", check_save_resume),
    "team.py": ([], "", check_team),
}


def test_every_program_has_an_offline_case():
    assert sorted(OFFLINE) == [
        p for p in PROGRAMS if p not in ("model_choice.py", "notes_server.py")
    ]


@pytest.mark.parametrize("name", sorted(OFFLINE))
def test_a_program_runs_offline_with_no_key_and_no_configuration(tmp_path, name):
    if name == "mcp_tools.py":
        pytest.importorskip("mcp")
    args, stdin, check = OFFLINE[name]
    result = run(name, tmp_path, *args, stdin=stdin)
    program = name.removesuffix(".py")
    assert result.stderr.startswith(
        f"KELVRA Code {program}: offline, no provider key set; serving a scripted "
        "conversation from http://127.0.0.1:"
    ), result.stderr
    check(result.stdout.splitlines())


def test_the_programs_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    env = environment()
    # offline_model.py, which model_choice.py imports from the directory above.
    env["MYPYPATH"] = EXAMPLES
    if os.environ.get("KELVRA_USE_INSTALLED") != "1":
        # The build tree holds the stub; installed, no path is needed.
        env["MYPYPATH"] = MODULE_DIR + os.pathsep + EXAMPLES
        # What mypy learns of the standard library and the installed packages the programs use
        # (most of its work, some fifteen seconds of it) is kept with the build tree for the next
        # run; mypy checks each cached module against its source before it trusts it.
        cache = os.path.join(os.path.dirname(MODULE_DIR), "mypy-cache")
    else:
        cache = str(tmp_path / "mypy-cache")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", cache, *PROGRAMS],
        capture_output=True,
        text=True,
        cwd=GUIDE,
        env=env,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
