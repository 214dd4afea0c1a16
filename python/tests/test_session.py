"""Session: prompts through the scripted model into real files, git and bash in a temporary
workspace; history, cancellation, saving, the properties and the result class."""

import copy
import json
import subprocess
import threading
import time

import pytest

import kelvra_code
from kelvra_code import Agent
from scripted import provider, text_reply, tool_reply  # noqa: F401  (the fixture)


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    subprocess.run(["git", "init", "-q", str(ws)], check=True)
    return ws


@pytest.fixture
def session(provider, workspace):
    return Agent.create(provider.config()).session(str(workspace), permissive=True)


def test_send_writes_edits_and_runs_files_in_the_workspace(provider, session, workspace):
    provider.script(
        [
            tool_reply("write", {"file_path": "hello.py", "content": "print('hello')\n"}),
            tool_reply(
                "edit",
                {"file_path": "hello.py", "old_string": "hello", "new_string": "hello, world"},
            ),
            tool_reply(
                "bash",
                {
                    "command": "python3 hello.py > out.txt && git add hello.py && "
                    "git status --porcelain"
                },
            ),
            text_reply("Wrote, edited and ran hello.py.", input_tokens=40, output_tokens=9),
        ]
    )
    result = session.send("Create hello.py, make it greet the world, and run it.")
    assert isinstance(result, kelvra_code.AgentResult)
    assert result.text == "Wrote, edited and ran hello.py."
    assert str(result) == result.text
    assert result.tool_calls_count == 3
    assert result.prompt_tokens == 10 * 3 + 40
    assert result.completion_tokens == 5 * 3 + 9
    assert result.total_tokens == result.prompt_tokens + result.completion_tokens
    assert (workspace / "hello.py").read_text() == "print('hello, world')\n"
    assert (workspace / "out.txt").read_text() == "hello, world\n"
    staged = subprocess.run(
        ["git", "-C", str(workspace), "diff", "--cached", "--name-only"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert staged.split() == ["hello.py"]
    # The model saw the command's output as the bash tool's result.
    last = provider.requests()[-1]["json"]["messages"]
    results = [
        block
        for message in last
        for block in message["content"]
        if isinstance(block, dict) and block.get("type") == "tool_result"
    ]
    assert len(results) == 3
    assert "A  hello.py" in json.dumps(results[-1])

    history = session.history()
    assert [m["role"] for m in history] == [
        "user",
        "assistant",
        "user",
        "assistant",
        "user",
        "assistant",
        "user",
        "assistant",
    ]
    assert history[0]["content"] == [
        {"type": "text", "text": "Create hello.py, make it greet the world, and run it."}
    ]


def test_history_grows_by_each_send_and_is_a_fresh_copy(provider, session):
    assert session.history() == []
    provider.script([text_reply("first"), text_reply("second")])
    session.send("one")
    session.send("two")
    # The second run sent the first exchange before its own prompt.
    sent = provider.requests()[1]["json"]["messages"]
    assert [m["role"] for m in sent] == ["user", "assistant", "user"]
    history = session.history()
    again = session.history()
    assert history == again and history is not again
    assert [m["content"][0]["text"] for m in history] == ["one", "first", "two", "second"]
    history.clear()
    assert len(session.history()) == 4


def test_a_given_history_is_used_and_the_stored_one_left_alone(provider, session):
    provider.script([text_reply("stored"), text_reply("from empty"), text_reply("from given")])
    session.send("keep me")
    before = session.history()
    assert session.send("fresh", history=[]).text == "from empty"
    assert [m["role"] for m in provider.requests()[1]["json"]["messages"]] == ["user"]
    given = [
        {"role": "user", "content": [{"type": "text", "text": "earlier"}]},
        {"role": "assistant", "content": [{"type": "text", "text": "noted"}]},
    ]
    assert session.send("and now", given).text == "from given"
    sent = provider.requests()[2]["json"]["messages"]
    assert [m["content"][0]["text"] for m in sent] == ["earlier", "noted", "and now"]
    assert session.history() == before
    # The history read back from a session runs as a given history too.
    provider.script([text_reply("replayed")])
    session.send("replay", history=before)
    assert len(provider.requests()[3]["json"]["messages"]) == 3


class Unserialisable:
    pass


@pytest.mark.parametrize(
    "history, error, message",
    [
        (({"role": "user", "content": []},), TypeError, None),
        ({"role": "user"}, TypeError, None),
        ([{"content": [{"type": "text", "text": "x"}]}], TypeError, "^Invalid history format: "),
        ([{"role": "user", "content": 5}], TypeError, "^Invalid history format: "),
        ([Unserialisable()], TypeError, "is not JSON serializable"),
    ],
)
def test_a_history_that_does_not_convert_sends_nothing(provider, session, history, error, message):
    provider.script([text_reply("never")])
    with pytest.raises(error, match=message):
        session.send("x", history=history)
    assert provider.requests() == []
    assert session.history() == []


HI = {"role": "user", "content": [{"type": "text", "text": "hi"}]}
OK = {"role": "assistant", "content": [{"type": "text", "text": "ok"}]}
BLOCKS = '`content` must be a list of blocks, e.g. [{"type": "text", "text": ...}]'


@pytest.mark.parametrize(
    "history, message",
    [
        # The OpenAI form of a message, its content a plain text.
        ([{"role": "user", "content": "hi"}], f"history message 0: {BLOCKS}; got a string"),
        ([HI, OK, {"role": "user", "content": None}], f"history message 2: {BLOCKS}; got None"),
        ([HI, {"role": "assistant"}], "history message 1: `content` is missing"),
        ([{"content": [{"type": "text", "text": "x"}]}], "history message 0: `role` is missing"),
        ([HI, {"role": 1, "content": []}], 'history message 1: `role` must be "user" or '),
        ([HI, "hi"], "history message 1: must be a dict"),
        (
            [HI, OK, {"role": "user", "content": [{"text": "no type"}]}],
            "history message 2: `content[0]` has no `type`",
        ),
        ([{"role": "user", "content": ["hi"]}], "history message 0: `content[0]` must be a block"),
        (
            [HI, {"role": "assistant", "content": [{"type": "text"}]}],
            "history message 1: missing field `text`",
        ),
        # Roles the providers do not take, refused before any request.
        ([HI, {"role": "assistent", **{"content": OK["content"]}}], 'got "assistent"'),
        ([{"role": "User", "content": HI["content"]}], 'got "User" (roles are lower-case)'),
        ([HI, OK, {"role": "tool", "content": HI["content"]}], 'got "tool"; a tool\'s result'),
        (
            [{"role": "system", "content": [{"type": "text", "text": "Be brief."}]}, HI],
            'history message 0: a "system" message does not go in a history; pass the system '
            "prompt in the session options: SessionOptions.extra",
        ),
    ],
)
@pytest.mark.parametrize(
    "how", ["send", "stream", "send_with_attachments", "stream_with_attachments"]
)
def test_a_history_mistake_names_the_message_and_what_to_fix(
    provider, session, history, message, how
):
    provider.script([text_reply("never")])
    image = [{"data": b"GIF89a\x01\x00\x01\x00\x00\x00\x00;", "media_type": "image/gif"}]
    call = {
        "send": lambda: session.send("x", history=history),
        "stream": lambda: session.stream("x", history=history),
        "send_with_attachments": lambda: session.send_with_attachments("x", image, history),
        "stream_with_attachments": lambda: session.stream_with_attachments("x", image, history),
    }[how]
    with pytest.raises(TypeError) as raised:
        call()
    text = str(raised.value)
    assert text.startswith("Invalid history format: history message "), text
    assert message in text, text
    assert "line 1 column" not in text  # no place in a JSON text the caller never wrote
    assert provider.requests() == []
    assert session.history() == []


def test_every_role_but_the_two_fails_at_once_with_its_index(provider, session):
    # Roles by generation: case variants of the two, near misses, and the chat formats' own.
    roles = {"system", "tool", "function", "developer", "model", "", " user", "user "}
    for good in ("user", "assistant"):
        roles |= {good.upper(), good.title(), good[:-1], good + "s", good.replace("s", "z")}
    for role in sorted(roles):
        for at in range(3):
            history = [HI, OK][:at] + [{"role": role, "content": HI["content"]}]
            with pytest.raises(TypeError, match=f"^Invalid history format: history message {at}: "):
                session.send("x", history=history)
    assert provider.requests() == []
    # The two roles themselves, in the plain form and through the JSON reader alike.
    provider.script([text_reply("fine")] * 2)
    assert session.send("x", history=[HI, OK]).text == "fine"
    tool_free = [HI, {"role": "assistant", "content": [{"type": "text", "text": "ok", "x": 1}]}]
    assert session.send("x", history=tool_free).text == "fine"


def test_a_failed_send_leaves_the_history_and_the_session_usable(provider, session):
    # Every request of the send gets the 400: the loop tries a failed call again, and a failed
    # stream falls back to a plain request. (A reply left unscripted would be a 500, retried.)
    provider.script(
        [
            {
                "status": 400,
                "json": {
                    "type": "error",
                    "error": {"type": "invalid_request_error", "message": "bad request"},
                },
            }
        ]
        * 8
    )
    with pytest.raises(RuntimeError, match="^Agent execution failed: .*bad request"):
        session.send("x")
    assert session.history() == []
    provider.script([text_reply("fine")])
    assert session.send("y").text == "fine"


def test_a_reply_with_an_event_that_is_not_json_fails_the_send(provider, session):
    # The answer's one delta is nested deeper than any JSON reader goes: the reply lost its
    # content, and must not pass for an empty answer.
    start = {
        "type": "message_start",
        "message": {"id": "m", "type": "message", "model": "m", "usage": {"input_tokens": 1}},
    }
    reply = {
        "sse": [
            {"event": "message_start", "data": start},
            {
                "event": "content_block_start",
                "data": {
                    "type": "content_block_start",
                    "index": 0,
                    "content_block": {"type": "text", "text": ""},
                },
            },
            {"event": "content_block_delta", "data": "[" * 200_000 + "]" * 200_000},
            {"event": "content_block_stop", "data": {"type": "content_block_stop", "index": 0}},
            {
                "event": "message_delta",
                "data": {
                    "type": "message_delta",
                    "delta": {"stop_reason": "end_turn"},
                    "usage": {"output_tokens": 1},
                },
            },
            {"event": "message_stop", "data": {"type": "message_stop"}},
        ]
    }
    provider.script([reply] * 8)
    with pytest.raises(RuntimeError, match="^Agent execution failed: ") as raised:
        session.send("x")
    assert "could not be read" in str(raised.value), str(raised.value)[:500]
    assert session.history() == []
    provider.script([text_reply("fine")])
    assert session.send("y").text == "fine"


def test_cancel_with_nothing_running_returns_false(session):
    assert session.cancel() is False


def test_cancel_from_another_thread_ends_a_running_send_promptly(provider, session):
    provider.script([text_reply("too late", delay_ms=20000)])
    outcome = {}

    def run():
        started = time.monotonic()
        try:
            session.send("wait for it")
        except RuntimeError as e:  # the host's own cancel is a RuntimeError too
            outcome["error"] = str(e)
            outcome["class"] = type(e)
        outcome["ended"] = time.monotonic()
        outcome["started"] = started

    thread = threading.Thread(target=run)
    thread.start()
    deadline = time.monotonic() + 20
    while not provider.requests():
        assert time.monotonic() < deadline
        time.sleep(0.01)
    # The history can be read while the send waits (the send released the lock).
    assert session.history() == []
    cancelled_at = time.monotonic()
    assert session.cancel() is True
    thread.join(timeout=10)
    assert not thread.is_alive()
    assert outcome["error"].startswith("Agent execution failed: ")
    assert "cancel" in outcome["error"].lower()
    # Told from a fault by its class, not its text.
    assert outcome["class"] is kelvra_code.CancelledError
    assert issubclass(kelvra_code.CancelledError, RuntimeError)
    # Promptly: far sooner than the 20 s reply, with room for a machine busy with other work.
    assert outcome["ended"] - cancelled_at < 5
    assert session.history() == []
    assert session.cancel() is False


def test_a_failed_send_raises_a_plain_runtime_error(provider, workspace):
    session = Agent.create(provider.config()).session(
        str(workspace), permissive=True, circuit_breaker_threshold=1
    )
    failing = text_reply("never")
    failing["anthropic"]["error"] = {"type": "invalid_request_error", "message": "no such model"}
    provider.script([failing])
    with pytest.raises(RuntimeError, match="^Agent execution failed: ") as raised:
        session.send("Fail.")
    assert type(raised.value) is RuntimeError
    assert not isinstance(raised.value, kelvra_code.CancelledError)


def test_save_without_a_store_does_nothing(session):
    assert session.save() is None


def test_slash_commands_answer_without_the_model(provider, session):
    result = session.send("/help")
    assert result.text and result.tool_calls_count == 0 and result.total_tokens == 0
    assert provider.requests() == []
    assert session.history() == []


def test_session_properties_and_repr(session, workspace):
    assert session.workspace == str(workspace.resolve())
    assert repr(session) == f"Session(id='{session.session_id}', workspace='{session.workspace}')"
    for name in ("session_id", "workspace", "init_warning", "has_memory"):
        with pytest.raises(AttributeError):
            setattr(session, name, "x")
        with pytest.raises(AttributeError):
            delattr(session, name)
    with pytest.raises(TypeError, match="^No constructor defined for Session$"):
        kelvra_code.Session()
    with pytest.raises(TypeError, match="^No constructor defined for AgentResult$"):
        kelvra_code.AgentResult()


@pytest.mark.parametrize(
    "text, shown",
    [
        ("a" * 100, '"' + "a" * 80 + '..."'),
        ("a" * 80, '"' + "a" * 80 + '"'),
        ('line "one"\nit\'s\ttab', '"line \\"one\\"\\nit\'s\\ttab"'),
        ("é" * 41, '"' + "é" * 40 + '..."'),
    ],
)
def test_result_repr(provider, session, text, shown):
    provider.script([text_reply(text, input_tokens=3, output_tokens=4)])
    result = session.send("x")
    assert repr(result) == f"AgentResult(text={shown}, tool_calls=0, tokens=7)"
    with pytest.raises(AttributeError):
        result.text = "y"


def test_history_texts_reach_the_model_exactly(provider, session):
    texts = [
        'quote " backslash \\ slash /',
        "line\nbreak\ttab\r\x00\x1f end",
        "é ü 中文 🙂",
        "\u2028 separator",
    ]
    history = []
    for text in texts:
        history.append({"role": "user", "content": ({"type": "text", "text": text},)})
        history.append({"role": "assistant", "content": [{"type": "text", "text": text.upper()}]})
    provider.script([text_reply("ok")])
    session.send("last", history=history)
    sent = provider.requests()[0]["json"]["messages"]
    assert [m["content"][0]["text"] for m in sent] == [
        t for text in texts for t in (text, text.upper())
    ] + ["last"]


@pytest.mark.parametrize(
    "history",
    [
        [
            {
                "role": "user",
                "content": [
                    {"type": "text", "text": 'q " b \\ /\n\t\x00\x1f é 中 🙂 \u2028'},
                    {"type": "text", "text": ""},
                ],
            },
            {"role": "assistant", "content": []},
            {"role": "assistant", "content": [{"type": "text", "text": "after an empty turn"}]},
        ],
        [
            {"role": "user", "content": [{"type": "text", "text": "plain"}]},
            {"role": "assistant", "content": [{"text": "keys in another order", "type": "text"}]},
        ],
    ],
)
def test_text_histories_reach_the_model_alike_however_they_are_built(provider, session, history):
    # Lists of exact dicts are read straight from the objects; the same data with tuples goes
    # through its JSON text. The model must see the same either way.
    as_tuples = [{"role": m["role"], "content": tuple(m["content"])} for m in history]
    provider.script([text_reply("ok"), text_reply("ok")])
    session.send("last", history=history)
    session.send("last", history=as_tuples)
    direct, via_text = (r["json"]["messages"] for r in provider.requests())
    assert direct == via_text
    # Blank text blocks (and so the messages left with nothing) are never sent.
    assert [b.get("text") for m in direct[:-1] for b in m["content"]] == [
        b["text"] for m in history for b in m["content"] if b["text"].strip()
    ]


def test_each_send_gets_the_history_given_however_the_last_ones_looked(provider, workspace):
    # A session reads a given history into the storage of its last send's conversation. Over
    # generated histories (growing, shrinking, blocks added and taken away, blank texts, the
    # previous run's tool calls in that storage, a history through its JSON text between, keys
    # json.loads made), each request holds what a session that reads every history through its
    # JSON text sends.
    import random

    rng = random.Random(20261217)
    agent = Agent.create(provider.config())
    direct = agent.session(str(workspace), permissive=True)
    reference = agent.session(str(workspace), permissive=True)
    words = ["", " ", "a", "the module layout " * 3, "é 中 🙂", 'q " \\ /\n']
    history = []
    for round_no in range(30):
        if rng.random() < 0.3:
            history = history[: rng.randrange(0, len(history) + 1) // 2 * 2]
        for _ in range(rng.randrange(0, 4)):
            for role in ("user", "assistant"):
                # A message of blank texts only is left out, which would change whose turn
                # comes first: each has one that is not.
                texts = [rng.choice(words[2:])] + [
                    rng.choice(words) for _ in range(rng.randrange(3))
                ]
                rng.shuffle(texts)
                blocks = [{"type": "text", "text": t} for t in texts]
                history.append({"role": role, "content": blocks})
        if history and rng.random() < 0.3:  # a message changed in place
            message = rng.choice(history)
            message["content"] = [{"type": "text", "text": f"changed {round_no}"}]
        given = copy.deepcopy(history)
        if rng.random() < 0.2:  # keys made by json.loads, not interned as the source's are
            given = json.loads(json.dumps(given))
        through_text = [{"role": m["role"], "content": tuple(m["content"])} for m in given]
        replies = [text_reply(f"answer {round_no}")]
        if rng.random() < 0.3:
            replies.insert(0, tool_reply("ls", {"path": "."}))
        for session, h in ((direct, given), (reference, through_text)):
            provider.script(replies)
            as_tuples = rng.random() < 0.2 and session is direct
            sent = through_text if as_tuples else h
            assert session.send(f"prompt {round_no}", history=sent).text == f"answer {round_no}"
        requests = provider.requests()[-2 * len(replies) :]
        mine, theirs = requests[: len(replies)], requests[len(replies) :]
        assert [r["json"]["messages"] for r in mine] == [r["json"]["messages"] for r in theirs]


def test_history_with_unusual_python_values_follows_json_dumps(provider, session):
    class Text(str):
        pass

    # A str subclass and integer keys go through json.dumps, as any other value does.
    history = [{"role": "user", "content": [{"type": "text", "text": Text("sub"), 1: "x"}]}]
    provider.script([text_reply("ok")])
    session.send("next", history=history)
    sent = provider.requests()[0]["json"]["messages"]
    assert sent[0]["content"][0]["text"] == "sub"
    with pytest.raises(TypeError, match="^Invalid history format: "):
        session.send("x", history=[{"role": "user", "content": [{"type": "text", "text": 1.5}]}])
    circular = []
    circular.append(circular)
    with pytest.raises(ValueError, match="Circular reference"):
        session.send("x", history=circular)
