"""Sessions opened with a SessionOptions object: what each setting becomes in the engine, the
keywords that still apply beside it, the lines written for settings that cannot be used, and
saved sessions resumed from a store."""

import json

import pytest

from kelvra_code import (
    DefaultSecurityProvider,
    EventType,
    FileMemoryStore,
    FileSessionStore,
    MemorySessionStore,
    SessionOptions,
    SessionQueueConfig,
    SkillPlugin,
    StdioTransport,
    UnixSocketTransport,
)
from helpers import paired
from scripted import agent, provider, system_prompt, text_reply, tool_reply  # noqa: F401

SKILL = "---\nname: {name}\ndescription: {description}\n---\n{body}\n"


def ask(provider, session, text="ok"):
    provider.script([text_reply(text)])
    return session.send("hello")


def test_empty_options_give_the_engine_defaults(agent, provider, tmp_path, capfd):
    session = agent.session(str(tmp_path), options=SessionOptions())
    ask(provider, session)
    assert provider.requests()[0]["json"]["model"] == "m"
    assert capfd.readouterr().err.count("kelvra-code: ") == 0
    assert session.has_memory is False


def test_the_options_win_over_the_keywords_they_replace(agent, provider, tmp_path):
    options = SessionOptions()
    options.model = "anthropic/other"
    session = agent.session(str(tmp_path), options=options, model="anthropic/m")
    ask(provider, session)
    assert provider.requests()[0]["json"]["model"] == "other"
    # A change made after the session was opened does not reach it.
    options.model = "anthropic/m"
    ask(provider, session)
    assert provider.requests()[1]["json"]["model"] == "other"


def test_permissive_applies_beside_the_options(agent, provider, tmp_path):
    write = tool_reply("write", {"file_path": "made.txt", "content": "made"})
    strict = agent.session(str(tmp_path), options=SessionOptions())
    provider.script([write, text_reply("done")])
    strict.send("write it")
    assert not (tmp_path / "made.txt").exists()
    options = SessionOptions()
    options.planning = False
    loose = agent.session(str(tmp_path), options=options, permissive=True, planning=False)
    provider.script([write, text_reply("done")])
    assert loose.send("write it").tool_calls_count == 1
    assert (tmp_path / "made.txt").read_text() == "made"


def test_a_refused_call_tells_what_a_python_host_can_do(agent, provider, tmp_path):
    # With no rules a call needs a confirmation, which a Python host cannot give: the model is
    # told so, and what opens the tools instead.
    provider.script([tool_reply("read", {"file_path": "x.txt"}), text_reply("done")])
    outputs = [
        event.tool_output
        for event in paired(agent.session(str(tmp_path)).stream("read it"))
        if event.event_type == EventType.TOOL_END
    ]
    assert outputs == [
        "Tool 'read' requires confirmation but no HITL confirmation manager is configured. "
        "Configure a confirmation policy to enable tool execution. No allow rule covers the path "
        "`x.txt` for `read`, so the policy asks; the rule `Read(x.txt)` would allow it. "
        "A Python host lets tools run "
        "by opening the session with permissive=True (every tool allowed), or with "
        "Agent.session_for_agent and an agent type whose permissions allow this tool; "
        "sub-agents and team slots take permissive=True with permissive_deny=[...] for the "
        "tools to refuse. To ask its user before a call, a host allows the tool and registers a "
        "pre_tool_use hook (a confirmer) that blocks what the user refuses."
    ]
    assert outputs[0] in json.dumps(provider.requests()[1]["json"])


def test_prompt_slots_and_skills_reach_the_system_prompt(agent, provider, tmp_path, capfd):
    skill_dir = tmp_path / "skills" / "dir-skill"
    skill_dir.mkdir(parents=True)
    (skill_dir / "SKILL.md").write_text(
        SKILL.format(name="from-dir", description="From a dir.", body="Body.")
    )
    options = SessionOptions()
    options.guidelines = "Always write tests first."
    options.builtin_skills = True
    options.skill_dirs = [str(tmp_path / "skills")]
    options.add_instruction("inline-one", "First version.")
    options.add_instruction("bad: name", "Broken front matter.")
    options.add_persona("inline-one", "Second version.")
    options.add_instruction("inline-two", "Kept.")
    options.plugins = [
        SkillPlugin(
            "my-plugin",
            [SKILL.format(name="from-plugin", description="From a plugin.", body="Body.")],
        ),
        "not a plugin",
    ]
    session = agent.session(str(tmp_path), options=options)
    err = capfd.readouterr().err
    assert err.count("kelvra-code: unknown plugin type — skipping\n") == 1
    assert err.count("kelvra-code: failed to parse inline skill 'bad: name' — skipping\n") == 1
    ask(provider, session)
    system = system_prompt(provider)
    assert "Always write tests first." in system
    # The inline skills join the built-in and directory skills rather than replacing them.
    for name in ("from-dir", "from-plugin", "code-review", "inline-two"):
        assert name in system, name
    # The later skill of a name wins: the persona replaced the instruction of the same name,
    # and personas are not listed among the skills.
    assert "inline-one" not in system


def test_only_guidelines_leave_the_other_slots_to_the_engine(agent, provider, tmp_path):
    ask(provider, agent.session(str(tmp_path)))
    default_prompt = system_prompt(provider)
    options = SessionOptions()
    options.guidelines = "Prefer small functions."
    ask(provider, agent.session(str(tmp_path), options=options))
    with_guidelines = system_prompt(provider, 1)
    assert "Prefer small functions." in with_guidelines
    assert with_guidelines.replace("Prefer small functions.", "").strip() != ""
    assert len(with_guidelines) > len(default_prompt) * 0.5


@pytest.mark.parametrize(
    "transport, detail",
    [
        (
            UnixSocketTransport("/tmp/kelvra-no-such.sock"),
            "Capability not supported: Unix socket transport not yet implemented",
        ),
        (StdioTransport("/nonexistent/harness", []), "Transport error: Failed to spawn process: "),
    ],
)
def test_a_supervision_transport_that_gives_no_executor_is_reported(
    agent, tmp_path, capfd, transport, detail
):
    options = SessionOptions()
    options.tovrin_transport = transport
    session = agent.session(str(tmp_path), options=options)
    err = capfd.readouterr().err
    assert err.startswith("kelvra-code: failed to create TOVRIN executor: " + detail)
    assert err.endswith(" — continuing without TOVRIN\n")
    assert err.count("\n") == 1
    assert session.session_id


def test_objects_of_the_wrong_class_are_ignored_silently(agent, tmp_path, capfd):
    options = SessionOptions()
    options.memory_store = FileSessionStore(str(tmp_path / "sessions"))
    options.session_store = FileMemoryStore(str(tmp_path / "memory"))
    options.security_provider = 42
    options.document_parser_registry = "registry"
    options.tovrin_transport = object()
    session = agent.session(str(tmp_path), options=options)
    assert capfd.readouterr().err == ""
    assert session.has_memory is False
    assert not (tmp_path / "sessions").exists() and not (tmp_path / "memory").exists()
    assert session.save() is None


def test_memory_and_security_settings(agent, provider, tmp_path):
    options = SessionOptions()
    options.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    options.security_provider = DefaultSecurityProvider()
    options.temperature = 0.5  # without a model: the engine warns and ignores it
    (tmp_path / "ws").mkdir()
    session = agent.session(str(tmp_path / "ws"), options=options)
    assert session.has_memory is True
    assert session.init_warning is None
    assert ask(provider, session).text == "ok"


def test_queue_config_is_copied_when_the_session_opens(agent, provider, tmp_path):
    queue = SessionQueueConfig()
    session = agent.session(str(tmp_path), queue_config=queue)
    assert ask(provider, session).text == "ok"
    with pytest.raises(TypeError):
        agent.session(str(tmp_path), queue_config={"lanes": 1})
    with pytest.raises(TypeError):
        agent.session(str(tmp_path), options="options")


def saved_session(agent, provider, tmp_path, store_dir):
    options = SessionOptions()
    options.session_store = FileSessionStore(str(store_dir))
    options.session_id = "named-session"
    workspace = tmp_path / "ws"
    workspace.mkdir()
    session = agent.session(str(workspace), options=options)
    provider.script([text_reply("remembered")])
    session.send("remember this")
    session.save()
    return session, workspace


def test_resume_a_saved_session_from_a_file_store(agent, provider, tmp_path):
    store_dir = tmp_path / "sessions"
    saved, workspace = saved_session(agent, provider, tmp_path, store_dir)
    assert (store_dir / "named-session.json").is_file()
    options = SessionOptions()
    options.session_store = FileSessionStore(str(store_dir))
    resumed = agent.resume_session("named-session", options)
    assert resumed.session_id == "named-session"
    assert resumed.workspace == str(workspace.resolve())
    assert resumed.history() == saved.history()
    # The resumed session goes on from the saved conversation.
    provider.script([text_reply("continued")])
    resumed.send("and then?")
    assert [m["content"][0]["text"] for m in provider.requests()[-1]["json"]["messages"]] == [
        "remember this",
        "remembered",
        "and then?",
    ]


@pytest.mark.parametrize("permissive", [True, None, False])
def test_a_session_resumed_as_permissive_runs_tools(agent, provider, tmp_path, permissive):
    store_dir = tmp_path / "sessions"
    _, workspace = saved_session(agent, provider, tmp_path, store_dir)
    (workspace / "notes.txt").write_text("kept notes\n")
    options = SessionOptions()
    options.session_store = FileSessionStore(str(store_dir))
    resumed = agent.resume_session("named-session", options, permissive=permissive)
    provider.script([tool_reply("read", {"file_path": "notes.txt"}), text_reply("read it")])
    assert resumed.send("read the notes").text == "read it"
    result = provider.requests()[-1]["json"]["messages"][-1]["content"][0]
    assert result["type"] == "tool_result"
    if permissive:
        assert "kept notes" in json.dumps(result["content"])
        assert not result.get("is_error")
    else:
        # As a session opened without it: the tool needs a confirmation nobody can give.
        assert result.get("is_error") is True
        assert "requires confirmation" in json.dumps(result["content"])


def test_auto_save_keeps_the_store_current(agent, provider, tmp_path):
    options = SessionOptions()
    options.session_store = FileSessionStore(str(tmp_path / "sessions"))
    options.auto_save = True
    session = agent.session(str(tmp_path), options=options)
    ask(provider, session)
    resumed = agent.resume_session(session.session_id, options)
    assert resumed.history() == session.history()
    # A stream writes no history, so it saves nothing.
    provider.script([text_reply("streamed")])
    paired(session.stream("more"))
    assert agent.resume_session(session.session_id, options).history() == resumed.history()
    # Without auto_save a session is saved only by save().
    options.auto_save = False
    unsaved = agent.session(str(tmp_path), options=options)
    ask(provider, unsaved)
    with pytest.raises(RuntimeError, match="Session not found"):
        agent.resume_session(unsaved.session_id, options)
    unsaved.save()
    assert agent.resume_session(unsaved.session_id, options).history() == unsaved.history()


def test_resume_failures(agent, provider, tmp_path):
    saved_session(agent, provider, tmp_path, tmp_path / "sessions")
    with pytest.raises(
        RuntimeError,
        match="^Failed to resume session: .*resume_session requires "
        "a session_store in SessionOptions",
    ):
        agent.resume_session("named-session", SessionOptions())
    options = SessionOptions()
    options.session_store = FileSessionStore(str(tmp_path / "sessions"))
    with pytest.raises(
        RuntimeError, match="^Failed to resume session: .*Session not found: other-id$"
    ):
        agent.resume_session("other-id", options)
    options.model = "no-slash"
    with pytest.raises(
        RuntimeError, match="^Failed to resume session: .*model format must be 'provider/model'$"
    ):
        agent.resume_session("named-session", options)
    with pytest.raises(TypeError):
        agent.resume_session("named-session", None)
    with pytest.raises(TypeError):
        agent.resume_session(1, SessionOptions())


def test_each_session_gets_its_own_memory_store(agent, provider, tmp_path):
    options = SessionOptions()
    options.session_store = MemorySessionStore()
    options.session_id = "in-memory"
    session = agent.session(str(tmp_path), options=options)
    ask(provider, session)
    session.save()
    with pytest.raises(RuntimeError, match="Session not found: in-memory"):
        agent.resume_session("in-memory", options)


def test_ids_that_share_a_file_name_keep_their_own_sessions(agent, provider, tmp_path):
    store_dir = tmp_path / "sessions"
    workspace = tmp_path / "ws"
    workspace.mkdir()
    said = {}
    for session_id, word in [("a/b", "slash"), ("a_b", "underscore"), ("a/b", "slash again")]:
        options = SessionOptions()
        options.session_store = FileSessionStore(str(store_dir))
        options.session_id = session_id
        session = agent.session(str(workspace), options=options)
        provider.script([text_reply(word)])
        session.send("say " + word)
        session.save()
        said[session_id] = session.history()
    # The file the first id had keeps its name; the other id has one of its own.
    assert (store_dir / "a_b.json").is_file()
    assert len(list(store_dir.glob("*.json"))) == 2
    for session_id in ("a/b", "a_b"):
        options = SessionOptions()
        options.session_store = FileSessionStore(str(store_dir))
        resumed = agent.resume_session(session_id, options)
        assert resumed.session_id == session_id
        assert resumed.history() == said[session_id]
    options = SessionOptions()
    options.session_store = FileSessionStore(str(store_dir))
    with pytest.raises(RuntimeError) as raised:
        agent.resume_session("a\\b", options)
    # The session kind is not said twice.
    assert str(raised.value) == "Failed to resume session: Session not found: a\\b"
