"""The README's main command: examples/quickstart.py in its offline mode, run from outside the
repository against the module the tests use (the installed one with KELVRA_USE_INSTALLED=1)."""

import os
import subprocess
import sys

from helpers import MODULE_DIR

EXAMPLE = os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "examples", "quickstart.py")
)


def run_example(args, cwd):
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL", "PYTHONPATH")
    }
    if os.environ.get("KELVRA_USE_INSTALLED") != "1":
        env["PYTHONPATH"] = MODULE_DIR
    return subprocess.run(
        [sys.executable, EXAMPLE, *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=env,
        timeout=120,
    )


def test_quickstart_runs_offline_in_a_given_workspace(tmp_path):
    workspace = tmp_path / "ws"
    workspace.mkdir()
    result = run_example([str(workspace)], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith(
        "KELVRA Code quickstart: offline, no provider key set; serving a "
        "scripted conversation from http://127.0.0.1:"
    )
    assert (workspace / "hello.py").read_text() == "print('Hello, world')\n"
    assert (
        "Result: I wrote hello.py, read it back, changed its greeting and ran it. It printed: "
        "Hello, world" in lines
    )
    assert "Tool calls: 4" in lines
    usage = [line for line in lines if line.startswith("Usage: ")]
    assert len(usage) == 1 and usage[0] != "Usage: 0 tokens"
    steps = [line.split()[1] for line in lines if line.startswith("  -> ")]
    assert steps == ["write", "read", "edit", "bash"]


def test_quickstart_makes_a_fresh_workspace_by_default(tmp_path):
    result = run_example([], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    workspace = result.stdout.splitlines()[1].removeprefix("Workspace: ")
    try:
        assert os.path.isfile(os.path.join(workspace, "hello.py"))
        assert not os.path.exists(tmp_path / "hello.py")
    finally:
        subprocess.run(["rm", "-rf", workspace], check=False)
