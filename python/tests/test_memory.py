"""Session memory: storing outcomes, recalling them by similarity, tags and recency, the
short-term and working lists, the counts, and sessions without a memory."""

import re
import threading

import pytest

from kelvra_code import Agent, FileMemoryStore, SessionOptions
from scripted import provider, text_reply, tool_reply  # noqa: F401  (the fixture)

RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
ITEM_KEYS = [
    "id",
    "content",
    "timestamp",
    "importance",
    "tags",
    "memory_type",
    "metadata",
    "access_count",
    "last_accessed",
]


@pytest.fixture
def agent(provider):
    return Agent.create(provider.config())


@pytest.fixture
def session(agent, tmp_path):
    options = SessionOptions()
    options.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    (tmp_path / "ws").mkdir()
    return agent.session(str(tmp_path / "ws"), options=options, permissive=True)


CALLS = [
    ("remember_success", ("t", ["bash"], "r")),
    ("remember_failure", ("t", "e", ["bash"])),
    ("recall_similar", ("q",)),
    ("recall_by_tags", (["a"],)),
    ("memory_recent", ()),
    ("memory_stats", ()),
    ("get_working", ()),
    ("clear_working", ()),
    ("get_short_term", ()),
    ("clear_short_term", ()),
]


@pytest.mark.parametrize("name, args", CALLS)
def test_without_a_memory_every_method_says_so(agent, tmp_path, name, args):
    session = agent.session(str(tmp_path))
    assert session.has_memory is False
    with pytest.raises(RuntimeError, match="^Memory not configured for this session$"):
        getattr(session, name)(*args)


@pytest.mark.parametrize(
    "name, args",
    [
        ("remember_success", (1, ["bash"], "r")),
        ("remember_failure", ("t", "e", "bash")),
        ("recall_similar", ("q", -1)),
        ("recall_by_tags", ("success",)),
        ("memory_recent", ("10",)),
    ],
)
def test_a_wrong_argument_is_reported_before_the_missing_memory(agent, tmp_path, name, args):
    session = agent.session(str(tmp_path))
    with pytest.raises((TypeError, OverflowError)):
        getattr(session, name)(*args)


def test_a_fresh_memory_is_empty(session):
    assert session.has_memory is True
    assert session.memory_stats() == {
        "long_term_count": 0,
        "short_term_count": 0,
        "working_count": 0,
    }
    assert session.recall_similar("anything") == []
    assert session.recall_by_tags(["success"]) == []
    assert session.memory_recent() == []
    assert session.get_working() == []
    assert session.get_short_term() == []


def check_item(item, content_start, memory_type, tags, importance):
    assert list(item) == ITEM_KEYS
    assert item["content"].startswith(content_start)
    assert item["memory_type"] == memory_type
    assert item["tags"] == tags
    assert item["importance"] == pytest.approx(importance)
    assert RFC3339_UTC.match(item["timestamp"])
    assert re.fullmatch(
        r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", item["id"]
    )
    assert isinstance(item["access_count"], int)
    assert all(isinstance(k, str) and isinstance(v, str) for k, v in item["metadata"].items())


def test_outcomes_are_stored_and_recalled_in_the_specified_shape(session):
    assert session.remember_success("build", ["bash"], "ok") is None
    assert session.memory_stats() == {
        "long_term_count": 1,
        "short_term_count": 1,
        "working_count": 0,
    }
    [by_tag] = session.recall_by_tags(["success"])
    [short] = session.get_short_term()
    for item in (by_tag, short):
        check_item(item, "Success: ", "procedural", ["success", "pattern"], 0.8)
        assert item["content"] == "Success: build\nTools: bash\nResult: ok"
        assert item["last_accessed"] is None
    assert by_tag["id"] == short["id"]

    session.remember_failure("Deploy the App", "permission denied", ("ssh", "scp"))
    failure = session.memory_recent(1)[0]
    check_item(failure, "Failure: ", "episodic", ["failure", "avoid"], 0.9)
    assert failure["content"] == (
        "Failure: Deploy the App\nError: permission denied\nAttempted tools: ssh, scp"
    )
    assert [i["content"][:8] for i in session.memory_recent()] == ["Failure:", "Success:"]
    assert [i["content"][:8] for i in session.get_short_term()] == ["Success:", "Failure:"]

    # Similarity is a substring test with case ignored; tags are exact.
    assert [i["id"] for i in session.recall_similar("deploy THE")] == [failure["id"]]
    assert session.recall_similar("nothing like it") == []
    assert {i["id"] for i in session.recall_by_tags(["avoid", "pattern"])} == {
        failure["id"],
        by_tag["id"],
    }
    assert session.recall_by_tags(["Success"]) == []
    assert session.recall_by_tags(["success"], limit=0) == []
    assert session.recall_similar("e", limit=0) == []
    assert len(session.recall_similar("e", limit=1)) == 1
    with pytest.raises(OverflowError):
        session.memory_recent(-1)

    session.clear_short_term()
    assert session.get_short_term() == []
    assert session.memory_stats() == {
        "long_term_count": 2,
        "short_term_count": 0,
        "working_count": 0,
    }
    session.clear_working()
    assert session.get_working() == []


def test_memory_is_reached_from_other_threads_while_a_send_waits(provider, session):
    """The memory methods release the interpreter lock, and run beside a send."""
    provider.script([text_reply("slow", delay_ms=500)])
    done = threading.Event()
    thread = threading.Thread(target=lambda: (session.send("wait"), done.set()))
    thread.start()
    try:
        for i in range(20):
            session.remember_success(f"task {i}", ["read"], "fine")
        assert len(session.recall_similar("task", limit=100)) == 20
    finally:
        thread.join(timeout=30)
    assert done.is_set()


def test_the_loop_remembers_tool_outcomes_the_host_can_recall(provider, session):
    provider.script(
        [tool_reply("write", {"file_path": "a.txt", "content": "x"}), text_reply("wrote it")]
    )
    session.send("write a file")
    assert session.memory_stats()["long_term_count"] >= 1
    assert session.memory_recent() != []
