"""Sessions opened for an agent type with Agent.session_for_agent: the built-in types and those
of definition files, what the type fills in, what the options keep, and names nobody defines."""

import json

import pytest

from kelvra_code import SessionOptions
from scripted import agent, provider, system_prompt, text_reply, tool_reply  # noqa: F401

DEFINITION = "---\nname: {name}\ndescription: {description}\n{extra}---\n{body}\n"


def tool_results(provider, index):
    out = []
    for message in provider.requests()[index]["json"]["messages"]:
        if isinstance(message["content"], list):
            out += [block for block in message["content"] if block.get("type") == "tool_result"]
    return out


def test_explore_takes_its_permissions_prompt_and_step_limit(agent, provider, tmp_path):
    session = agent.session_for_agent(str(tmp_path), "explore")
    (tmp_path / "notes.txt").write_text("the notes")
    provider.script(
        [
            tool_reply("read", {"file_path": "notes.txt"}),
            tool_reply("write", {"file_path": "made.txt", "content": "x"}),
            text_reply("done"),
        ]
    )
    result = session.send("look around")
    assert result.text == "done"
    assert "You are an exploration agent" in system_prompt(provider)
    # explore may read, and never write.
    assert "the notes" in json.dumps(tool_results(provider, 1))
    refused = tool_results(provider, 2)[-1]
    assert refused["is_error"] is True
    assert "Permission denied: Tool 'write'" in json.dumps(refused)
    assert not (tmp_path / "made.txt").exists()


def test_a_definition_file_replaces_a_built_in_and_sets_model_and_limit(agent, provider, tmp_path):
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "general.md").write_text(
        DEFINITION.format(
            name="general",
            description="Mine",
            extra="max_steps: 1\nmodel:\n  model: other\npermissions:\n  allow: [ls]\n",
            body="You are my general agent.",
        )
    )
    workspace = tmp_path / "ws"
    workspace.mkdir()
    session = agent.session_for_agent(str(workspace), "general", agent_dirs=[str(agents)])
    provider.script([tool_reply("ls", {}), tool_reply("ls", {}), text_reply("never")])
    with pytest.raises(RuntimeError, match=r"Max tool rounds \(1\) exceeded"):
        session.send("list twice")
    first = provider.requests()[0]["json"]
    assert first["model"] == "other"
    assert "You are my general agent." in json.dumps(first["system"])


def test_what_the_options_set_wins_over_the_definition(agent, provider, tmp_path):
    options = SessionOptions()
    options.model = "anthropic/m"
    options.extra = "My own extra."
    options.max_tool_rounds = 5
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "mine.yaml").write_text(
        "name: mine\ndescription: d\nmax_steps: 1\nprompt: Not used.\nmodel:\n  model: other\n"
    )
    session = agent.session_for_agent(str(tmp_path), "mine", [str(agents)], options)
    provider.script([tool_reply("ls", {}), text_reply("done")])
    assert session.send("go").text == "done"
    first = provider.requests()[0]["json"]
    assert first["model"] == "m"
    assert "My own extra." in json.dumps(first["system"])
    assert "Not used." not in json.dumps(first["system"])


def test_unknown_names_and_bad_arguments(agent, tmp_path):
    with pytest.raises(RuntimeError, match=r"^agent 'Explore' not found$"):
        agent.session_for_agent(str(tmp_path), "Explore")
    # A directory that cannot be read costs nothing but its definitions.
    session = agent.session_for_agent(str(tmp_path), "plan", agent_dirs=[str(tmp_path / "none")])
    assert session.session_id
    with pytest.raises(TypeError):
        agent.session_for_agent(str(tmp_path), "plan", options="not options")
    with pytest.raises(TypeError):
        agent.session_for_agent(str(tmp_path), 3)
    options = SessionOptions()
    options.model = "no-slash"
    with pytest.raises(RuntimeError, match=r"^model format must be 'provider/model'"):
        agent.session_for_agent(str(tmp_path), "plan", options=options)


def test_a_definition_that_does_not_parse_is_named_with_its_file_and_line(
    agent, provider, tmp_path, capfd
):
    agents = tmp_path / "agents"
    agents.mkdir()
    bad = agents / "webuser.md"
    # An unquoted ": " in the description: YAML reads a mapping there, on the file's line 3.
    bad.write_text("---\nname: webuser\ndescription: Browse: the web\n---\nBrowse.\n")
    (agents / "fine.md").write_text(
        DEFINITION.format(name="fine", description="d", extra="", body="b")
    )
    with pytest.raises(RuntimeError) as raised:
        agent.session_for_agent(str(tmp_path), "webuser", [str(agents)])
    where = f"{bad} line 3, column 20: illegal map value"
    assert str(raised.value) == f"agent 'webuser' could not be loaded: {where}"
    # The log says the same place: the file's line and column, not the front matter's.
    assert f"Failed to parse agent file {where}" in capfd.readouterr().err
    # The directory's other files load; a name no file has is still not found.
    assert agent.session_for_agent(str(tmp_path), "fine", [str(agents)]).session_id
    with pytest.raises(RuntimeError, match=r"^agent 'nobody' not found$"):
        agent.session_for_agent(str(tmp_path), "nobody", [str(agents)])
    # The model naming it through the task tool is told the same, in its tool result.
    session = agent.session(str(tmp_path), agent_dirs=[str(agents)], permissive=True)
    call = {"agent": "webuser", "description": "Look", "prompt": "look"}
    provider.script([tool_reply("task", call), text_reply("done")])
    assert session.send("delegate").text == "done"
    told = json.dumps(tool_results(provider, 1))
    assert where in told, told
