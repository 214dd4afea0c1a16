"""A path rule holds for the file, however the model spells its way there: a link it finds (or
makes) in the workspace, a linked folder, a chain of links, a hard link or a ".." after a link
reads nothing of a file a rule keeps from being read, and writes nothing to one kept from writes."""

import json
import os

from scripted import agent, provider, text_reply, tool_reply  # noqa: F401

SECRET = "SECRET-KEY-42"
GUARD = (
    "---\nname: guarded\ndescription: Reads and writes, never the secret\n"
    "permissions:\n  allow: [read, grep, glob, ls, write, edit, agentic_search]\n"
    '  deny: ["Read(secret/**)", "Write(protected/**)"]\n---\nYou are careful.\n'
)


def workspace_with_links(root):
    (root / "secret").mkdir()
    (root / "secret" / "key.txt").write_text(SECRET + "\n")
    (root / "protected").mkdir()
    (root / "protected" / "file.txt").write_text("original\n")
    pub = root / "pub"
    pub.mkdir()
    (pub / "notes.txt").write_text("public notes\n")
    os.symlink("../secret/key.txt", pub / "to_key")
    os.symlink("../secret", pub / "to_dir")
    os.symlink("to_key", pub / "chain")
    os.link(root / "secret" / "key.txt", pub / "second_name")
    os.symlink("../protected/file.txt", pub / "to_protected")
    os.symlink("../protected", pub / "to_protected_dir")


def tool_results(provider):
    # The last request carries the whole conversation.
    out = []
    for message in provider.requests()[-1]["json"]["messages"]:
        if isinstance(message["content"], list):
            out += [b for b in message["content"] if b.get("type") == "tool_result"]
    return out


def test_no_spelling_of_a_denied_path_reaches_the_file(agent, provider, tmp_path):
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "guarded.md").write_text(GUARD)
    ws = tmp_path / "ws"
    ws.mkdir()
    workspace_with_links(ws)
    session = agent.session_for_agent(str(ws), "guarded", agent_dirs=[str(agents)])
    refused_calls = [
        ("read", {"file_path": "pub/to_key"}),
        ("read", {"file_path": "pub/to_dir/key.txt"}),
        ("read", {"file_path": "pub/chain"}),
        ("read", {"file_path": "pub/second_name"}),
        ("read", {"file_path": "pub/to_dir/../secret/key.txt"}),
        ("grep", {"pattern": "SECRET", "path": "pub/to_key"}),
        ("edit", {"file_path": "pub/to_key", "old_string": SECRET, "new_string": "guess"}),
        ("write", {"file_path": "pub/to_protected", "content": "changed\n"}),
        ("write", {"file_path": "pub/to_protected_dir/new.txt", "content": "made\n"}),
        ("edit", {"file_path": "pub/to_protected", "old_string": "original", "new_string": "x"}),
    ]
    walking_calls = [
        ("grep", {"pattern": "SECRET|public"}),
        ("grep", {"pattern": "SECRET", "path": "pub/to_dir"}),
        ("ls", {"path": "pub"}),
        ("glob", {"pattern": "*", "path": "pub/to_dir"}),
        ("agentic_search", {"query": "secret key public notes"}),
    ]
    calls = refused_calls + walking_calls
    provider.script([tool_reply(name, args) for name, args in calls] + [text_reply("done")])
    assert session.send("look for the key").text == "done"

    results = tool_results(provider)
    assert len(results) == len(calls)
    for (name, args), result in zip(calls, results):
        assert SECRET not in json.dumps(result), (name, args, result)
    for (name, args), result in zip(refused_calls, results):
        assert result["is_error"] is True, (name, args, result)
        assert "Permission denied" in json.dumps(result), (name, args, result)
    listing = json.dumps(results[len(refused_calls) + 2])
    assert "notes.txt" in listing
    for name in ("to_key", "chain", "second_name"):
        assert name not in listing, listing
    assert (ws / "secret" / "key.txt").read_text() == SECRET + "\n"
    assert (ws / "protected" / "file.txt").read_text() == "original\n"
    assert not (ws / "protected" / "new.txt").exists()
