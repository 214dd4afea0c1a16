"""Every keyword the type stub names is the one the module takes: each method and function of the
stub is called with all of its keywords by name, so a parameter renamed on one side only fails
here rather than in a caller's code."""

import ast
import os
import re

import pytest

import kelvra_code

STUB = os.path.join(os.path.dirname(__file__), "..", "kelvra_code.pyi")


class Unconvertible:
    """A value no parameter of the module accepts, so that no call below runs a method's body
    with it; each one fails in the binding layer, which then lists what it does take."""


def is_decorated(node, name):
    return any(
        (isinstance(d, ast.Name) and d.id == name)
        or (isinstance(d, ast.Attribute) and d.attr == name)
        for d in node.decorator_list
    )


def keyword_names(node, binds_self):
    """The parameters of a stub function that a caller can pass by keyword."""
    names = [a.arg for a in node.args.args] + [a.arg for a in node.args.kwonlyargs]
    if binds_self:
        names = names[1:]
    # A name with two leading underscores is positional-only in a stub.
    return [n for n in names if not (n.startswith("__") and not n.endswith("__"))]


def stub_callables():
    """(qualified name, owner, attribute, keywords, binds self) for every method, static method,
    constructor and module function of the stub that takes a keyword."""
    tree = ast.parse(open(STUB).read())
    found = {}

    def add(qualname, owner, attr, node, binds_self):
        names = keyword_names(node, binds_self)
        if not names:
            return
        entry = found.setdefault(qualname, (owner, attr, [], binds_self))
        for n in names:
            if n not in entry[2]:
                entry[2].append(n)

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            add(node.name, None, node.name, node, False)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                if is_decorated(item, "property") or is_decorated(item, "setter"):
                    continue
                # Operators and protocol methods are called by the interpreter, not by keyword.
                if item.name.startswith("__") and item.name != "__init__":
                    continue
                static = is_decorated(item, "staticmethod")
                add(f"{node.name}.{item.name}", node.name, item.name, item, not static)
    return [(q, *v) for q, v in sorted(found.items())]


CALLABLES = stub_callables()


def split_top_level(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(<{":
            depth += 1
        elif ch in "])>}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def signature_keywords(signature):
    """The keyword parameters of one signature line of the binding layer's error,
    "(self: kelvra_code.X, name: str, flag: bool = True) -> None"."""
    inside = signature[signature.index("(") + 1 : signature.rindex(")")]
    params = split_top_level(inside)
    if "/" in params:
        params = params[params.index("/") + 1 :]
    names = []
    for p in params:
        if p in ("*", "/") or p.startswith("*"):
            continue
        names.append(re.split(r"[:=]", p, maxsplit=1)[0].strip())
    return [n for n in names if n != "self"]


def runtime_callable(owner, attr):
    if owner is None:
        return getattr(kelvra_code, attr)
    cls = getattr(kelvra_code, owner)
    # A constructor is reached through a call of its class, which gives it its instance.
    return cls if attr == "__init__" else getattr(cls, attr)


def listed_signatures(text):
    """The signatures the binding layer lists when it refuses a call."""
    return [line.split(". ", 1)[1] for line in text.splitlines() if re.match(r"^\s+\d+\. ", line)]


def test_the_stub_has_callables_with_keywords():
    assert len(CALLABLES) > 50
    assert sum(len(c[3]) for c in CALLABLES) > 100


@pytest.mark.parametrize(
    "qualname,owner,attr,keywords,binds_self", CALLABLES, ids=[c[0] for c in CALLABLES]
)
def test_each_keyword_of_the_stub_is_taken_by_name(qualname, owner, attr, keywords, binds_self):
    function = runtime_callable(owner, attr)
    kwargs = {name: Unconvertible() for name in keywords}
    # An instance method is called on its class without an instance, which the binding layer
    # refuses before any body runs; the others get values nothing converts.
    with pytest.raises(TypeError) as raised:
        function(**kwargs)
    text = str(raised.value)
    if not re.search(r"incompatible (function|constructor) arguments", text):
        # The binding layer took every keyword, and the method's own conversion refused the value
        # of one, which it names.
        assert any(f"'{name}'" in text for name in keywords), text
        return
    listed = listed_signatures(text)
    assert listed, text
    taken = [signature_keywords(sig) for sig in listed]
    for name in keywords:
        assert any(name in names for names in taken), (
            f"{qualname}: the stub's keyword {name!r} is not one the module takes: {listed}"
        )
    # And the other way round: every keyword the module takes is in the stub.
    for names in taken:
        for name in names:
            assert name in keywords, f"{qualname}: the module's keyword {name!r} is not in the stub"


def test_a_renamed_keyword_is_caught():
    # The check itself: a keyword the module does not have is reported as such.
    with pytest.raises(TypeError) as raised:
        kelvra_code.SearchEngineConfig(enabled=True, wieght=2.0)
    listed = listed_signatures(str(raised.value))
    assert listed
    assert not any("wieght" in signature_keywords(sig) for sig in listed)
    assert any("weight" in signature_keywords(sig) for sig in listed)
