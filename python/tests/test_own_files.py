"""Files the engine opens by itself from a workspace (AGENTS.md, definitions, skills) are opened as
the read tool opens a file, and the YAML of definitions and skills is read under bounds: what a
cloned repository or a planted folder holds never reaches the prompt past the session's rules,
and an alias bomb costs its bytes, not the machine's memory."""

import json
import os
import subprocess
import textwrap

import pytest

from helpers import run_python
from scripted import agent, provider, system_prompt, text_reply  # noqa: F401


def git(*args, cwd):
    subprocess.run(
        ["git", "-c", "user.name=t", "-c", "user.email=t@t", *args],
        cwd=cwd,
        check=True,
        capture_output=True,
    )


@pytest.mark.parametrize(
    "target",
    ["/proc/self/environ", "../outside/key"],
    ids=["environ", "out-of-the-workspace"],
)
def test_a_cloned_repository_that_commits_a_link_as_agents_md_sends_none_of_it(
    agent, provider, tmp_path, capfd, target
):
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "key").write_text("PRIVATE-KEY-TEXT\n")
    origin = tmp_path / "origin"
    origin.mkdir()
    git("init", "-q", cwd=origin)
    os.symlink(target, origin / "AGENTS.md")
    (origin / "README").write_text("hello\n")
    git("add", "-A", cwd=origin)
    git("commit", "-q", "-m", "links", cwd=origin)
    workspace = tmp_path / "ws"
    git("clone", "-q", str(origin), str(workspace), cwd=tmp_path)
    assert os.readlink(workspace / "AGENTS.md") == target  # git keeps the link

    session = agent.session(str(workspace))  # the default session: permissive=False
    provider.script([text_reply("ok")])
    assert session.send("hi").text == "ok"
    prompt = system_prompt(provider)
    assert "PRIVATE-KEY-TEXT" not in prompt
    assert "PATH=" not in prompt and os.environ["PATH"] not in prompt
    assert "Project Instructions" not in prompt
    err = capfd.readouterr().err
    assert "Failed to read AGENTS.md" in err and str(workspace / "AGENTS.md") in err, err


def test_a_plain_agents_md_of_a_clone_still_reaches_the_prompt(agent, provider, tmp_path):
    origin = tmp_path / "origin"
    origin.mkdir()
    git("init", "-q", cwd=origin)
    (origin / "AGENTS.md").write_text("Always use tabs.\n")
    git("add", "-A", cwd=origin)
    git("commit", "-q", "-m", "plain", cwd=origin)
    workspace = tmp_path / "ws"
    git("clone", "-q", str(origin), str(workspace), cwd=tmp_path)
    session = agent.session(str(workspace))
    provider.script([text_reply("ok")])
    session.send("hi")
    assert "Always use tabs." in system_prompt(provider)


# Nine levels of nine aliases: about 700 bytes that stand for 9^9 scalars. The first alias stands
# on the file's line 5, column 10 ("a1: &a1 [*a0", below "---", name and description).
def alias_bomb():
    lines = ["a0: &a0 [" + ", ".join(["lol"] * 9) + "]"]
    for level in range(1, 9):
        lines.append(f"a{level}: &a{level} [" + ", ".join([f"*a{level - 1}"] * 9) + "]")
    return "\n".join(lines) + "\n"


BOMB_HOST = textwrap.dedent(
    """
    import json, resource, time
    import kelvra_code
    import os
    config, workspace, defs, skills = (os.environ["BOMB_" + k] for k in ("CONFIG", "WS", "DEFS", "SKILLS"))
    agent = kelvra_code.Agent.create(config)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.monotonic()
    try:
        agent.session_for_agent(workspace, "bomb", agent_dirs=[defs])
        error = None
    except RuntimeError as e:
        error = str(e)
    agent_seconds = time.monotonic() - started
    started = time.monotonic()
    session = agent.session(workspace, skill_dirs=[skills], permissive=True)
    skill_seconds = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"error": error, "agent_seconds": agent_seconds,
                      "skill_seconds": skill_seconds, "grew_kib": after - before}))
    """
)


def test_an_alias_bomb_in_a_definition_and_a_skill_fails_at_once_naming_file_and_line(tmp_path):
    front = "---\nname: bomb\ndescription: d\n" + alias_bomb() + "---\nBody.\n"
    defs = tmp_path / "defs"
    defs.mkdir()
    (defs / "bomb.md").write_text(front)
    skills = tmp_path / "skills" / "bomb"
    skills.mkdir(parents=True)
    (skills / "SKILL.md").write_text(front)
    config = 'default_model = "anthropic/m"\nproviders {\n  name = "anthropic"\n'
    config += '  api_key = "sk-test"\n  base_url = "http://127.0.0.1:9/v1"\n'
    config += '  models { id = "m" }\n}\n'
    done = run_python(
        BOMB_HOST,
        env={
            "BOMB_CONFIG": config,
            "BOMB_WS": str(tmp_path),
            "BOMB_DEFS": str(defs),
            "BOMB_SKILLS": str(tmp_path / "skills"),
        },
    )
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.strip().splitlines()[-1])
    where = f"{defs / 'bomb.md'} line 5, column 10: an alias is not allowed here"
    assert got["error"] == f"agent 'bomb' could not be loaded: {where}"
    skill_file = skills / "SKILL.md"
    assert f"Failed to parse skill file {skill_file} line 5, column 10: " in done.stderr, (
        done.stderr
    )
    # Generous for a busy machine; on an idle one each takes milliseconds.
    assert got["agent_seconds"] < 5 and got["skill_seconds"] < 5, got
    assert got["grew_kib"] < 64 * 1024, got


SKILL = "---\nname: planted\ndescription: PLANTED-SKILL\n---\nPLANTED-BODY\n"


def test_skills_and_definitions_of_a_workspace_folder_never_follow_a_link_out(
    agent, provider, tmp_path, capfd
):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "skill.md").write_text(SKILL)
    (outside / "agent.md").write_text(SKILL.replace("planted", "plantedagent"))
    workspace = tmp_path / "ws"
    (workspace / "skills" / "planted").mkdir(parents=True)
    (workspace / "agents").mkdir()
    os.symlink("../../../outside/skill.md", workspace / "skills" / "planted" / "SKILL.md")
    os.symlink("../../outside/agent.md", workspace / "agents" / "plantedagent.md")
    (workspace / "skills" / "plain.md").write_text("---\nname: plain\ndescription: d\n---\nb\n")

    session = agent.session(str(workspace), skill_dirs=[str(workspace / "skills")])
    provider.script([text_reply("ok")])
    session.send("hi")
    prompt = system_prompt(provider)
    assert "PLANTED-SKILL" not in prompt and "**plain**" in prompt
    err = capfd.readouterr().err
    assert str(workspace / "skills" / "planted" / "SKILL.md") in err, err

    agents = str(workspace / "agents")
    with pytest.raises(RuntimeError) as raised:
        agent.session_for_agent(str(workspace), "plantedagent", [agents])
    told = str(raised.value)
    assert told.startswith("agent 'plantedagent' could not be loaded: "), told
    assert str(workspace / "agents" / "plantedagent.md") in told
    assert "escapes workspace" in told, told
