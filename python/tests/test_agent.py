"""Agent: creation from a configuration file or inline HCL, and opening sessions from keywords."""

import json
import os

import pytest

from kelvra_code import Agent
from helpers import THREAD_NAMES, run_python, sdk_command
from scripted import config_text, provider  # noqa: F401  (the fixture)

CONFIG = config_text("http://127.0.0.1:9")


def test_create_from_a_file_and_from_inline_text(tmp_path):
    path = tmp_path / "agent.hcl"
    path.write_text(CONFIG)
    assert repr(Agent.create(str(path))) == "Agent(...)"
    assert repr(Agent.create(CONFIG)) == "Agent(...)"


def test_create_expands_a_leading_tilde_from_home(tmp_path):
    (tmp_path / "agent.hcl").write_text(CONFIG)
    code = "import kelvra_code; kelvra_code.Agent.create('~/agent.hcl'); print('ok')"
    result = run_python(code, env={"HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    # Without HOME and USERPROFILE the path stays as given, and no such file exists.
    env = {k: v for k, v in os.environ.items() if k not in ("HOME", "USERPROFILE")}
    code = (
        "import kelvra_code\n"
        "try:\n    kelvra_code.Agent.create('~/agent.hcl')\n"
        "except RuntimeError as e:\n    print(e)\n"
    )
    import subprocess
    import sys
    from helpers import MODULE_DIR

    env["PYTHONPATH"] = MODULE_DIR
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=60,
    )
    assert (
        out.stdout.strip()
        == "Failed to create agent: Config error: Config file not found: ~/agent.hcl"
    )


@pytest.mark.parametrize(
    "source, message",
    [
        (
            "/nonexistent/agent.hcl",
            "Failed to create agent: Config error: Config file not found: /nonexistent/agent.hcl",
        ),
        (
            "/nonexistent/agent.json",
            "Failed to create agent: Config error: Config file not found: /nonexistent/agent.json",
        ),
        ("settings.yaml", "Failed to create agent: Failed to parse config as HCL string"),
        ("providers {", "Failed to create agent: Failed to parse config as HCL string"),
        (
            'default_model = "anthropic"',
            "Failed to create agent: default_model must be set in 'provider/model' format with a "
            "valid API key",
        ),
        (
            "",
            "Failed to create agent: default_model must be set in 'provider/model' format with a "
            "valid API key",
        ),
    ],
)
def test_create_failures(source, message):
    with pytest.raises(RuntimeError) as raised:
        Agent.create(source)
    assert str(raised.value).startswith(message)


def test_create_refuses_a_non_text_source():
    with pytest.raises(TypeError):
        Agent.create(b"config")


def test_agent_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for Agent$"):
        Agent()


def test_create_starts_the_runtime_with_named_workers():
    code = (
        THREAD_NAMES
        + f"""
import kelvra_code
kelvra_code.Agent.create({CONFIG!r})
print("kelvra-code-worker"[:15] in thread_names().values())  # the kernel keeps 15 bytes
"""
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


@pytest.fixture
def agent():
    return Agent.create(CONFIG)


def test_session_with_only_a_workspace_and_with_default_keywords(agent, tmp_path):
    plain = agent.session(str(tmp_path))
    assert plain.workspace == str(tmp_path.resolve())
    assert plain.init_warning is None
    assert plain.has_memory is False
    with_false = agent.session(str(tmp_path), planning=False, permissive=False)
    assert with_false.session_id != plain.session_id


def test_session_keywords_are_checked_before_anything_is_built(agent, tmp_path):
    with pytest.raises(
        RuntimeError,
        match=r"^model format must be 'provider/model' \(e\.g\., "
        r"'openai/gpt-4o'\)$",
    ):
        agent.session(str(tmp_path), model="gpt-4o")
    with pytest.raises(
        RuntimeError,
        match="^provider 'openai' or model 'gpt-4o' not found in config: "
        'no `providers` block has name = "openai" '
        r"\(configured providers: `anthropic`\)$",
    ):
        agent.session(str(tmp_path), model="openai/gpt-4o")
    cases = [
        (OverflowError, {"max_parse_retries": -1}),
        (OverflowError, {"circuit_breaker_threshold": 2**32}),
        (TypeError, {"permissive": 1}),
        (TypeError, {"planning": "yes"}),
        (TypeError, {"skill_dirs": "skills"}),
        (TypeError, {"agent_dirs": [1]}),
        (TypeError, {"tool_timeout_ms": 1.5}),
        (TypeError, {"model": 3}),
    ]
    for error, kwargs in cases:
        with pytest.raises(error):
            agent.session(str(tmp_path), **kwargs)
    with pytest.raises(TypeError):
        agent.session(str(tmp_path), unknown=True)
    with pytest.raises(TypeError):
        agent.session(workspace=1)


def test_session_keywords_reach_the_session(provider, tmp_path):
    from scripted import text_reply

    skills = tmp_path / "skills" / "greet"
    skills.mkdir(parents=True)
    (skills / "SKILL.md").write_text(
        "---\nname: greet-user\ndescription: Greets.\n---\nSay hello.\n"
    )
    agent = Agent.create(provider.config())
    session = agent.session(
        str(tmp_path),
        model="anthropic/other",
        builtin_skills=True,
        skill_dirs=(str(tmp_path / "skills"),),
        permissive=True,
        tool_timeout_ms=5000,
        max_parse_retries=1,
        circuit_breaker_threshold=2,
        goal_tracking=True,
    )
    provider.script([text_reply("hello")])
    assert session.send("hi").text == "hello"
    body = provider.requests()[0]["json"]
    assert body["model"] == "other"
    system = json.dumps(body["system"])
    assert "greet-user" in system and "code-review" in system


def test_refresh_mcp_tools_without_servers_returns_none(agent):
    assert agent.refresh_mcp_tools() is None


def test_configured_mcp_servers_give_their_tools_to_sessions(tmp_path):
    """A server from the configuration is reached through the session; a broken one is skipped."""
    command, args = sdk_command(
        os.path.join(
            os.path.dirname(__file__), "..", "..", "core", "mcp", "testdata", "sdk_server.py"
        )
    )
    config = (
        CONFIG
        + f"""
mcp_servers {{
  name = "local"
  transport = "stdio"
  command = {json.dumps(command)}
  args = {json.dumps(args)}
}}
mcp_servers {{
  name = "broken"
  transport = "stdio"
  command = "/nonexistent/mcp-server"
}}
"""
    )
    agent = Agent.create(config)
    agent.refresh_mcp_tools()
    session = agent.session(str(tmp_path))
    echoed = session.tool("mcp__local__echo", {"text": "hé"})
    assert (echoed.output, echoed.exit_code) == ("hé", 0)
    failed = session.tool("mcp__local__fail", {})
    assert (failed.output, failed.exit_code) == ("it failed", 1)
    assert session.tool("mcp__broken__echo", {}).exit_code == 1


@pytest.mark.parametrize("number", ["1e400", "-1e400", "9" * 1_000_000])
def test_a_number_too_large_for_any_field_is_an_error_naming_its_key(number):
    source = CONFIG + f"max_tool_rounds = {number}\nqueue {{\n  default_timeout_ms = {number}\n}}\n"
    with pytest.raises(RuntimeError) as raised:
        Agent.create(source)
    message = str(raised.value)
    assert "max_tool_rounds" in message and "too large" in message
    assert len(message) < 500


@pytest.mark.parametrize("kind", ["missing", "file"])
def test_a_session_on_a_workspace_that_is_no_directory_is_refused_by_name(provider, tmp_path, kind):
    agent = Agent.create(config_text(provider.url))
    path = tmp_path / "workspace"
    if kind == "file":
        path.write_text("not a folder")
        expected = f"Workspace is not a directory: {path}"
    else:
        expected = f"Workspace does not exist: {path}"
    with pytest.raises(RuntimeError) as refused:
        agent.session(str(path), permissive=True)
    assert str(refused.value).endswith(expected), refused.value


SECRET = "sk-ant-api03-" + "Zk3u9QpL2mV8rT4wXy7B1cD6eF0gH5jN"


@pytest.mark.parametrize(
    "model, shown",
    [
        # A name of the user's own is shown as written, however long (up to 200 characters).
        ("sonnet-model", "`sonnet-model`"),
        ("ab", "`ab`"),
        ("claude-sonnet-4-20250514", "`claude-sonnet-4-20250514`"),
        ("m" * 250, "`" + "m" * 200 + "\u2026 (250 characters)`"),
        ("anthropic/no-such-model", 'id = "no-such-model"'),
        ("nobody/m", 'name = "nobody"'),
        # What looks like a key pasted there is not repeated.
        (SECRET, "`sk-a\u2026 (45 characters)`"),
        ("Zk3u9QpL2mV8rT4wXy7B1cD6eF0gH5jN", "`Zk3u\u2026 (32 characters)`"),
        ("anthropic/" + SECRET, 'id = "sk-a\u2026 (45 characters)"'),
    ],
)
def test_an_unknown_default_model_is_masked_only_when_it_looks_like_a_secret(model, shown):
    with pytest.raises(RuntimeError) as raised:
        Agent.create(CONFIG.replace('default_model = "anthropic/m"', f'default_model = "{model}"'))
    assert shown in str(raised.value)
    if "\u2026" in shown and "m" * 200 not in shown:
        assert model.removeprefix("anthropic/") not in str(raised.value)
