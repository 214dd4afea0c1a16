"""What a refused call tells the model (and through it the user): the tool, the command or path
judged, the rule that denied or asked, or the part that no allow rule covered and the form of a
rule that would allow it, in the words of a Python host. The first sentence is the engine's fixed
refusal text."""

import pytest

from kelvra_code import EventType
from helpers import paired
from scripted import agent, provider, text_reply, tool_reply  # noqa: F401  (the fixtures)

RULED = """---
name: ruled
description: Runs its tests
permissions:
  allow: ['Bash(cd *)', 'Bash(echo *)', 'Bash(python3 -m pytest *)', 'Read(src/**)']
  deny: ['Bash(rm:*)', 'Read(secret/**)', 'Read(sec/[ab]*)']
  ask: ['Bash(git push:*)']
---
You run the project's tests.
"""

ASKS = (
    "Tool '{tool}' requires confirmation but no HITL confirmation manager is configured. "
    "Configure a confirmation policy to enable tool execution. "
)
DENIES = "Permission denied: Tool '{tool}' is blocked by permission policy. "
# What a Python host does instead of confirming, after every refusal that asks.
HOST_WAYS = ("permissive=True", "an agent type whose permissions allow", "pre_tool_use hook")

# (tool, arguments, first sentence, what the rest says: each piece in order)
REFUSALS = [
    # Compound commands: every part covered alone, yet no allow rule covers the line.
    (
        "bash",
        {"command": "cd . && python3 -m pytest -q"},
        ASKS,
        [
            "the command `cd . && python3 -m pytest -q`",
            "one plain command only",
            "`cd .`",
            "`python3 -m pytest -q`",
            "may run as a call of its own",
        ],
    ),
    (
        "bash",
        {"command": "echo a && echo b"},
        ASKS,
        [
            "the command `echo a && echo b`",
            "one plain command only",
            "`echo a`",
            "`echo b`",
            "may run as a call of its own",
        ],
    ),
    (
        "bash",
        {"command": "echo a; echo b"},
        ASKS,
        ["the command `echo a; echo b`", "one plain command only", "may run as a call of its own"],
    ),
    # A part no rule covers even alone is named.
    (
        "bash",
        {"command": "cd . && make all"},
        ASKS,
        ["the command `cd . && make all`", "no allow rule covers its part `make all` even alone"],
    ),
    # A plain command: the rule forms that would allow it.
    (
        "bash",
        {"command": "make all"},
        ASKS,
        ["No allow rule covers the command `make all`", "`Bash(make all)`", "`Bash(make:*)`"],
    ),
    # A deny by rule, also of one part of a compound command.
    (
        "bash",
        {"command": "rm -rf build"},
        DENIES,
        ["The deny rule `Bash(rm:*)` covers the command `rm -rf build`."],
    ),
    (
        "bash",
        {"command": "cd . && rm -rf build"},
        DENIES,
        [
            "The deny rule `Bash(rm:*)` covers the command `cd . && rm -rf build` at its part "
            "`rm -rf build`."
        ],
    ),
    # An ask rule, with no confirmer.
    (
        "bash",
        {"command": "git push origin"},
        ASKS,
        ["The ask rule `Bash(git push:*)` covers the command `git push origin`."],
    ),
    # Path rules.
    (
        "read",
        {"file_path": "secret/key.txt"},
        DENIES,
        ["The deny rule `Read(secret/**)` covers the path `secret/key.txt`."],
    ),
    (
        "read",
        {"file_path": "notes.txt"},
        ASKS,
        ["No allow rule covers the path `notes.txt` for `read`", "`Read(notes.txt)` would allow"],
    ),
    (
        "read",
        {"file_path": "../elsewhere.txt"},
        ASKS,
        ["The path `../elsewhere.txt` lies outside the workspace"],
    ),
    # Brackets are plain characters: `Read(sec/[ab]*)` does not deny `sec/a.txt`.
    ("read", {"file_path": "sec/a.txt"}, ASKS, ["No allow rule covers the path `sec/a.txt`"]),
    # A tool no rule names.
    ("ls", {"path": "."}, ASKS, ["No allow rule covers the path `.` for `ls`", "`Ls(.)`"]),
]


@pytest.fixture
def ruled(agent, tmp_path):
    defs = tmp_path / "agents"
    defs.mkdir()
    (defs / "ruled.md").write_text(RULED)
    workspace = tmp_path / "ws"
    (workspace / "secret").mkdir(parents=True)
    (workspace / "secret" / "key.txt").write_text("k")
    (workspace / "notes.txt").write_text("n")
    (workspace / "sec").mkdir()
    (workspace / "sec" / "a.txt").write_text("a")
    return agent.session_for_agent(str(workspace), "ruled", agent_dirs=[str(defs)])


def test_each_refusal_names_what_it_judged_and_the_rule(ruled, provider):
    provider.script([tool_reply(tool, args) for tool, args, _, _ in REFUSALS] + [text_reply("ok")])
    outputs = [
        e.tool_output for e in paired(ruled.stream("go")) if e.event_type == EventType.TOOL_END
    ]
    assert len(outputs) == len(REFUSALS)
    for (tool, args, first, pieces), text in zip(REFUSALS, outputs):
        assert text.startswith(first.format(tool=tool)), (args, text)
        at = 0
        for piece in pieces:
            found = text.find(piece, at)
            assert found >= 0, (args, piece, text)
            at = found + len(piece)
        if first is ASKS:
            assert all(way in text for way in HOST_WAYS), (args, text)
        assert "HITL" not in text[len(first) :], text
