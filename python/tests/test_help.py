"""What help() shows: the module's own classes, signatures and docstrings, the bases Python's own
lookup uses, none of the binding library's text beyond the name of its instance base, and no
constructor of its own on a class that has none."""

import inspect
import pydoc

import pytest

import kelvra_code

CLASSES = [
    value for name, value in vars(kelvra_code).items() if isinstance(value, type) and name[0] != "_"
]
# Classes whose instances come only from the module's own methods.
UNCONSTRUCTIBLE = ["Agent", "Session", "AgentResult", "AgentEvent", "SkillInfo", "EventStream"]
BINDING_WORDS = ["function_record", "No constructor defined!"]
# The binding layer's one instance base, and its metaclass, which help() names as they are.
BINDING_NAMES = ["pybind11_builtins.pybind11_object", "pybind11_builtins.pybind11_type"]


def help_text(thing):
    return pydoc.render_doc(thing, renderer=pydoc.plaintext)


def routines(cls):
    """(name, routine as the class gives it) for each method and static method of the class."""
    for name, member in vars(cls).items():
        if name.startswith("_") and not (name.startswith("__") and name.endswith("__")):
            continue
        value = getattr(cls, name)
        if isinstance(member, (staticmethod, classmethod)) or inspect.isroutine(value):
            yield name, value


@pytest.mark.parametrize("thing", [kelvra_code, *CLASSES], ids=lambda t: t.__name__)
def test_help_shows_none_of_the_binding_librarys_text(thing):
    text = help_text(thing)
    for word in BINDING_WORDS:
        assert word not in text
    for line in text.splitlines():
        if "pybind11" in line:
            assert any(name in line for name in BINDING_NAMES), line


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_help_shows_a_class_of_the_module_with_its_own_docstring(cls):
    text = help_text(cls)
    base = cls.__base__
    assert f"class {cls.__name__}({base.__module__}.{base.__qualname__})\n" in text
    if len(cls.__mro__) > 2:
        # The order shown is the one Python's lookup uses.
        shown = [
            f"{c.__module__}.{c.__qualname__}" if c is not cls else c.__name__ for c in cls.__mro__
        ]
        assert "Method resolution order:\n" + "".join(f" |      {n}\n" for n in shown) in text
    if cls.__doc__:
        assert inspect.cleandoc(cls.__doc__).split("\n")[0] in text


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_help_shows_each_method_with_its_signature_and_docstring(cls):
    text = help_text(cls)
    for name, routine in routines(cls):
        if name in ("__init__", "__new__") and name not in vars(cls):
            continue
        signature = str(inspect.signature(routine))
        assert f"|  {name}{signature}\n" in text, name
        doc = inspect.getdoc(routine)
        if doc and not name.startswith("__"):
            for line in doc.split("\n"):
                assert line.rstrip() in text, (name, line)


@pytest.mark.parametrize("name", UNCONSTRUCTIBLE)
def test_help_lists_no_constructor_on_a_class_without_one(name):
    cls = getattr(kelvra_code, name)
    # Nothing of the class's own: what help() shows of them is inherited from the base.
    assert "__init__" not in vars(cls) and "__new__" not in vars(cls)
    own = help_text(cls).split("inherited from")[0]
    assert "__init__" not in own
    assert "__new__" not in own
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(kelvra_code, name)()


def test_help_shows_a_constructor_with_its_parameters():
    text = help_text(kelvra_code.SearchEngineConfig)
    assert "|  __init__(self, enabled=True, weight=1.0, timeout=None)\n" in text


def test_help_on_the_module_lists_its_classes_and_functions():
    text = help_text(kelvra_code)
    assert "kelvra_code - KELVRA Code - Native AI coding agent library for Python." in text
    assert "    pybind11_builtins.pybind11_object(builtins.object)\n        Agent\n" in text
    functions = text.split("FUNCTIONS\n")[1]
    assert functions.startswith("    builtin_skills()\n        Return a list of built-in skills")


def test_methods_keep_their_names_and_call_as_before():
    session_send = kelvra_code.Session.send
    assert session_send.__name__ == "send"
    assert session_send.__qualname__ == "Session.send"
    assert session_send.__objclass__ is kelvra_code.Session
    assert session_send.__module__ == "kelvra_code"
    assert repr(session_send) == "<method 'send' of 'Session' objects>"
    assert repr(kelvra_code.builtin_skills) == "<function builtin_skills>"
    assert repr(kelvra_code.Agent.create) == "<function Agent.create>"
    assert str(inspect.signature(kelvra_code.Agent.create)) == "(config_source)"

    config = kelvra_code.SearchEngineConfig(weight=2.0)
    bound = config.__repr__
    assert bound.__self__ is config and bound.__func__ is kelvra_code.SearchEngineConfig.__repr__
    assert bound() == repr(config) == kelvra_code.SearchEngineConfig.__repr__(config)
    assert str(inspect.signature(bound)) == "()"
    skills = kelvra_code.builtin_skills()
    assert [s.name for s in skills] == [s.name for s in kelvra_code.builtin_skills()]
    with pytest.raises(TypeError):
        kelvra_code.Session.send(config, "hi")
