"""Prompts with images (send_with_attachments, stream_with_attachments) and side questions
(btw, BtwResult), against the scripted provider server."""

import base64
import struct
import zlib

import pytest

from kelvra_code import Agent, BtwResult
from helpers import paired
from scripted import provider, text_reply  # noqa: F401  (the fixture)


def png(width=2, height=1):
    def chunk(kind, data):
        return (
            struct.pack(">I", len(data))
            + kind
            + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
        )

    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(rows))
        + chunk(b"IEND", b"")
    )


GIF = b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"


@pytest.fixture
def session(provider, tmp_path):
    return Agent.create(provider.config()).session(str(tmp_path), permissive=True)


def plain_reply(text, input_tokens=10, output_tokens=5):
    reply = text_reply(text, input_tokens, output_tokens)
    del reply["stream"]
    return reply


def sent_user_content(provider, index=-1):
    return provider.requests()[index]["json"]["messages"][-1]["content"]


@pytest.mark.parametrize(
    "data", [png(), bytearray(png()), list(png())], ids=["bytes", "bytearray", "list"]
)
def test_images_go_before_the_text_of_the_prompt(provider, session, data):
    provider.script([text_reply("A red pixel and a GIF.")])
    result = session.send_with_attachments(
        "What is in these?",
        [
            {"data": data, "media_type": "image/png", "ignored": 1},
            {"data": GIF, "media_type": "image/gif"},
        ],
    )
    assert result.text == "A red pixel and a GIF."
    content = sent_user_content(provider)
    assert [block["type"] for block in content] == ["image", "image", "text"]
    assert content[0]["source"] == {
        "type": "base64",
        "media_type": "image/png",
        "data": base64.b64encode(png()).decode(),
    }
    assert content[1]["source"]["media_type"] == "image/gif"
    assert content[2] == {"type": "text", "text": "What is in these?"}
    # Without a history given, the run's conversation becomes the session's.
    history = session.history()
    assert [m["role"] for m in history] == ["user", "assistant"]
    assert history[0]["content"][0]["type"] == "image"


def test_a_given_history_leaves_the_session_untouched(provider, session):
    provider.script([text_reply("ok")])
    earlier = [
        {"role": "user", "content": [{"type": "text", "text": "before"}]},
        {"role": "assistant", "content": [{"type": "text", "text": "noted"}]},
    ]
    session.send_with_attachments(
        "Look.", [{"data": png(), "media_type": "image/png"}], history=earlier
    )
    sent = provider.requests()[0]["json"]["messages"]
    assert [m["role"] for m in sent] == ["user", "assistant", "user"]
    assert session.history() == []


def test_no_attachments_sends_a_plain_text_prompt(provider, session):
    provider.script([text_reply("plain")])
    assert session.send_with_attachments("Hi.", []).text == "plain"
    assert sent_user_content(provider) == [{"type": "text", "text": "Hi."}]


def test_images_stream_like_any_prompt(provider, session):
    provider.script([text_reply("Streamed about a pixel.")])
    events = paired(
        session.stream_with_attachments("Describe.", [{"data": png(), "media_type": "image/png"}])
    )
    assert events[-1].event_type == "end" and events[-1].text == "Streamed about a pixel."
    assert [b["type"] for b in sent_user_content(provider)] == ["image", "text"]
    assert session.history() == []


OVER_LIMIT = b"\xff\xd8\xff" + bytes(5 * 1024 * 1024)


@pytest.mark.parametrize(
    "attachments, error, message",
    [
        ([{}], ValueError, "^Attachment missing 'data' field$"),
        ([{"media_type": "image/png"}], ValueError, "^Attachment missing 'data' field$"),
        ([{"data": png()}], ValueError, "^Attachment missing 'media_type' field$"),
        ([{"data": "not bytes", "media_type": "image/png"}], TypeError, "str"),
        ([{"data": 7, "media_type": "image/png"}], TypeError, "int"),
        ([{"data": [1, 256], "media_type": "image/png"}], OverflowError, "int"),
        ([{"data": [1, -1], "media_type": "image/png"}], OverflowError, "int"),
        ([{"data": png(), "media_type": 3}], TypeError, "int"),
        (
            [{"data": png(), "media_type": "image/png"}, {"data": png()}],
            ValueError,
            "^Attachment missing 'media_type' field$",
        ),
        (
            [{"data": b"plain text, no image", "media_type": "image/png"}],
            ValueError,
            "^Attachment 0 is not an image",
        ),
        (
            [
                {"data": png(), "media_type": "image/png"},
                {"data": OVER_LIMIT, "media_type": "image/jpeg"},
            ],
            ValueError,
            "^Attachment 1 is 5242883 bytes, over the provider's limit of 5242880 bytes$",
        ),
        ("a string", TypeError, "attachments"),
        ([png()], TypeError, "attachments"),
        (5, TypeError, "attachments"),
    ],
    ids=[
        "empty",
        "no-data",
        "no-media-type",
        "str-data",
        "int-data",
        "byte-too-big",
        "byte-negative",
        "media-type-int",
        "second-bad",
        "not-image",
        "too-big",
        "str-list",
        "bytes-item",
        "int-list",
    ],
)
@pytest.mark.parametrize("method", ["send_with_attachments", "stream_with_attachments"])
def test_bad_attachments_fail_before_anything_is_sent(
    provider, session, method, attachments, error, message
):
    with pytest.raises(error, match=message):
        getattr(session, method)("Look.", attachments)
    assert provider.requests() == []
    assert session.history() == []


def test_the_history_type_is_checked_before_the_attachments(session):
    with pytest.raises(TypeError, match="history"):
        session.send_with_attachments("Look.", [{}], history="not a list")
    with pytest.raises(ValueError, match="^Attachment missing 'data' field$"):
        session.send_with_attachments("Look.", [{}], history=[])


def test_btw_answers_without_changing_the_history(provider, session):
    provider.script(
        [
            text_reply("The answer is 4."),
            plain_reply("You asked about arithmetic.", input_tokens=30, output_tokens=6),
        ]
    )
    session.send("What is 2 + 2?")
    before = session.history()
    result = session.btw("  What did I ask?  ")
    assert isinstance(result, BtwResult)
    assert result.question == "What did I ask?"
    assert result.answer == "You asked about arithmetic." and str(result) == result.answer
    assert (result.prompt_tokens, result.completion_tokens, result.total_tokens) == (30, 6, 36)
    assert session.history() == before
    # The model saw the conversation so far and then the question, told to call no tool.
    request = provider.requests()[-1]["json"]
    texts = [block.get("text", "") for m in request["messages"] for block in m["content"]]
    assert "What is 2 + 2?" in texts[0] and "What did I ask?" in texts[-1]
    assert request["tool_choice"] == {"type": "none"}
    assert repr(result) == (
        'BtwResult(question="What did I ask?", answer="You asked about arithmetic.", tokens=36)'
    )
    for name in ("question", "answer", "total_tokens"):
        with pytest.raises(AttributeError):
            setattr(result, name, "x")


def test_btw_repr_cuts_a_long_answer_at_60_bytes(provider, session):
    provider.script([plain_reply("a" * 60), plain_reply("b" * 61 + '"')])
    assert repr(session.btw("q")) == f'BtwResult(question="q", answer="{"a" * 60}", tokens=15)'
    assert repr(session.btw("q")) == f'BtwResult(question="q", answer="{"b" * 60}...", tokens=15)'


def test_btw_streams_as_a_slash_command(provider, session):
    provider.script([plain_reply("Side answer.")])
    events = paired(session.stream("/btw what now?"))
    assert [e.event_type for e in events] == ["start", "btw_answer", "end"]
    assert events[0].prompt == "/btw what now?"
    assert events[1].question == "what now?" and events[1].answer == "Side answer."
    assert events[1].total_tokens == 15 and events[2].text == "Side answer."
    assert session.history() == []


@pytest.mark.parametrize("question", ["", "   \n"])
def test_btw_refuses_an_empty_question(provider, session, question):
    with pytest.raises(RuntimeError, match="^btw query failed: "):
        session.btw(question)
    assert provider.requests() == []
