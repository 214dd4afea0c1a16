"""The module as a whole: its attributes and their order, the shape every class shares,
builtin_skills, the shared runtime's start and the type stub."""

import importlib
import inspect
import os
import subprocess
import sys
import weakref

import pytest

import kelvra_code
from helpers import MODULE_DIR, THREAD_NAMES, run_python

# Every class of the module, in the order the module adds them.
CLASS_ORDER = [
    "Agent",
    "Session",
    "AgentResult",
    "AgentEvent",
    "ToolResult",
    "BtwResult",
    "EventStream",
    "SkillInfo",
    "FileMemoryStore",
    "FileSessionStore",
    "MemorySessionStore",
    "DefaultSecurityProvider",
    "DefaultParserOcrConfig",
    "DefaultParserConfig",
    "DocumentParserRegistry",
    "SkillPlugin",
    "StdioTransport",
    "HttpTransport",
    "WebSocketTransport",
    "UnixSocketTransport",
    "SessionOptions",
    "SessionQueueConfig",
    "SearchConfig",
    "SearchEngineConfig",
    "SearchHealthConfig",
    "EventType",
    "TeamConfig",
    "TeamTask",
    "TeamRunResult",
    "TeamTaskBoard",
    "Team",
    "TeamRunner",
    "Orchestrator",
    "SubAgentConfig",
    "AgentSlot",
    "SubAgentHandle",
    "SubAgentEventStream",
    "SubAgentInfo",
    "SubAgentActivity",
    "CancelledError",
]

BUILTIN_SKILL_NAMES = [
    "agentic-search",
    "agentic-parse",
    "code-search",
    "code-review",
    "explain-code",
    "find-bugs",
    "builtin-tools",
    "delegate-task",
    "find-skills",
]


def public_names():
    return [name for name in vars(kelvra_code) if not name.startswith("__")]


def test_module_docstring():
    assert kelvra_code.__doc__ == "KELVRA Code - Native AI coding agent library for Python."


def test_module_holds_its_classes_in_order_then_builtin_skills():
    names = public_names()
    assert names[-1] == "builtin_skills"
    classes = names[:-1]
    assert classes == CLASS_ORDER
    for name in classes:
        assert isinstance(getattr(kelvra_code, name), type)


def test_importing_again_gives_the_same_module():
    assert importlib.import_module("kelvra_code") is kelvra_code
    assert (
        run_python(
            "import kelvra_code, importlib; "
            "assert importlib.import_module('kelvra_code') is kelvra_code"
        ).returncode
        == 0
    )


def classes():
    """The module's classes of values (its exception type aside)."""
    found = [getattr(kelvra_code, name) for name in public_names()[:-1]]
    return [cls for cls in found if not issubclass(cls, BaseException)]


def test_cancelled_error_is_a_final_runtime_error_of_the_module():
    cls = kelvra_code.CancelledError
    assert cls.__module__ == "kelvra_code" and cls.__qualname__ == "CancelledError"
    assert cls.__mro__[1] is RuntimeError
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert isinstance(cls("stopped"), RuntimeError) and str(cls("stopped")) == "stopped"


@pytest.mark.parametrize("cls", classes(), ids=lambda c: c.__name__)
def test_classes_are_final_bare_named_types(cls):
    assert cls.__name__ in CLASS_ORDER
    assert type(cls) is type
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", classes(), ids=lambda c: c.__name__)
def test_reflection_shows_the_order_lookup_uses(cls):
    # What tools that walk `__mro__` or `__bases__` see is the class Python's own lookup uses:
    # the class, the binding layer's one instance base (where it has one), object.
    assert cls.__mro__ == tuple(cls.mro()) == tuple(type.mro(cls))
    assert len(cls.__bases__) == 1 and cls.__base__ is cls.__bases__[0]
    assert cls.__base__ in cls.__mro__ and cls.__mro__[1] is cls.__base__
    assert cls.__mro__[0] is cls and cls.__mro__[-1] is object
    for name in vars(cls):
        assert inspect.getattr_static(cls, name) is vars(cls)[name]
    assert inspect.getmro(cls) == cls.__mro__


@pytest.mark.parametrize("cls", classes(), ids=lambda c: c.__name__)
def test_instances_come_only_from_a_call_or_the_module(cls):
    # An object made by __new__ alone would hold a value that was never constructed.
    with pytest.raises(TypeError):
        cls.__new__(cls)
    with pytest.raises(TypeError):
        object.__new__(cls)


def test_class_without_constructor_refuses_a_call():
    with pytest.raises(TypeError, match="^No constructor defined for SkillInfo$"):
        kelvra_code.SkillInfo()


def instances():
    # One instance of each class that can be had without a session.
    k = kelvra_code
    return [
        k.builtin_skills()[0],
        k.FileMemoryStore("m"),
        k.FileSessionStore("s"),
        k.MemorySessionStore(),
        k.DefaultSecurityProvider(),
        k.DefaultParserOcrConfig(),
        k.DefaultParserConfig(),
        k.DocumentParserRegistry(),
        k.SkillPlugin("p"),
        k.StdioTransport("p", []),
        k.HttpTransport("u"),
        k.WebSocketTransport("u"),
        k.UnixSocketTransport("p"),
        k.SessionOptions(),
        k.SessionQueueConfig(),
        k.SearchConfig(),
        k.SearchEngineConfig(),
        k.SearchHealthConfig(),
    ]


@pytest.mark.parametrize("obj", instances(), ids=lambda o: type(o).__name__)
def test_instances_take_no_new_attributes_and_no_weak_references(obj):
    with pytest.raises(AttributeError):
        obj.some_new_attribute = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_builtin_skills_lists_the_engine_skills_in_order():
    skills = kelvra_code.builtin_skills()
    assert [s.name for s in skills] == BUILTIN_SKILL_NAMES
    assert {s.kind for s in skills} == {"instruction"}
    assert all(isinstance(s.description, str) and s.description for s in skills)
    again = kelvra_code.builtin_skills()
    assert again is not skills and [s.name for s in again] == BUILTIN_SKILL_NAMES


def cut(text, limit=60):
    data = text.encode()
    if len(data) <= limit:
        return text
    return data[:limit].decode(errors="ignore") + "..."


def test_skill_info_repr_shortens_the_description_to_60_bytes():
    for skill in kelvra_code.builtin_skills():
        assert repr(skill) == (
            f"SkillInfo(name='{skill.name}', kind='{skill.kind}', "
            f"description='{cut(skill.description)}')"
        )
    assert any(len(s.description.encode()) > 60 for s in kelvra_code.builtin_skills())


@pytest.mark.parametrize("field", ["name", "description", "kind"])
def test_skill_info_fields_are_read_only(field):
    skill = kelvra_code.builtin_skills()[0]
    before = getattr(skill, field)
    with pytest.raises(AttributeError):
        setattr(skill, field, "x")
    with pytest.raises(AttributeError):
        delattr(skill, field)
    assert getattr(skill, field) == before


def test_importing_starts_no_thread():
    code = (
        THREAD_NAMES
        + """
before = thread_names()
import kelvra_code
kelvra_code.builtin_skills()
after = thread_names()
assert before == after, (before, after)
print("ok")
"""
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def stub_path():
    """The type stub beside the module: the installed package's __init__.pyi, or the build
    tree's kelvra_code.pyi."""
    installed = kelvra_code.__spec__.submodule_search_locations
    return os.path.join(MODULE_DIR, "__init__.pyi" if installed else "kelvra_code.pyi")


def test_session_register_agent_dir_is_a_method_with_its_signature_and_summary():
    method = kelvra_code.Session.register_agent_dir
    assert str(inspect.signature(method)) == "(self, path)"
    assert (
        method.__doc__.split("\n")[0]
        == "Dynamically register agents from a directory with the live session."
    )
    stub = open(stub_path()).read()
    assert "    def register_agent_dir(self, path: str) -> int:\n" in stub


def test_type_stub_matches_the_module():
    stub_dir = os.path.join(MODULE_DIR)
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    if kelvra_code.__spec__.submodule_search_locations:
        # Installed: the package kelvra_code, its stub and marker inside; found with no path.
        assert os.path.exists(os.path.join(stub_dir, "__init__.pyi"))
        env.pop("PYTHONPATH")
    else:
        assert os.path.exists(os.path.join(stub_dir, "kelvra_code.pyi"))
        env["MYPYPATH"] = stub_dir
    assert os.path.exists(os.path.join(stub_dir, "py.typed"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kelvra_code"],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
        cwd=stub_dir,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_type_stub_carries_the_modules_docstrings():
    script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "stub-docstrings")
    result = subprocess.run(
        [sys.executable, script, "--check"],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, KELVRA_MODULE_DIR=MODULE_DIR),
    )
    assert result.returncode == 0, result.stdout + result.stderr


# Event and hook event names are literals in the stub: a misspelt one is a type error.
NAMES_PROGRAM = """
import kelvra_code


def guard(event: dict[str, object]) -> None:
    return None


def watch(session: kelvra_code.Session) -> list[str]:
    session.register_hook("guard", {hook!r}, handler=guard)
    return [e.text or "" for e in session.stream("Go.") if e.event_type == {kind!r}]


def member() -> kelvra_code.AgentSlot:
    return kelvra_code.AgentSlot("general", "Review it.", role={role!r})
"""


@pytest.mark.parametrize(
    "hook, kind, role, wrong",
    [
        ("pre_tool_use", "text_delta", "reviewer", []),
        ("pre_tool_use", "text_delta", None, []),
        ("PreToolUse", "text_delta", "lead", ['Argument 2 to "register_hook" of "Session"']),
        ("pre_tool_use", "text-delta", "worker", ["Non-overlapping equality check"]),
        # A team member's role is one of the three.
        ("pre_tool_use", "text_delta", "Reviewer", ['Argument "role" to "AgentSlot"']),
    ],
)
def test_mypy_strict_rejects_a_misspelt_event_name(tmp_path, hook, kind, role, wrong):
    pytest.importorskip("mypy")
    program = tmp_path / "names.py"
    program.write_text(NAMES_PROGRAM.format(hook=hook, kind=kind, role=role))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if not kelvra_code.__spec__.submodule_search_locations:
        env["MYPYPATH"] = MODULE_DIR  # the build tree's stub
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path / "cache"),
            "names.py",
        ],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
        cwd=tmp_path,
    )
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert len(errors) == len(wrong), result.stdout + result.stderr
    for error, expected in zip(errors, wrong):
        assert expected in error, result.stdout
    assert result.returncode == (1 if wrong else 0), result.stdout + result.stderr
