"""The texts of the errors the Python layer raises name only what a Python user can call: no C++
scope ("::"), no engine function that Python does not have ("from_agent()"); every name written
as a call is a function or method of the module, and every CamelCase name is one of its classes
or a Python builtin."""

import builtins
import os
import re

import kelvra_code

SOURCES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "src"))

# Where an error's text is written: a throw, a failure prefix, a raised Python error.
ERROR_SITE = re.compile(
    r"\bthrow\b|\bvalue_or_raise\(|\braise_\w+\(|\bPyErr_(?:SetString|Format)\(|\b\w+_error\("
)
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
CALLED = re.compile(r"\b([A-Za-z_]\w*)\(")
CAMEL = re.compile(r"\b(?:[A-Z][a-z0-9]+){2,}\b")  # AgentSession, not WebP or JSON
# Names of C++ that no Python user has.
CXX_WORDS = ("::", "nullptr", "from_agent", "shared_ptr", "Result<")


def without_comments(text):
    """The source with // comments blanked (string literals kept, so that "//" in one stays)."""
    out, i = [], 0
    while i < len(text):
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
        elif text[i] == '"':
            m = LITERAL.match(text, i)
            end = m.end() if m else i + 1
            out.append(text[i:end])
            i = end
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def error_texts(source):
    """The text of each error statement of `source`: its string literals, joined."""
    texts, done = [], 0
    for site in ERROR_SITE.finditer(source):
        if site.start() < done:
            continue  # inside the statement just read ("throw std::runtime_error(...)")
        at, parts = site.end(), []
        while at < len(source) and source[at] != ";":
            m = LITERAL.match(source, at)
            if m:
                parts.append(m.group(1))
                at = m.end()
            else:
                at += 1
        done = at
        if parts:
            texts.append("".join(parts))
    return texts


def python_names():
    names = set(dir(builtins)) | set(dir(kelvra_code))
    for value in vars(kelvra_code).values():
        names |= set(dir(value))
    return names


def faults(text, names):
    found = [word for word in CXX_WORDS if word in text]
    found += [f"{n}()" for n in CALLED.findall(text) if n not in names]
    found += [n for n in CAMEL.findall(text) if n not in names]
    return found


def test_every_error_text_of_the_python_layer_names_what_python_has():
    names = python_names()
    checked, wrong = 0, []
    for name in sorted(os.listdir(SOURCES)):
        if not name.endswith(".cpp") or name.endswith("_test.cpp"):
            continue
        with open(os.path.join(SOURCES, name), encoding="utf-8") as f:
            source = without_comments(f.read())
        for text in error_texts(source):
            checked += 1
            if bad := faults(text, names):
                wrong.append((name, text, bad))
    assert checked > 50, checked  # the walk found the layer's errors
    assert not wrong, wrong


def test_the_walk_finds_errors_and_what_python_lacks():
    source = without_comments(
        'if (x) throw std::runtime_error("Team run failed: " // not this\n + what);\n'
        'value_or_raise(std::move(r), "run_team requires an Agent (use from_agent())");\n'
        'return "not an error";\n'
    )
    texts = error_texts(source)
    assert texts == ["Team run failed: ", "run_team requires an Agent (use from_agent())"]
    names = python_names()
    assert faults(texts[0], names) == []
    assert faults(texts[1], names) == ["from_agent", "from_agent()"]
    assert faults("AgentSession::send failed", names) == ["::", "AgentSession"]
    assert faults("use Orchestrator.create(agent)", names) == []
