"""What the engine sends the providers and how it reads their replies, judged by the providers'
official SDKs: every request body of a table of conversations (Anthropic, OpenAI-compatible and
Zhipu, streamed and whole replies) validates strictly against the SDK's request type and keeps the
API rules the types cannot say; replies built with the SDKs' response models are read field for
field."""

import base64
import json
import os
import subprocess
import sys
import time

import pytest

import anthropic.types as at
import openai.types.chat as oc
from anthropic.types.message_create_params import (
    MessageCreateParamsNonStreaming as AnthropicWhole,
    MessageCreateParamsStreaming as AnthropicStreamed,
)
from anthropic.types.raw_message_delta_event import Delta as AnthropicMessageDelta
from openai.types.chat.chat_completion import Choice as OpenAiChoice
from openai.types.chat.chat_completion_chunk import (
    Choice as OpenAiChunkChoice,
    ChoiceDelta,
    ChoiceDeltaToolCall,
    ChoiceDeltaToolCallFunction,
)
from openai.types.chat.chat_completion_message_function_tool_call import Function
from openai.types.chat.completion_create_params import (
    CompletionCreateParamsNonStreaming as OpenAiWhole,
    CompletionCreateParamsStreaming as OpenAiStreamed,
)
from openai.types.completion_usage import CompletionUsage, PromptTokensDetails

from kelvra_code import Agent, SessionOptions
from helpers import paired
from scripted import start_provider, stop_provider
from sdk_types import errors

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
# The last Anthropic SDK release whose request type names the sampling settings.
LEGACY_ANTHROPIC = os.path.abspath(os.path.join(ROOT, ".sdk", "anthropic-0.125.0"))
SAMPLING = ("temperature", "top_k", "top_p")
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC"
)


def config(url):
    return f"""
default_model = "anthropic/m"
providers {{
  name = "anthropic"
  api_key = "sk-test"
  base_url = "{url}/v1"
  models {{ id = "m" }}
  models {{
    id = "think"
    reasoning = true
  }}
}}
providers {{
  name = "openai"
  api_key = "sk-test"
  base_url = "{url}/v1"
  models {{ id = "gpt" }}
}}
providers {{
  name = "zhipu"
  api_key = "sk-test"
  base_url = "{url}/v1"
  models {{ id = "glm" }}
}}
"""


@pytest.fixture(scope="module")
def legacy_sampling_check():
    """Checks the sampling settings of Anthropic bodies against the request type of the release
    that still names them, in one child process (it cannot share this one's `anthropic`)."""
    assert os.path.isfile(os.path.join(LEGACY_ANTHROPIC, "anthropic", "__init__.py")), (
        "scripts/install-deps installs the legacy Anthropic SDK"
    )
    code = (
        "import json, sys\n"
        f"sys.path.insert(0, {LEGACY_ANTHROPIC!r})\n"
        f"sys.path.insert(1, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "import anthropic\n"
        "assert anthropic.__version__ == '0.125.0', anthropic.__version__\n"
        "from anthropic.types.message_create_params import MessageCreateParamsNonStreaming as T\n"
        "from sdk_types import errors\n"
        "print('ready', flush=True)\n"
        "for line in sys.stdin:\n"
        "    print(json.dumps(errors(json.loads(line), T)), flush=True)\n"
    )
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert child.stdout.readline() == "ready\n"

    def check(body):
        child.stdin.write(json.dumps(body) + "\n")
        child.stdin.flush()
        return json.loads(child.stdout.readline())

    yield check
    child.stdin.close()
    assert child.wait(timeout=60) == 0


@pytest.fixture
def provider():
    server = start_provider()
    yield server
    stop_provider(server)


# Replies built with the SDKs' response models. A block is ("text", text), ("tool", id, name,
# input), ("thinking", thinking, signature) or ("redacted", data).


def anthropic_content(block):
    kind = block[0]
    if kind == "text":
        return at.TextBlock(type="text", text=block[1])
    if kind == "tool":
        return at.ToolUseBlock(type="tool_use", id=block[1], name=block[2], input=block[3])
    if kind == "thinking":
        return at.ThinkingBlock(type="thinking", thinking=block[1], signature=block[2])
    return at.RedactedThinkingBlock(type="redacted_thinking", data=block[1])


def anthropic_reply(blocks, streamed, usage=None, delta_usage=None):
    usage = usage or {"input_tokens": 10, "output_tokens": 5}
    stop = "tool_use" if any(b[0] == "tool" for b in blocks) else "end_turn"
    if not streamed:
        message = at.Message(
            id="msg_1",
            type="message",
            role="assistant",
            model="claude-x",
            content=[anthropic_content(b) for b in blocks],
            stop_reason=stop,
            usage=at.Usage(**usage),
        )
        return {"json": message.model_dump(mode="json")}
    start = at.Usage(**{**usage, "output_tokens": 1})
    events = [
        at.RawMessageStartEvent(
            type="message_start",
            message=at.Message(
                id="msg_1",
                type="message",
                role="assistant",
                model="claude-x",
                content=[],
                usage=start,
            ),
        )
    ]
    for index, block in enumerate(blocks):
        kind = block[0]
        first = {
            "text": ("text", ""),
            "tool": ("tool", block[1], block[2] if kind == "tool" else "", {}),
            "thinking": ("thinking", "", ""),
            "redacted": block,
        }[kind]
        events.append(
            at.RawContentBlockStartEvent(
                type="content_block_start", index=index, content_block=anthropic_content(first)
            )
        )
        deltas = []
        if kind == "text":
            deltas = [
                at.TextDelta(type="text_delta", text=block[1][i : i + 3])
                for i in range(0, len(block[1]), 3)
            ]
        elif kind == "tool":
            text = json.dumps(block[3])
            deltas = [
                at.InputJSONDelta(type="input_json_delta", partial_json=text[i : i + 4])
                for i in range(0, len(text), 4)
            ]
        elif kind == "thinking":
            deltas = [
                at.ThinkingDelta(type="thinking_delta", thinking=block[1]),
                at.SignatureDelta(type="signature_delta", signature=block[2]),
            ]
        events += [
            at.RawContentBlockDeltaEvent(type="content_block_delta", index=index, delta=d)
            for d in deltas
        ]
        events.append(at.RawContentBlockStopEvent(type="content_block_stop", index=index))
    final = delta_usage or {"output_tokens": usage["output_tokens"]}
    events.append(
        at.RawMessageDeltaEvent(
            type="message_delta",
            delta=AnthropicMessageDelta(stop_reason=stop),
            usage=at.MessageDeltaUsage(**final),
        )
    )
    events.append(at.RawMessageStopEvent(type="message_stop"))
    return {"sse": [{"event": e.type, "data": e.model_dump(mode="json")} for e in events]}


def openai_usage(usage):
    usage = usage or {"prompt_tokens": 10, "completion_tokens": 5}
    return CompletionUsage(
        prompt_tokens=usage["prompt_tokens"],
        completion_tokens=usage["completion_tokens"],
        total_tokens=usage["prompt_tokens"] + usage["completion_tokens"],
        prompt_tokens_details=PromptTokensDetails(cached_tokens=usage.get("cached_tokens", 0)),
    )


def openai_reply(blocks, streamed, usage=None, reasoning=None):
    text = "".join(b[1] for b in blocks if b[0] == "text") or None
    calls = [b for b in blocks if b[0] == "tool"]
    finish = "tool_calls" if calls else "stop"
    if not streamed:
        message = oc.ChatCompletionMessage(
            role="assistant",
            content=text,
            tool_calls=[
                oc.ChatCompletionMessageFunctionToolCall(
                    id=c[1],
                    type="function",
                    function=Function(name=c[2], arguments=json.dumps(c[3])),
                )
                for c in calls
            ]
            or None,
        )
        if reasoning:
            message = oc.ChatCompletionMessage(**message.model_dump(), reasoning_content=reasoning)
        reply = oc.ChatCompletion(
            id="chatcmpl-1",
            object="chat.completion",
            created=1,
            model="gpt-x",
            usage=openai_usage(usage),
            choices=[OpenAiChoice(index=0, message=message, finish_reason=finish)],
        )
        return {"json": reply.model_dump(mode="json")}

    def chunk(delta=None, finish_reason=None, usage=None):
        choices = (
            []
            if delta is None
            else [OpenAiChunkChoice(index=0, delta=delta, finish_reason=finish_reason)]
        )
        return oc.ChatCompletionChunk(
            id="chatcmpl-1",
            object="chat.completion.chunk",
            created=1,
            model="gpt-x",
            choices=choices,
            usage=usage,
        )

    chunks = [chunk(ChoiceDelta(role="assistant", content=""))]
    if reasoning:
        chunks.append(chunk(ChoiceDelta(**{"reasoning_content": reasoning})))
    chunks += [chunk(ChoiceDelta(content=text[i : i + 3])) for i in range(0, len(text or ""), 3)]
    for index, c in enumerate(calls):
        arguments = json.dumps(c[3])
        chunks.append(
            chunk(
                ChoiceDelta(
                    tool_calls=[
                        ChoiceDeltaToolCall(
                            index=index,
                            id=c[1],
                            type="function",
                            function=ChoiceDeltaToolCallFunction(name=c[2], arguments=""),
                        )
                    ]
                )
            )
        )
        chunks += [
            chunk(
                ChoiceDelta(
                    tool_calls=[
                        ChoiceDeltaToolCall(
                            index=index,
                            function=ChoiceDeltaToolCallFunction(arguments=arguments[i : i + 5]),
                        )
                    ]
                )
            )
            for i in range(0, len(arguments), 5)
        ]
    chunks.append(chunk(ChoiceDelta(), finish_reason=finish))
    chunks.append(chunk(usage=openai_usage(usage)))
    return {
        "sse": [{"data": c.model_dump(mode="json", exclude_unset=True)} for c in chunks]
        + [{"data": "[DONE]"}]
    }


def reply(kind, blocks, streamed, **kwargs):
    if kind == "anthropic":
        return anthropic_reply(blocks, streamed, **kwargs)
    return openai_reply(blocks, streamed, **kwargs)


# The rules of the APIs that their types cannot say.


def blank(text):
    return not text.strip()


def anthropic_rule_errors(body, thinking_kept):
    found = []
    messages = body["messages"]
    roles = [m["role"] for m in messages]
    if not roles or roles[0] != "user":
        found.append(f"the first message is not the user's: {roles}")
    found += [
        f"roles do not alternate at {i}: {roles}"
        for i in range(1, len(roles))
        if roles[i] == roles[i - 1]
    ]
    for system in body.get("system", []):
        if blank(system["text"]):
            found.append("a blank system block")
    for i, m in enumerate(messages):
        content = (
            m["content"]
            if isinstance(m["content"], list)
            else [{"type": "text", "text": m["content"]}]
        )
        if not content:
            found.append(f"message {i} has no content")
        for block in content:
            if block["type"] == "text" and blank(block["text"]):
                found.append(f"message {i} has a blank text block")
            if block["type"] == "tool_result" and isinstance(block.get("content"), list):
                found += [
                    f"message {i} has a blank text in a tool result"
                    for item in block["content"]
                    if item["type"] == "text" and blank(item["text"])
                ]
        uses = [b["id"] for b in content if b["type"] == "tool_use"]
        results = [b["tool_use_id"] for b in content if b["type"] == "tool_result"]
        if results:
            kinds = [b["type"] for b in content]
            if kinds[: len(results)] != ["tool_result"] * len(results):
                found.append(f"message {i}: tool results do not come first: {kinds}")
            before = messages[i - 1]["content"] if i > 0 else []
            asked = [b["id"] for b in before if isinstance(b, dict) and b["type"] == "tool_use"]
            if results != asked:
                found.append(f"message {i} answers {results}, the turn before asked {asked}")
        if uses:
            after = messages[i + 1]["content"] if i + 1 < len(messages) else None
            answered = [b["tool_use_id"] for b in (after or []) if b["type"] == "tool_result"]
            if after is None or answered != uses:
                found.append(f"message {i}: tool uses {uses} answered by {answered}")
        if m["role"] == "assistant" and uses and i in thinking_kept:
            kinds = [b["type"] for b in content]
            want = thinking_kept[i]
            if content[: len(want)] != want:
                found.append(f"message {i}: the kept thinking {want} is not first: {content}")
    if "thinking" in body:
        if body.get("temperature", 1) != 1 or "top_k" in body:
            found.append("sampling settings beside extended thinking")
    uses = [
        b["name"]
        for m in messages
        if isinstance(m["content"], list)
        for b in m["content"]
        if b["type"] == "tool_use"
    ]
    results = any(
        b["type"] == "tool_result"
        for m in messages
        if isinstance(m["content"], list)
        for b in m["content"]
    )
    return found + tool_definition_errors(body, uses, results)


def tool_definition_errors(body, uses, results):
    """Tool blocks travel with the definitions of the tools they name ("Requests which include
    tool_use or tool_result blocks must define tools"); a tool choice goes only with tools."""
    found = []
    defined = [
        t["function"]["name"] if "function" in t else t["name"] for t in body.get("tools", [])
    ]
    if (uses or results) and not defined:
        found.append("tool blocks without tool definitions")
    found += [f"tool {name!r} is called but not defined" for name in uses if name not in defined]
    if "tool_choice" in body and not defined:
        found.append("a tool choice without tools")
    return found


def openai_rule_errors(body):
    found = []
    messages = body["messages"]
    uses = [c["function"]["name"] for m in messages for c in m.get("tool_calls") or []]
    found += tool_definition_errors(body, uses, any(m["role"] == "tool" for m in messages))
    for i, m in enumerate(messages):
        if m["role"] == "assistant":
            if "reasoning_content" in m and not m["reasoning_content"]:
                found.append(f"message {i} carries an empty reasoning_content")
            calls = [c["id"] for c in m.get("tool_calls", [])]
            if calls:
                if isinstance(m.get("content"), str) and blank(m["content"]):
                    found.append(f"message {i}: blank content beside tool calls")
                answers = [n.get("tool_call_id") for n in messages[i + 1 : i + 1 + len(calls)]]
                if answers != calls:
                    found.append(f"message {i}: calls {calls} answered by {answers}")
        if isinstance(m.get("content"), list):
            found += [
                f"message {i} has a blank text part"
                for part in m["content"]
                if part.get("type") == "text" and blank(part["text"])
            ]
    return found


def check_requests(requests, legacy, thinking_kept=None):
    """Every recorded body, validated; returns the bodies."""
    bodies = []
    for request in requests:
        body = request["json"]
        bodies.append(body)
        if request["path"].endswith("/messages"):
            sampling = {k: body[k] for k in SAMPLING if k in body}
            rest = {k: v for k, v in body.items() if k not in SAMPLING}
            assert errors(rest, AnthropicStreamed if body.get("stream") else AnthropicWhole) == []
            if sampling:
                whole = {**{k: v for k, v in rest.items() if k != "stream"}, **sampling}
                assert legacy(whole) == []
            assert anthropic_rule_errors(body, thinking_kept or {}) == []
        else:
            # Servers that think take their reasoning back beside the message; the type has no
            # place for it, so it is checked here and left out of the type's check.
            plain = json.loads(json.dumps(body))
            for m in plain["messages"]:
                m.pop("reasoning_content", None)
            assert errors(plain, OpenAiStreamed if body.get("stream") else OpenAiWhole) == []
            assert openai_rule_errors(body) == []
    return bodies


def open_session(provider, tmp_path, model, **settings):
    (tmp_path / "ws").mkdir(exist_ok=True)
    (tmp_path / "ws" / "notes.txt").write_text("the notes\n")
    options = SessionOptions()
    options.model = model
    for key, value in settings.items():
        setattr(options, key, value)
    agent = Agent.create(config(provider.url))
    return agent.session(str(tmp_path / "ws"), options=options, permissive=True)


MODELS = {"anthropic": "anthropic/m", "openai": "openai/gpt", "zhipu": "zhipu/glm"}


def t(*blocks):
    return list(blocks)


# Each conversation: the replies the model gives, and how the host prompts.
CONVERSATIONS = {
    "text": ([t(("text", "Hello there."))], lambda s: s.send("Hi")),
    "one tool call": (
        [t(("tool", "call_1", "read", {"file_path": "notes.txt"})), t(("text", "Read it."))],
        lambda s: s.send("Read the notes"),
    ),
    "parallel tool calls with an error": (
        [
            t(
                ("text", "Reading both."),
                ("tool", "call_1", "read", {"file_path": "notes.txt"}),
                ("tool", "call_2", "read", {"file_path": "missing.txt"}),
                ("tool", "call_3", "ls", {}),
            ),
            t(("text", "One was missing.")),
        ],
        lambda s: s.send("Read both"),
    ),
    "white space beside a tool call": (
        [
            t(("text", "\n\n"), ("tool", "call_1", "ls", {})),
            t(("text", "Done.")),
            t(("text", "Again.")),
        ],
        lambda s: (s.send("List"), s.send("Again")),
    ),
    "images": (
        [t(("text", "A pixel."))],
        lambda s: s.send_with_attachments(
            "What is it?", [{"data": PNG, "media_type": "image/png"}]
        ),
    ),
    "image-only prompt": (
        [t(("text", "A pixel."))],
        lambda s: s.send_with_attachments("", [{"data": PNG, "media_type": "image/png"}]),
    ),
    "a given history": (
        [t(("text", "Fine."))],
        lambda s: s.send(
            "And now?",
            history=[
                {"role": "user", "content": [{"type": "text", "text": "Start"}]},
                {
                    "role": "assistant",
                    "content": [{"type": "text", "text": ""}, {"type": "text", "text": "Sure."}],
                    "reasoning_content": "",
                },
                {"role": "user", "content": [{"type": "text", "text": "  "}]},
                {
                    "role": "assistant",
                    "content": [
                        {"type": "text", "text": "\t"},
                        {"type": "tool_use", "id": "old_1", "name": "ls", "input": {}},
                        {"type": "tool_use", "id": "old_2", "name": "ls", "input": {}},
                    ],
                },
                {
                    "role": "user",
                    "content": [
                        {
                            "type": "tool_result",
                            "tool_use_id": "old_1",
                            "content": "a",
                            "is_error": False,
                        }
                    ],
                },
                {
                    "role": "user",
                    "content": [
                        {
                            "type": "tool_result",
                            "tool_use_id": "old_2",
                            "content": [
                                {"type": "text", "text": ""},
                                {
                                    "type": "image",
                                    "source": {
                                        "type": "base64",
                                        "media_type": "image/png",
                                        "data": base64.b64encode(PNG).decode(),
                                    },
                                },
                            ],
                            "is_error": True,
                        }
                    ],
                },
                {"role": "assistant", "content": [{"type": "text", "text": "Seen."}]},
                {"role": "user", "content": [{"type": "text", "text": "Go on"}]},
                {"role": "assistant", "content": [{"type": "text", "text": " \n "}]},
            ],
        ),
    ),
}


@pytest.mark.parametrize("streamed", [True, False], ids=["streamed", "whole"])
@pytest.mark.parametrize("kind", ["anthropic", "openai", "zhipu"])
@pytest.mark.parametrize("name", list(CONVERSATIONS))
def test_every_request_validates(provider, tmp_path, legacy_sampling_check, name, kind, streamed):
    """Runs stream their calls; an OpenAI-compatible server may still answer one whole. The
    whole (blocking) request is the side question's, asked after the conversation."""
    replies, prompt = CONVERSATIONS[name]
    wire_kind = "anthropic" if kind == "anthropic" else "openai"
    script = [reply(wire_kind, blocks, streamed or wire_kind == "anthropic") for blocks in replies]
    if not streamed:
        script.append(reply(wire_kind, [("text", "Aside.")], False))
    provider.script(script)
    session = open_session(provider, tmp_path, MODELS[kind], temperature=0.5)
    prompt(session)
    if not streamed:
        assert session.btw("By the way?").answer == "Aside."
    requests = provider.requests()
    assert len(requests) == len(script)
    bodies = check_requests(requests, legacy_sampling_check)
    if not streamed:
        assert "stream" not in bodies[-1]
    if name == "parallel tool calls with an error":
        if kind == "anthropic":
            # All three results in the one user message after the calls, in their order.
            results = bodies[1]["messages"][-1]["content"]
            assert [r["tool_use_id"] for r in results] == ["call_1", "call_2", "call_3"]
            assert [r.get("is_error", False) for r in results] == [False, True, False]
        else:
            tools = [m for m in bodies[1]["messages"] if m["role"] == "tool"]
            assert [m["tool_call_id"] for m in tools] == ["call_1", "call_2", "call_3"]
    if name == "white space beside a tool call":
        # The conversation keeps what the model said; only the requests leave it out.
        history = session.history()
        assert {"type": "text", "text": "\n\n"} in history[1]["content"] or kind != "anthropic"


def kept_1_of():
    return [
        {"type": "thinking", "thinking": "Let me look.", "signature": "sig-1"},
        {"type": "redacted_thinking", "data": "opaque"},
    ]


def kept_2_of():
    return [{"type": "thinking", "thinking": "Now read.", "signature": "sig-2"}]


@pytest.mark.parametrize("streamed", [True, False], ids=["streamed", "whole"])
def test_thinking_is_sent_back_before_its_tool_use_and_takes_no_temperature(
    provider, tmp_path, legacy_sampling_check, streamed, capfd
):
    provider.script(
        [
            anthropic_reply(
                [
                    ("thinking", "Let me look.", "sig-1"),
                    ("redacted", "opaque"),
                    ("text", "\n\n"),
                    ("tool", "call_1", "ls", {}),
                ],
                True,
            ),
            anthropic_reply(
                [
                    ("thinking", "Now read.", "sig-2"),
                    ("tool", "call_2", "read", {"file_path": "notes.txt"}),
                ],
                True,
            ),
            anthropic_reply([("text", "All done.")], True),
            anthropic_reply([("text", "Aside.")], False),
        ]
    )
    session = open_session(
        provider, tmp_path, "anthropic/think", temperature=0.5, thinking_budget=2048
    )
    assert session.send("Look around").text == "All done."
    if not streamed:
        # The side question's whole call carries the same conversation.
        assert session.btw("By the way?").answer == "Aside."
    requests = provider.requests()
    first, second, third = requests[:3]
    if not streamed:
        aside = requests[3]
        assert "stream" not in aside["json"]
        check_requests([aside], legacy_sampling_check, {1: kept_1_of(), 3: kept_2_of()})
        assert "temperature" not in aside["json"]
    kept_1 = kept_1_of()
    kept_2 = kept_2_of()
    check_requests([first], legacy_sampling_check)
    check_requests([second], legacy_sampling_check, {1: kept_1})
    check_requests([third], legacy_sampling_check, {1: kept_1, 3: kept_2})
    for body in (first, second, third):
        assert body["json"]["thinking"] == {"type": "enabled", "budget_tokens": 2048}
        assert "temperature" not in body["json"] and "top_k" not in body["json"]
    assert third["json"]["messages"][1]["content"] == kept_1 + [
        {"type": "tool_use", "id": "call_1", "name": "ls", "input": {}}
    ]
    # One warning for the temperature left out, however many requests.
    assert capfd.readouterr().err.count("is not sent: extended thinking") == 1


def test_anthropic_replies_are_read_whole(provider, tmp_path):
    blocks = [
        ("thinking", "Hmm.", "sig"),
        ("redacted", "secret"),
        ("text", "Hé, first. "),
        ("tool", "toolu_1", "read", {"file_path": "notes.txt", "limit": 2}),
    ]
    usage = {
        "input_tokens": 12,
        "output_tokens": 7,
        "cache_read_input_tokens": 30,
        "cache_creation_input_tokens": 4,
    }
    provider.script(
        [
            anthropic_reply(
                blocks,
                True,
                usage=usage,
                delta_usage={"output_tokens": 9, "input_tokens": 13, "cache_read_input_tokens": 31},
            ),
            anthropic_reply([("text", "Second.")], True),
            anthropic_reply(
                [("thinking", "Aside?", "sig"), ("text", "Aside.")], False, usage=usage
            ),
        ]
    )
    session = open_session(provider, tmp_path, "anthropic/m")
    events = paired(session.stream("Go"))
    assert "".join(e.text for e in events if e.event_type == "text_delta") == "Hé, first. Second."
    starts = [e for e in events if e.event_type == "tool_start"]
    assert [(e.tool_id, e.tool_name) for e in starts] == [("toolu_1", "read")]
    end = [e for e in events if e.event_type == "end"][-1]
    # message_delta's counts are the last word: 13 in, 9 out.
    assert end.total_tokens == 13 + 9 + 10 + 5
    # The reply as it was read goes back in the next request (the thinking kept apart).
    assert provider.requests()[1]["json"]["messages"][1] == {
        "role": "assistant",
        "content": [
            {"type": "thinking", "thinking": "Hmm.", "signature": "sig"},
            {"type": "redacted_thinking", "data": "secret"},
            {"type": "text", "text": "Hé, first. "},
            {
                "type": "tool_use",
                "id": "toolu_1",
                "name": "read",
                "input": {"file_path": "notes.txt", "limit": 2},
            },
        ],
    }
    # A whole reply, through the side question's blocking call.
    aside = session.btw("By the way?")
    assert aside.answer == "Aside."
    assert (aside.prompt_tokens, aside.completion_tokens, aside.total_tokens) == (12, 7, 19)


@pytest.mark.parametrize("streamed", [True, False], ids=["streamed", "whole"])
def test_openai_replies_are_read_whole(provider, tmp_path, streamed):
    blocks = [
        ("text", "I'm on it"),
        ("tool", "call_a", "read", {"file_path": "notes.txt"}),
        ("tool", "call_b", "ls", {"path": "."}),
    ]
    provider.script(
        [
            openai_reply(
                blocks,
                streamed,
                usage={"prompt_tokens": 20, "completion_tokens": 8, "cached_tokens": 6},
                reasoning="Thinking.",
            ),
            openai_reply([("text", "aa")], streamed),
        ]
    )
    session = open_session(provider, tmp_path, "openai/gpt")
    if streamed:
        events = paired(session.stream("Go"))
        assert "".join(e.text for e in events if e.event_type == "text_delta") == "I'm on itaa"
        starts = [e for e in events if e.event_type == "tool_start"]
        assert [(e.tool_id, e.tool_name) for e in starts] == [("call_a", "read"), ("call_b", "ls")]
    else:
        result = session.send("Go")
        assert result.text == "aa"
        assert (result.prompt_tokens, result.completion_tokens) == (30, 13)
        assert session.history()[1] == {
            "role": "assistant",
            "content": [
                {"type": "text", "text": "I'm on it"},
                {
                    "type": "tool_use",
                    "id": "call_a",
                    "name": "read",
                    "input": {"file_path": "notes.txt"},
                },
                {"type": "tool_use", "id": "call_b", "name": "ls", "input": {"path": "."}},
            ],
            "reasoning_content": "Thinking.",
        }
    # The reply as it was read goes back in the next request, the reasoning to the server that
    # thinks, and the results one tool message each.
    second = provider.requests()[1]["json"]["messages"]
    assert second[2:] == [
        {
            "role": "assistant",
            "content": "I'm on it",
            "reasoning_content": "Thinking.",
            "tool_calls": [
                {
                    "id": "call_a",
                    "type": "function",
                    "function": {"name": "read", "arguments": '{"file_path":"notes.txt"}'},
                },
                {
                    "id": "call_b",
                    "type": "function",
                    "function": {"name": "ls", "arguments": '{"path":"."}'},
                },
            ],
        },
        {"role": "tool", "tool_call_id": "call_a", "content": second[3]["content"]},
        {"role": "tool", "tool_call_id": "call_b", "content": second[4]["content"]},
    ]
    assert "the notes" in second[3]["content"]


# ----- side requests, odd replies, refused conversations -----


def text_message(role, text):
    return {"role": role, "content": [{"type": "text", "text": text}]}


TOOL_TURN = [t(("tool", "call_1", "read", {"file_path": "notes.txt"})), t(("text", "Read it."))]


def whole(kind, blocks, **kwargs):
    return reply("anthropic" if kind == "anthropic" else "openai", blocks, False, **kwargs)


def streamed(kind, blocks, **kwargs):
    return reply("anthropic" if kind == "anthropic" else "openai", blocks, True, **kwargs)


def expected_choice(kind):
    # Zhipu's API knows no tool choice but "auto": its side requests carry the tools alone.
    return {"anthropic": {"type": "none"}, "openai": "none", "zhipu": None}[kind]


def side_bodies(provider, legacy, count):
    requests = provider.requests()
    assert len(requests) == count
    return check_requests(requests, legacy)


@pytest.mark.parametrize("kind", ["anthropic", "openai", "zhipu"])
@pytest.mark.parametrize("side", ["btw", "btw command", "compaction", "planner and goal"])
def test_side_requests_after_tools_validate(provider, tmp_path, legacy_sampling_check, kind, side):
    """Every request that carries a conversation with tool blocks defines the tools they name; a
    request meant to be answered in text says so with the provider's tool choice."""
    turn = [streamed(kind, blocks) for blocks in TOOL_TURN]
    if side == "planner and goal":
        goal = whole(kind, [("text", '{"description": "read", "success_criteria": ["read"]}')])
        plan = whole(
            kind,
            [
                (
                    "text",
                    '{"goal": "read", "complexity": "Simple", "steps": [{"id": "s1", '
                    '"description": "read the notes"}]}',
                )
            ],
        )
        verdict = whole(kind, [("text", '{"achieved": true, "progress": 1.0}')])
        script = [
            goal,
            plan,
            *turn,
            verdict,
            goal,
            plan,
            streamed(kind, [("text", "Again.")]),
            verdict,
        ]
        provider.script(script)
        session = open_session(provider, tmp_path, MODELS[kind], planning=True, goal_tracking=True)
        assert session.send("Read the notes").text == "Read it."
        assert session.send("And again").text == "Again."
        bodies = side_bodies(provider, legacy_sampling_check, len(script))
        # The second step's conversation holds the first one's tool blocks.
        assert bodies[-2]["tools"]
        return
    if side == "compaction":
        # Fifteen tool rounds make a conversation long enough to compact.
        rounds = [streamed(kind, [("tool", f"call_{i}", "ls", {})]) for i in range(15)]
        summary = whole(kind, [("text", "They listed the workspace.")])
        provider.script([*rounds, streamed(kind, [("text", "Listed.")]), summary])
        session = open_session(provider, tmp_path, MODELS[kind])
        assert session.send("List it often").text == "Listed."
        before = len(session.history())
        answer = session.send("/compact").text
        assert f"Compacted {before} messages into " in answer, answer
        side_bodies(provider, legacy_sampling_check, 17)
        return
    provider.script([*turn, whole(kind, [("text", "Aside.")])])
    session = open_session(provider, tmp_path, MODELS[kind])
    assert session.send("Read the notes").text == "Read it."
    if side == "btw":
        assert session.btw("By the way?").answer == "Aside."
    else:
        events = paired(session.stream("/btw By the way?"))
        assert [e.answer for e in events if e.event_type == "btw_answer"] == ["Aside."]
    body = side_bodies(provider, legacy_sampling_check, 3)[-1]
    assert "read" in [
        t["function"]["name"] if "function" in t else t["name"] for t in body["tools"]
    ]
    assert body.get("tool_choice") == expected_choice(kind)


@pytest.mark.parametrize("kind", ["anthropic", "openai"])
def test_a_tool_no_longer_offered_gets_a_minimal_definition(
    provider, tmp_path, legacy_sampling_check, kind
):
    provider.script([streamed(kind, [("text", "Fine.")])])
    session = open_session(provider, tmp_path, MODELS[kind])
    history = [
        text_message("user", "Go"),
        {
            "role": "assistant",
            "content": [{"type": "tool_use", "id": "old_1", "name": "gone_tool", "input": {}}],
        },
        {
            "role": "user",
            "content": [
                {"type": "tool_result", "tool_use_id": "old_1", "content": "x", "is_error": False}
            ],
        },
        text_message("assistant", "Done."),
    ]
    assert session.send("And now?", history=history).text == "Fine."
    body = side_bodies(provider, legacy_sampling_check, 1)[0]
    if kind == "anthropic":
        gone = [
            {k: v for k, v in t.items() if k != "cache_control"}
            for t in body["tools"]
            if t["name"] == "gone_tool"
        ]
        assert gone == [
            {"name": "gone_tool", "description": "", "input_schema": {"type": "object"}}
        ]
    else:
        gone = [t for t in body["tools"] if t["function"]["name"] == "gone_tool"]
        assert gone == [
            {
                "type": "function",
                "function": {
                    "name": "gone_tool",
                    "description": "",
                    "parameters": {"type": "object"},
                },
            }
        ]


def anthropic_raw_whole(content, stop="end_turn"):
    message = at.Message(
        id="msg_1",
        type="message",
        role="assistant",
        model="claude-x",
        content=[],
        stop_reason=stop,
        usage=at.Usage(input_tokens=10, output_tokens=5),
    ).model_dump(mode="json")
    message["content"] = content
    return {"json": message}


SERVER_TOOL_USE = at.ServerToolUseBlock(
    type="server_tool_use", id="srvtoolu_1", name="web_search", input={"query": "x"}
).model_dump(mode="json")
FUTURE_BLOCK = {"type": "future_block", "payload": {"a": 1}}


def anthropic_raw_stream(blocks, stop="end_turn"):
    """Events for `blocks`: ("raw", start block, partial json pieces), ("deltas", start block,
    deltas) or ("text", text)."""
    events = [
        {
            "event": "message_start",
            "data": at.RawMessageStartEvent(
                type="message_start",
                message=at.Message(
                    id="msg_1",
                    type="message",
                    role="assistant",
                    model="claude-x",
                    content=[],
                    usage=at.Usage(input_tokens=10, output_tokens=1),
                ),
            ).model_dump(mode="json"),
        }
    ]
    for index, block in enumerate(blocks):
        start = block[1] if block[0] in ("raw", "deltas") else {"type": "text", "text": ""}
        events.append(
            {
                "event": "content_block_start",
                "data": {"type": "content_block_start", "index": index, "content_block": start},
            }
        )
        if block[0] == "deltas":
            pieces = block[2]
        elif block[0] == "raw":
            pieces = [{"type": "input_json_delta", "partial_json": p} for p in block[2]]
        else:
            pieces = [{"type": "text_delta", "text": block[1]}]
        events += [
            {
                "event": "content_block_delta",
                "data": {"type": "content_block_delta", "index": index, "delta": d},
            }
            for d in pieces
        ]
        events.append(
            {"event": "content_block_stop", "data": {"type": "content_block_stop", "index": index}}
        )
    events.append(
        {
            "event": "message_delta",
            "data": {
                "type": "message_delta",
                "delta": {"stop_reason": stop, "stop_sequence": None},
                "usage": {"output_tokens": 5},
            },
        }
    )
    events.append({"event": "message_stop", "data": {"type": "message_stop"}})
    return {"sse": events}


def openai_raw_whole(message, finish="stop"):
    reply = oc.ChatCompletion(
        id="chatcmpl-1",
        object="chat.completion",
        created=1,
        model="gpt-x",
        usage=openai_usage(None),
        choices=[
            OpenAiChoice(
                index=0,
                message=oc.ChatCompletionMessage(role="assistant", content=None),
                finish_reason=finish,
            )
        ],
    ).model_dump(mode="json")
    reply["choices"][0]["message"].update(message)
    return {"json": reply}


def openai_raw_stream(deltas, finish="stop"):
    def chunk(delta, finish_reason=None):
        return {
            "id": "chatcmpl-1",
            "object": "chat.completion.chunk",
            "created": 1,
            "model": "gpt-x",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}],
        }

    chunks = [chunk({"role": "assistant", "content": ""})] + [chunk(d) for d in deltas]
    chunks.append(chunk({}, finish))
    return {"sse": [{"data": c} for c in chunks] + [{"data": "[DONE]"}]}


CUSTOM_CALL = oc.ChatCompletionMessageCustomToolCall(
    id="call_c", type="custom", custom={"name": "grammar", "input": "x = 1"}
).model_dump(mode="json")
# The SDK's chunk type names function calls only; the API streams a custom tool's call like this.
CUSTOM_DELTAS = [
    {"tool_calls": [{"index": 0, "id": "call_c", "type": "custom", "custom": {"name": "g"}}]},
    {"tool_calls": [{"index": 0, "custom": {"input": "x = "}}]},
    {"tool_calls": [{"index": 0, "custom": {"input": "1"}}]},
    {"content": "Found it."},
]


@pytest.mark.parametrize(
    "case",
    [
        "anthropic whole",
        "anthropic streamed",
        "openai whole",
        "openai streamed",
    ],
)
def test_unknown_blocks_and_call_kinds_are_skipped(provider, tmp_path, capfd, case):
    """A block or call kind the engine does not know is left out, said once, and the rest of the
    reply is read: no failed call, no tool round, no call named ""."""
    kind, mode = case.split()
    if case == "anthropic whole":
        first = anthropic_raw_whole(
            [SERVER_TOOL_USE, FUTURE_BLOCK, FUTURE_BLOCK, {"type": "text", "text": "Found it."}]
        )
    elif case == "anthropic streamed":
        first = anthropic_raw_stream(
            [
                ("raw", {**SERVER_TOOL_USE, "input": {}}, ['{"query"', ': "x"}']),
                ("raw", FUTURE_BLOCK, []),
                ("text", "Found it."),
            ]
        )
    elif case == "openai whole":
        first = openai_raw_whole({"content": "Found it.", "tool_calls": [CUSTOM_CALL]})
    else:
        first = openai_raw_stream(CUSTOM_DELTAS)
    provider.script([first, streamed(kind, [("text", "Next.")])])
    session = open_session(provider, tmp_path, MODELS[kind])
    if mode == "whole" and kind == "anthropic":
        # The blocking path is the side question's.
        assert session.btw("Search?").answer == "Found it."
        assert len(provider.requests()) == 1
        err = capfd.readouterr().err
        assert err.count("unknown type 'future_block'") == 1, err
        assert err.count("unknown type 'server_tool_use'") == 1, err
        return
    events = paired(session.stream("Search"))
    assert [e.event_type for e in events if e.event_type.startswith("tool")] == []
    assert [e.text for e in events if e.event_type == "end"] == ["Found it."]
    assert len(provider.requests()) == 1
    err = capfd.readouterr().err
    assert err.count("unknown type") == 2 if kind == "anthropic" else err.count("unknown type") == 1
    # Nothing of the skipped call goes back in the next request.
    assert session.send("Next?").text == "Next."
    for m in provider.requests()[1]["json"]["messages"]:
        assert m["role"] != "tool" and "tool_calls" not in m, m
        blocks = m["content"] if isinstance(m["content"], list) else []
        assert all(b.get("type") == "text" for b in blocks), m


@pytest.mark.parametrize("kind", ["anthropic", "openai", "zhipu"])
@pytest.mark.parametrize("mode", ["streamed", "whole"])
def test_a_refusal_is_the_answer_and_ends_the_turn(provider, tmp_path, kind, mode):
    # Read as an ordinary answer it would look unfinished ("I will "), and be asked to go on.
    words = "Sorry, I will not help with that."
    if kind == "anthropic":
        # The Messages API says so by its stop reason; the text is the provider's wording.
        blocks = [{"type": "text", "text": words}]
        first = (
            anthropic_raw_whole(blocks, stop="refusal")
            if mode == "whole"
            else anthropic_raw_stream([("text", words)])
        )
        if mode == "streamed":
            first["sse"][-2]["data"]["delta"]["stop_reason"] = "refusal"
    elif mode == "whole":
        first = openai_raw_whole({"refusal": words})
    else:
        first = openai_raw_stream([{"refusal": words[:8]}, {"refusal": words[8:]}])
    provider.script([first])
    session = open_session(provider, tmp_path, MODELS[kind])
    if mode == "whole" and kind == "anthropic":
        with pytest.raises(
            RuntimeError, match="refused to answer: Sorry, I will not help with that"
        ):
            session.btw("Why?")
        return
    assert session.send("Do it").text == words
    assert len(provider.requests()) == 1
    if mode == "whole":
        provider.script([first])
        with pytest.raises(
            RuntimeError, match="refused to answer: Sorry, I will not help with that"
        ):
            session.btw("Why?")


def test_an_empty_side_answer_is_an_error(provider, tmp_path):
    provider.script([anthropic_raw_whole([])])
    session = open_session(provider, tmp_path, "anthropic/m")
    with pytest.raises(RuntimeError, match="reply has no text"):
        session.btw("Why?")


def use(call_id):
    return {
        "role": "assistant",
        "content": [{"type": "tool_use", "id": call_id, "name": "ls", "input": {}}],
    }


def result(call_id):
    return {
        "role": "user",
        "content": [
            {"type": "tool_result", "tool_use_id": call_id, "content": "a", "is_error": False}
        ],
    }


# A history a host gives, what is wrong with it, and whether the provider minds.
FAULTY_HISTORIES = {
    "a dangling tool_use": (
        [text_message("user", "Go"), use("c1")],
        'message 1 calls tool_use "c1" that no tool_result answers',
        ("anthropic", "openai"),
    ),
    "a tool_use answered after the next turn": (
        [text_message("user", "Go"), use("c1"), text_message("assistant", "Hm."), result("c1")],
        'message 1 calls tool_use "c1" that no tool_result answers',
        ("anthropic", "openai"),
    ),
    "an orphan tool_result": (
        [text_message("user", "Go"), text_message("assistant", "Ok."), result("c9")],
        'message 2 holds a tool_result for "c9" that the assistant turn before it did not call',
        ("anthropic", "openai"),
    ),
    "an assistant first": (
        [text_message("assistant", "Hello."), text_message("user", "Hi")],
        'message 0 is the first and not the user\'s (role "assistant")',
        ("anthropic",),
    ),
}


@pytest.mark.parametrize("kind", ["anthropic", "openai"])
@pytest.mark.parametrize("name", list(FAULTY_HISTORIES))
def test_a_given_history_the_api_refuses_fails_before_any_request(
    provider, tmp_path, legacy_sampling_check, kind, name
):
    history, fault, refused_by = FAULTY_HISTORIES[name]
    provider.script([streamed(kind, [("text", "Fine.")])])
    session = open_session(provider, tmp_path, MODELS[kind])
    if kind not in refused_by:
        assert session.send("And now?", history=history).text == "Fine."
        check_requests(provider.requests(), legacy_sampling_check)
        return
    with pytest.raises(
        RuntimeError, match="cannot be sent: " + fault.replace("(", r"\(").replace(")", r"\)")
    ):
        session.send("And now?", history=history)
    events = paired(session.stream("And now?", history=history))
    assert [e.event_type for e in events] == ["error"]
    assert provider.requests() == []


def test_a_conversation_of_nothing_but_blanks_is_refused(provider, tmp_path):
    provider.script([streamed("anthropic", [("text", "Fine.")])])
    session = open_session(provider, tmp_path, "anthropic/m")
    blank = [text_message("user", "  "), text_message("assistant", "\n")]
    with pytest.raises(RuntimeError, match="it has no message with content"):
        session.send_with_attachments("", [], history=blank)
    assert provider.requests() == []


SKILL_CALL = {"skill_name": "code-review", "prompt": ""}


@pytest.mark.parametrize("path", ["send", "send blank", "stream", "task", "Skill", "run_team"])
def test_an_empty_prompt_makes_no_request(provider, tmp_path, legacy_sampling_check, path):
    """An empty prompt is refused where it is given: the host's at once, a child's as a tool
    error the model reads; a team task of nothing is no task."""
    if path in ("send", "send blank", "stream"):
        provider.script([streamed("anthropic", [("text", "Hi.")])])
        session = open_session(provider, tmp_path, "anthropic/m")
        assert session.send("Hi").text == "Hi."
        if path == "stream":
            events = paired(session.stream(""))
            assert [(e.event_type, e.error) for e in events] == [("error", "The prompt is empty")]
        else:
            with pytest.raises(RuntimeError, match="The prompt is empty"):
                session.send("" if path == "send" else " \n ")
        assert len(provider.requests()) == 1
        return
    if path == "task":
        call = {"agent": "general", "description": "Nothing", "prompt": ""}
    elif path == "Skill":
        call = SKILL_CALL
    else:
        call = {"goal": "ship", "max_steps": 5}
    script = [
        streamed("anthropic", [("tool", "call_1", path if path != "Skill" else "Skill", call)])
    ]
    if path == "run_team":
        # The lead runs as a member of the parent's streamed run.
        script.append(streamed("anthropic", [("text", '{"tasks": ["", "  "]}')]))
    script.append(streamed("anthropic", [("text", "Parent done.")]))
    provider.script(script)
    session = open_session(provider, tmp_path, "anthropic/m", builtin_skills=True)
    events = paired(session.stream("Delegate"))
    ends = [e for e in events if e.event_type == "tool_end"]
    assert len(ends) == 1
    if path == "run_team":
        assert ends[0].tool_output.startswith("Team run complete. Done: 0, Rejected: 0"), ends[
            0
        ].tool_output
    else:
        assert ends[0].exit_code != 0 and "The prompt is empty" in ends[0].tool_output, ends[
            0
        ].tool_output
    bodies = check_requests(provider.requests(), legacy_sampling_check)
    assert len(bodies) == len(script)
    # The model reads the failure as the call's result.
    assert "The prompt is empty" in json.dumps(bodies[-1]["messages"][-1]) or path == "run_team"


@pytest.mark.parametrize(
    "summary",
    [
        ("empty", whole("anthropic", [])),
        ("refused", anthropic_raw_whole([{"type": "text", "text": "No."}], stop="refusal")),
        ("cut off", anthropic_raw_whole([{"type": "text", "text": "They li"}], stop="max_tokens")),
    ],
    ids=lambda s: s[0],
)
def test_a_bad_summary_leaves_the_history_as_it_was(provider, tmp_path, summary):
    rounds = [streamed("anthropic", [("tool", f"call_{i}", "ls", {})]) for i in range(15)]
    provider.script([*rounds, streamed("anthropic", [("text", "Listed.")]), summary[1]])
    session = open_session(provider, tmp_path, "anthropic/m")
    session.send("List it often")
    before = session.history()
    answer = session.send("/compact").text
    assert "Compaction failed: " in answer and "summary is unusable" in answer, answer
    assert "Compacted" not in answer
    assert session.history() == before


def test_a_silent_provider_gets_one_request_within_its_total_limit(tmp_path):
    server = start_provider()
    try:
        # Each reply would come after a second; the limit is a tenth of that.
        server.script([{**streamed("anthropic", [("text", "late")]), "delay_ms": 1000}] * 4)
        text = config(server.url).replace(
            'default_model = "anthropic/m"',
            'default_model = "anthropic/m"\nllm_timeouts {\n  total_ms = 100\n}',
        )
        (tmp_path / "ws").mkdir()
        session = Agent.create(text).session(str(tmp_path / "ws"), permissive=True)
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="timed out"):
            session.send("Hello?")
        elapsed = time.monotonic() - started
        assert len(server.requests()) == 1
        # One request of 0.1 s; a retry or a second form would be a request more.
        assert elapsed < 0.9, elapsed
    finally:
        stop_provider(server)


def test_a_time_out_of_nothing_is_refused_by_the_configuration(provider):
    text = config(provider.url).replace(
        'default_model = "anthropic/m"',
        'default_model = "anthropic/m"\nllm_timeouts {\n  total_ms = 0\n}',
    )
    with pytest.raises(RuntimeError, match="`llm_timeouts.total_ms` must be more than 0"):
        Agent.create(text)


# A turn the provider paused while its own tool ran, block by block as the API streams it: the
# signed thinking (with thinking on), the server tool's call and result, and text.
PAUSED_THINKING = {"type": "thinking", "thinking": "Search first.", "signature": "sig-paused"}
PAUSED_BLOCKS = [
    {"type": "server_tool_use", "id": "srvtoolu_1", "name": "web_search", "input": {"query": "x"}},
    {
        "type": "web_search_tool_result",
        "tool_use_id": "srvtoolu_1",
        "content": [
            {
                "type": "web_search_result",
                "url": "https://example.test/a",
                "title": "A",
                "encrypted_content": "enc-1",
                "page_age": None,
            }
        ],
    },
    {"type": "text", "text": "Searching", "citations": None},
]


def paused_stream(blocks):
    streamed = []
    for block in blocks:
        if block["type"] == "thinking":
            streamed.append(
                (
                    "deltas",
                    {"type": "thinking", "thinking": "", "signature": ""},
                    [
                        {"type": "thinking_delta", "thinking": block["thinking"][:6]},
                        {"type": "thinking_delta", "thinking": block["thinking"][6:]},
                        {"type": "signature_delta", "signature": block["signature"]},
                    ],
                )
            )
        elif block["type"] == "server_tool_use":
            text = json.dumps(block["input"])
            streamed.append(("raw", {**block, "input": {}}, [text[:5], text[5:]]))
        elif block["type"] == "text":
            streamed.append(
                (
                    "deltas",
                    {"type": "text", "text": "", "citations": None},
                    [{"type": "text_delta", "text": block["text"]}],
                )
            )
        else:
            streamed.append(("raw", block, []))
    return anthropic_raw_stream(streamed, stop="pause_turn")


@pytest.mark.parametrize("thinking", [False, True], ids=["server tools", "thinking"])
def test_a_paused_turn_goes_back_as_it_came(provider, tmp_path, legacy_sampling_check, thinking):
    paused = ([PAUSED_THINKING] if thinking else []) + PAUSED_BLOCKS
    provider.script([paused_stream(paused), anthropic_reply([("text", " found it.")], True)])
    settings = {"thinking_budget": 2048} if thinking else {}
    model = "anthropic/think" if thinking else "anthropic/m"
    session = open_session(provider, tmp_path, model, **settings)
    assert session.send("Search").text == "Searching found it."
    first, second = check_requests(provider.requests(), legacy_sampling_check)
    # The continuation is the next request: what was sent stands as it was, and the paused turn
    # follows it whole, in order, as the reply carried it.
    assert second["messages"] == first["messages"] + [{"role": "assistant", "content": paused}]
    for body in (first, second):
        # The release before the current one takes the same body.
        assert legacy_sampling_check({k: v for k, v in body.items() if k != "stream"}) == []


# Streams that report the provider's error, or stop before they say why the answer ended: the
# stream reader's own table (its C++ tests read it too).
with open(os.path.join(ROOT, "core", "llm", "openai", "testdata", "stream_faults.json")) as f:
    STREAM_FAULTS = json.load(f)["cases"]


@pytest.mark.parametrize("kind", ["openai", "zhipu"])
@pytest.mark.parametrize("case", STREAM_FAULTS, ids=[c["name"] for c in STREAM_FAULTS])
def test_a_stream_with_an_error_or_cut_short_fails_the_send(provider, tmp_path, kind, case):
    reply = {"sse": [{"data": payload} for payload in case["payloads"]]}
    session = open_session(provider, tmp_path, MODELS[kind], circuit_breaker_threshold=1)
    failure = case["failure"]

    provider.script([reply])
    if failure is None:
        assert session.send("Hi").text == case["text"]
    else:
        with pytest.raises(RuntimeError) as raised:
            session.send("Hi")
        assert str(raised.value).endswith(
            "LLM call failed: Stream ended without final response: " + failure
        ), str(raised.value)
        assert session.history() == []

    provider.script([reply])
    events = paired(session.stream("Hi"))
    kinds = [e.event_type for e in events]
    assert "".join(e.text for e in events if e.event_type == "text_delta") == case["text"]
    if failure is None:
        assert kinds[-1] == "end"
    else:
        # What came is shown, then the error, and no end of a turn.
        assert kinds[-1] == "error" and "end" not in kinds
        assert events[-1].error.endswith(failure), events[-1].error
