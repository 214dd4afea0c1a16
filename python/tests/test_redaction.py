"""A session with a security provider: what the model is shown of a tool's output, and what the
host is given of the model's reply, have their sensitive numbers replaced by labels, in whatever
digits the numbers are written."""

from kelvra_code import DefaultSecurityProvider, SessionOptions
from scripted import agent, provider, text_reply, tool_reply  # noqa: F401

# A line of text, and what is left of it.
CASES = [
    ("SSN 123-45-6789 ok", "SSN [REDACTED:SSN] ok"),
    ("SSN ٠١٢-٣٤-٥٦٧٨ ok", "SSN [REDACTED:SSN] ok"),  # Arabic-Indic digits
    ("کد ملی ۰۱۲-۳۴-۵۶۷۸.", "کد ملی [REDACTED:SSN]."),  # Extended Arabic-Indic
    ("ID ０１２-３４-５６７８", "ID [REDACTED:SSN]"),  # full-width
    ("mixed ٠١2-34-٥٦٧٨", "mixed [REDACTED:SSN]"),
    ("फ़ोन ५५५-१२३-४५६७", "फ़ोन [REDACTED:PHONE]"),  # Devanagari
    ("card ٤١١١ ١١١١ ١١١١ ١١١١", "card [REDACTED:CC]"),
    ("date ٢٠٢٤-٠١-١٥", "date ٢٠٢٤-٠١-١٥"),
    ("joined رقم٠١٢-٣٤-٥٦٧٨", "joined رقم٠١٢-٣٤-٥٦٧٨"),  # inside a word: no boundary
]


def secure_session(agent, workspace):
    options = SessionOptions()
    options.security_provider = DefaultSecurityProvider()
    return agent.session(str(workspace), options=options, permissive=True)


def tool_result_text(provider):
    [result] = [
        block
        for message in provider.requests()[-1]["json"]["messages"]
        for block in message["content"]
        if isinstance(block, dict) and block.get("type") == "tool_result"
    ]
    content = result["content"]
    return content if isinstance(content, str) else "".join(b["text"] for b in content)


def test_tool_output_reaches_the_model_redacted(agent, provider, tmp_path):
    records = "\n".join(text for text, _ in CASES) + "\n"
    (tmp_path / "records.txt").write_text(records, encoding="utf-8")
    session = secure_session(agent, tmp_path)
    provider.script([tool_reply("read", {"file_path": "records.txt"}), text_reply("done")])
    assert session.send("read the records").text == "done"
    shown = tool_result_text(provider)
    assert [line.split("\t", 1)[-1] for line in shown.splitlines()] == [e for _, e in CASES]


def test_the_reply_reaches_the_host_redacted(agent, provider, tmp_path):
    session = secure_session(agent, tmp_path)
    reply = "\n".join(text for text, _ in CASES)
    provider.script([text_reply(reply)])
    assert session.send("what is on file?").text == "\n".join(expected for _, expected in CASES)
