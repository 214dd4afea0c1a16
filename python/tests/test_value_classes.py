"""The configuration value classes: constructors, properties, setters, representations and
errors, in tables of cases."""

import inspect

import pytest

import kelvra_code as k

# ---------------------------------------------------------------------------------------------
# Initial values.

INITIAL = [
    (
        k.SessionOptions,
        {
            "model": None,
            "builtin_skills": False,
            "skill_dirs": [],
            "agent_dirs": [],
            "queue_config": None,
            "auto_compact": False,
            "auto_compact_threshold": None,
            "memory_store": None,
            "session_store": None,
            "security_provider": None,
            "document_parser_registry": None,
            "plugins": [],
            "role": None,
            "guidelines": None,
            "response_style": None,
            "extra": None,
            "max_tool_rounds": None,
            "planning": False,
            "goal_tracking": False,
            "max_parse_retries": None,
            "tool_timeout_ms": None,
            "circuit_breaker_threshold": None,
            "max_background_processes": None,
            "temperature": None,
            "thinking_budget": None,
            "continuation_enabled": None,
            "max_continuation_turns": None,
            "session_id": None,
            "auto_save": False,
            "tovrin_transport": None,
        },
    ),
    (k.SessionQueueConfig, {"query_max_concurrency": 4}),
    (k.SearchConfig, {"timeout": 10, "health": None}),
    (k.SearchEngineConfig, {"enabled": True, "weight": 1.0, "timeout": None}),
    (k.SearchHealthConfig, {"max_failures": 3, "suspend_seconds": 60}),
    (
        k.DefaultParserOcrConfig,
        {"enabled": False, "model": None, "prompt": None, "max_images": 8, "dpi": 144},
    ),
    (k.DefaultParserConfig, {"enabled": True, "max_file_size_mb": 50, "ocr": None}),
    (k.MemorySessionStore, {}),
    (k.DefaultSecurityProvider, {}),
]


@pytest.mark.parametrize("cls,values", INITIAL, ids=lambda v: getattr(v, "__name__", ""))
def test_new_objects_hold_their_initial_values(cls, values):
    obj = cls()
    for name, want in values.items():
        assert getattr(obj, name) == want, name
    properties = {n for n, v in vars(cls).items() if isinstance(v, property)}
    assert properties == set(values)


CONSTRUCTED = [
    (lambda: k.FileSessionStore("./sessions"), {"dir": "./sessions"}),
    (lambda: k.FileSessionStore(dir="d"), {"dir": "d"}),
    (lambda: k.FileMemoryStore("m"), {"dir": "m"}),
    (lambda: k.SkillPlugin("p"), {"name": "p", "skills": []}),
    (lambda: k.SkillPlugin("p", None), {"name": "p", "skills": []}),
    (lambda: k.SkillPlugin(name="p", skills=("a", "b")), {"name": "p", "skills": ["a", "b"]}),
    (lambda: k.StdioTransport("prog", ["-v"]), {"program": "prog", "args": ["-v"]}),
    (lambda: k.StdioTransport(program="prog", args=()), {"program": "prog", "args": []}),
    (lambda: k.HttpTransport("http://h"), {"url": "http://h", "auth_token": None}),
    (lambda: k.HttpTransport("http://h", "tok"), {"url": "http://h", "auth_token": "tok"}),
    (lambda: k.WebSocketTransport("ws://h", auth_token="t"), {"url": "ws://h", "auth_token": "t"}),
    (lambda: k.UnixSocketTransport("/tmp/s"), {"path": "/tmp/s"}),
    (lambda: k.SearchConfig(30), {"timeout": 30, "health": None}),
    (lambda: k.SearchEngineConfig(False, 2, 5), {"enabled": False, "weight": 2.0, "timeout": 5}),
    (lambda: k.SearchEngineConfig(weight=0.5), {"enabled": True, "weight": 0.5, "timeout": None}),
    (lambda: k.SearchHealthConfig(0, 0), {"max_failures": 0, "suspend_seconds": 0}),
    (
        lambda: k.SearchHealthConfig(4294967295, 18446744073709551615),
        {"max_failures": 4294967295, "suspend_seconds": 18446744073709551615},
    ),
]


@pytest.mark.parametrize("make,values", CONSTRUCTED)
def test_constructors_store_their_arguments(make, values):
    obj = make()
    for name, want in values.items():
        assert getattr(obj, name) == want, name


BAD_CONSTRUCTIONS = [
    (lambda: k.SessionOptions(1), TypeError),
    (lambda: k.SessionOptions(model="m"), TypeError),
    (lambda: k.SessionQueueConfig(1), TypeError),
    (lambda: k.MemorySessionStore(1), TypeError),
    (lambda: k.DefaultSecurityProvider(x=1), TypeError),
    (lambda: k.DefaultParserOcrConfig(1), TypeError),
    (lambda: k.DefaultParserConfig(enabled=True), TypeError),
    (lambda: k.FileSessionStore(), TypeError),
    (lambda: k.FileSessionStore(5), TypeError),
    (lambda: k.FileSessionStore(b"dir"), TypeError),
    (lambda: k.FileMemoryStore(None), TypeError),
    (lambda: k.SkillPlugin("p", "one skill"), TypeError),
    (lambda: k.SkillPlugin("p", [1]), TypeError),
    (lambda: k.StdioTransport("prog", "-v"), TypeError),
    (lambda: k.StdioTransport("prog"), TypeError),
    (lambda: k.HttpTransport("u", 5), TypeError),
    (lambda: k.HttpTransport("u", "t", "extra"), TypeError),
    (lambda: k.UnixSocketTransport(path=1), TypeError),
    (lambda: k.SearchConfig(None), TypeError),
    (lambda: k.SearchConfig(-1), OverflowError),
    (lambda: k.SearchConfig(1.5), TypeError),
    (lambda: k.SearchConfig(10, k.SearchEngineConfig()), TypeError),
    (lambda: k.SearchEngineConfig(1), TypeError),
    (lambda: k.SearchEngineConfig(True, "1"), TypeError),
    (lambda: k.SearchEngineConfig(timeout=-1), OverflowError),
    (lambda: k.SearchHealthConfig(-1), OverflowError),
    (lambda: k.SearchHealthConfig(4294967296), OverflowError),
    (lambda: k.SearchHealthConfig(3, 18446744073709551616), OverflowError),
]


@pytest.mark.parametrize("make,error", BAD_CONSTRUCTIONS)
def test_constructors_refuse_wrong_arguments(make, error):
    with pytest.raises(error):
        make()


def test_argument_errors_name_the_argument():
    with pytest.raises(OverflowError, match="max_failures"):
        k.SearchHealthConfig(max_failures=-1)
    with pytest.raises(TypeError, match="'args'"):
        k.StdioTransport("prog", "-v")
    with pytest.raises(TypeError, match="'dir'"):
        k.FileSessionStore(5)


# ---------------------------------------------------------------------------------------------
# Setters.

# (factory, property, value assigned, value read back)
ACCEPTED = [
    (k.SessionOptions, "model", "openai/gpt-4o", "openai/gpt-4o"),
    (k.SessionOptions, "model", None, None),
    (k.SessionOptions, "builtin_skills", True, True),
    (k.SessionOptions, "skill_dirs", ["a", "b"], ["a", "b"]),
    (k.SessionOptions, "skill_dirs", ("a",), ["a"]),
    (k.SessionOptions, "skill_dirs", [], []),
    (k.SessionOptions, "agent_dirs", ["x"], ["x"]),
    (k.SessionOptions, "auto_compact", True, True),
    (k.SessionOptions, "auto_compact_threshold", 0.7, 0.699999988079071),
    (k.SessionOptions, "auto_compact_threshold", 2, 2.0),
    (k.SessionOptions, "auto_compact_threshold", None, None),
    (k.SessionOptions, "role", "a reviewer", "a reviewer"),
    (k.SessionOptions, "guidelines", "", ""),
    (k.SessionOptions, "response_style", "terse", "terse"),
    (k.SessionOptions, "extra", None, None),
    (k.SessionOptions, "max_tool_rounds", 0, 0),
    (k.SessionOptions, "max_tool_rounds", 18446744073709551615, 18446744073709551615),
    (k.SessionOptions, "planning", True, True),
    (k.SessionOptions, "goal_tracking", False, False),
    (k.SessionOptions, "max_parse_retries", 4294967295, 4294967295),
    (k.SessionOptions, "tool_timeout_ms", 18446744073709551615, 18446744073709551615),
    (k.SessionOptions, "circuit_breaker_threshold", 3, 3),
    (k.SessionOptions, "temperature", 0.7, 0.699999988079071),
    (k.SessionOptions, "temperature", 1, 1.0),
    (k.SessionOptions, "thinking_budget", 1024, 1024),
    (k.SessionOptions, "continuation_enabled", False, False),
    (k.SessionOptions, "continuation_enabled", None, None),
    (k.SessionOptions, "max_continuation_turns", 5, 5),
    (k.SessionOptions, "session_id", "s-1", "s-1"),
    (k.SessionOptions, "auto_save", True, True),
    (k.SessionOptions, "plugins", (), []),
    (k.SessionQueueConfig, "query_max_concurrency", 8, 8),
    (k.SessionQueueConfig, "query_max_concurrency", 0, 0),
    (k.SearchConfig, "timeout", 0, 0),
    (k.SearchConfig, "health", None, None),
    (k.SearchEngineConfig, "enabled", False, False),
    (k.SearchEngineConfig, "weight", -3, -3.0),
    (k.SearchEngineConfig, "weight", float("inf"), float("inf")),
    (k.SearchEngineConfig, "timeout", 30, 30),
    (k.SearchEngineConfig, "timeout", None, None),
    (k.SearchHealthConfig, "max_failures", 4294967295, 4294967295),
    (k.SearchHealthConfig, "suspend_seconds", 18446744073709551615, 18446744073709551615),
    (k.DefaultParserOcrConfig, "enabled", True, True),
    (k.DefaultParserOcrConfig, "model", "gpt-4o", "gpt-4o"),
    (k.DefaultParserOcrConfig, "prompt", "read it", "read it"),
    (k.DefaultParserOcrConfig, "prompt", None, None),
    (k.DefaultParserOcrConfig, "max_images", 0, 0),
    (k.DefaultParserOcrConfig, "dpi", 4294967295, 4294967295),
    (k.DefaultParserConfig, "enabled", False, False),
    (k.DefaultParserConfig, "max_file_size_mb", 0, 0),
    (k.DefaultParserConfig, "ocr", None, None),
    (lambda: k.FileSessionStore("a"), "dir", "", ""),
    (lambda: k.FileMemoryStore("a"), "dir", "b", "b"),
    (lambda: k.SkillPlugin("p", ["s"]), "skills", [], []),
    (lambda: k.SkillPlugin("p"), "name", "q", "q"),
    (lambda: k.StdioTransport("p", []), "args", ("a", "b"), ["a", "b"]),
    (lambda: k.StdioTransport("p", []), "program", "q", "q"),
    (lambda: k.HttpTransport("u", "t"), "auth_token", None, None),
    (lambda: k.WebSocketTransport("u"), "auth_token", "t", "t"),
    (lambda: k.WebSocketTransport("u"), "url", "v", "v"),
    (lambda: k.UnixSocketTransport("p"), "path", "q", "q"),
]


@pytest.mark.parametrize("make,name,value,want", ACCEPTED)
def test_setters_store_what_they_accept(make, name, value, want):
    obj = make()
    setattr(obj, name, value)
    assert getattr(obj, name) == want
    if isinstance(want, float):
        assert type(getattr(obj, name)) is float


# (factory, property, refused value, exception)
REFUSED = [
    (k.SessionOptions, "model", 5, TypeError),
    (k.SessionOptions, "model", b"bytes", TypeError),
    (k.SessionOptions, "builtin_skills", 1, TypeError),
    (k.SessionOptions, "builtin_skills", None, TypeError),
    (k.SessionOptions, "auto_compact", 0, TypeError),
    (k.SessionOptions, "planning", "yes", TypeError),
    (k.SessionOptions, "auto_save", None, TypeError),
    (k.SessionOptions, "continuation_enabled", 1, TypeError),
    (k.SessionOptions, "skill_dirs", "dir", TypeError),
    (k.SessionOptions, "skill_dirs", None, TypeError),
    (k.SessionOptions, "skill_dirs", ["a", 1], TypeError),
    (k.SessionOptions, "agent_dirs", 3, TypeError),
    (k.SessionOptions, "plugins", "plugin", TypeError),
    (k.SessionOptions, "plugins", None, TypeError),
    (k.SessionOptions, "queue_config", object(), TypeError),
    (k.SessionOptions, "queue_config", k.SearchConfig(), TypeError),
    (k.SessionOptions, "auto_compact_threshold", "0.5", TypeError),
    (k.SessionOptions, "temperature", [1], TypeError),
    (k.SessionOptions, "max_tool_rounds", -1, OverflowError),
    (k.SessionOptions, "max_tool_rounds", 18446744073709551616, OverflowError),
    (k.SessionOptions, "max_tool_rounds", 1.0, TypeError),
    (k.SessionOptions, "max_parse_retries", 4294967296, OverflowError),
    (k.SessionOptions, "circuit_breaker_threshold", -1, OverflowError),
    (k.SessionOptions, "max_continuation_turns", "3", TypeError),
    (k.SessionOptions, "thinking_budget", 2.5, TypeError),
    (k.SessionOptions, "tool_timeout_ms", 18446744073709551616, OverflowError),
    (k.SessionOptions, "session_id", 7, TypeError),
    (k.SessionQueueConfig, "query_max_concurrency", -1, OverflowError),
    (k.SessionQueueConfig, "query_max_concurrency", None, TypeError),
    (k.SearchConfig, "timeout", None, TypeError),
    (k.SearchConfig, "timeout", -1, OverflowError),
    (k.SearchConfig, "health", k.SearchEngineConfig(), TypeError),
    (k.SearchEngineConfig, "enabled", 1, TypeError),
    (k.SearchEngineConfig, "weight", None, TypeError),
    (k.SearchEngineConfig, "timeout", -5, OverflowError),
    (k.SearchHealthConfig, "max_failures", 4294967296, OverflowError),
    (k.SearchHealthConfig, "max_failures", -1, OverflowError),
    (k.SearchHealthConfig, "suspend_seconds", 1.0, TypeError),
    (k.DefaultParserOcrConfig, "model", 5, TypeError),
    (k.DefaultParserOcrConfig, "enabled", None, TypeError),
    (k.DefaultParserOcrConfig, "dpi", 4294967296, OverflowError),
    (k.DefaultParserOcrConfig, "max_images", -1, OverflowError),
    (k.DefaultParserConfig, "max_file_size_mb", -1, OverflowError),
    (k.DefaultParserConfig, "max_file_size_mb", "50", TypeError),
    (k.DefaultParserConfig, "ocr", k.DefaultParserConfig(), TypeError),
    (k.DefaultParserConfig, "enabled", 1, TypeError),
    (lambda: k.FileSessionStore("a"), "dir", None, TypeError),
    (lambda: k.SkillPlugin("p", ["s"]), "skills", None, TypeError),
    (lambda: k.SkillPlugin("p", ["s"]), "skills", "s", TypeError),
    (lambda: k.StdioTransport("p", ["a"]), "args", "a", TypeError),
    (lambda: k.HttpTransport("u", "t"), "auth_token", 5, TypeError),
    (lambda: k.UnixSocketTransport("p"), "path", None, TypeError),
]


def snapshot(obj, name):
    value = getattr(obj, name)
    return (
        repr(value)
        if hasattr(value, "__class__") and type(value).__module__ == "kelvra_code"
        else value
    )


@pytest.mark.parametrize("make,name,value,error", REFUSED)
def test_setters_refuse_wrong_values_and_keep_the_old_one(make, name, value, error):
    obj = make()
    before = snapshot(obj, name)
    with pytest.raises(error):
        setattr(obj, name, value)
    assert snapshot(obj, name) == before


def test_setter_errors_name_value_or_the_property():
    with pytest.raises(TypeError, match="'value'"):
        k.SessionOptions().builtin_skills = 1
    with pytest.raises(OverflowError, match="'max_failures'"):
        k.SearchHealthConfig().max_failures = -1
    with pytest.raises(TypeError, match="'health'"):
        k.SearchConfig().health = 1


def writable_properties():
    for make, _, _, _ in ACCEPTED:
        obj = make()
        for name, prop in vars(type(obj)).items():
            if isinstance(prop, property) and prop.fset is not None:
                yield pytest.param(make, name, id=f"{type(obj).__name__}.{name}")


@pytest.mark.parametrize("make,name", sorted(set(writable_properties()), key=lambda p: p.id))
def test_deleting_a_property_is_refused_and_keeps_the_value(make, name):
    obj = make()
    before = snapshot(obj, name)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, name)
    assert snapshot(obj, name) == before


# ---------------------------------------------------------------------------------------------
# Representations.


def options_with(**values):
    options = k.SessionOptions()
    for name, value in values.items():
        setattr(options, name, value)
    return options


def queue_with(*calls):
    config = k.SessionQueueConfig()
    for name, *args in calls:
        getattr(config, name)(*args)
    return config


FRESH_OPTIONS = (
    "SessionOptions(model=None, builtin_skills=false, queue_config=None, "
    "auto_compact=false, memory_store=None, session_store=None, security_provider=None, "
    "document_parser_registry=None, inline_skills=0)"
)

REPRS = [
    (k.SessionOptions, FRESH_OPTIONS),
    (
        lambda: options_with(model="openai/gpt-4o", builtin_skills=True),
        FRESH_OPTIONS.replace("model=None", 'model=Some("openai/gpt-4o")').replace(
            "builtin_skills=false", "builtin_skills=true"
        ),
    ),
    (
        lambda: options_with(model='a "b"\n'),
        FRESH_OPTIONS.replace("model=None", r'model=Some("a \"b\"\n")'),
    ),
    (
        lambda: options_with(
            queue_config=k.SessionQueueConfig(),
            auto_compact=True,
            memory_store=5,
            session_store=k.MemorySessionStore(),
            security_provider="x",
            document_parser_registry=object(),
            plugins=[1],
            role="r",
            tovrin_transport=k.UnixSocketTransport("p"),
        ),
        "SessionOptions(model=None, builtin_skills=false, queue_config=Some(...), auto_compact=true, "
        "memory_store=Some(...), session_store=Some(...), security_provider=Some(...), "
        "document_parser_registry=Some(...), inline_skills=0)",
    ),
    (
        k.SessionQueueConfig,
        "SessionQueueConfig(query=4, execute=2, generate=1, dlq=false, metrics=false)",
    ),
    (
        lambda: queue_with(("with_lane_features",)),
        "SessionQueueConfig(query=4, execute=2, generate=1, dlq=true, metrics=true)",
    ),
    (
        lambda: queue_with(
            ("set_query_concurrency", 0),
            ("set_execute_concurrency", 7),
            ("set_generate_concurrency", 3),
            ("enable_metrics",),
        ),
        "SessionQueueConfig(query=0, execute=7, generate=3, dlq=false, metrics=true)",
    ),
    (
        lambda: queue_with(("enable_dlq",), ("enable_alerts",), ("set_timeout", 5)),
        "SessionQueueConfig(query=4, execute=2, generate=1, dlq=true, metrics=false)",
    ),
    (k.SearchConfig, "SearchConfig(timeout=10, engines=0, health=false)"),
    (
        lambda: k.SearchConfig(3, k.SearchHealthConfig()),
        "SearchConfig(timeout=3, engines=0, health=true)",
    ),
    (k.SearchEngineConfig, "SearchEngineConfig(enabled=true, weight=1, timeout=None)"),
    (
        lambda: k.SearchEngineConfig(False, 0.5, 30),
        "SearchEngineConfig(enabled=false, weight=0.5, timeout=Some(30))",
    ),
    (
        lambda: k.SearchEngineConfig(weight=1e-7),
        "SearchEngineConfig(enabled=true, weight=0.0000001, timeout=None)",
    ),
    (
        lambda: k.SearchEngineConfig(weight=1e20),
        "SearchEngineConfig(enabled=true, weight=100000000000000000000, timeout=None)",
    ),
    (
        lambda: k.SearchEngineConfig(weight=-2.5),
        "SearchEngineConfig(enabled=true, weight=-2.5, timeout=None)",
    ),
    (
        lambda: k.SearchEngineConfig(weight=float("nan")),
        "SearchEngineConfig(enabled=true, weight=NaN, timeout=None)",
    ),
    (
        lambda: k.SearchEngineConfig(weight=float("-inf")),
        "SearchEngineConfig(enabled=true, weight=-inf, timeout=None)",
    ),
    (k.SearchHealthConfig, "SearchHealthConfig(max_failures=3, suspend_seconds=60)"),
    (
        k.DefaultParserOcrConfig,
        "DefaultParserOcrConfig(enabled=false, model=None, max_images=8, dpi=144)",
    ),
    (
        lambda: setting(k.DefaultParserOcrConfig(), model="gpt-4o", prompt="secret", enabled=True),
        'DefaultParserOcrConfig(enabled=true, model=Some("gpt-4o"), max_images=8, dpi=144)',
    ),
    (
        lambda: setting(k.DefaultParserOcrConfig(), model="a\tb\\c\x01\u0301"),
        r'DefaultParserOcrConfig(enabled=false, model=Some("a\tb\\c\u{1}\u{301}"), max_images=8, '
        r"dpi=144)",
    ),
    (k.DefaultParserConfig, "DefaultParserConfig(enabled=true, max_file_size_mb=50, ocr=None)"),
    (
        lambda: setting(
            k.DefaultParserConfig(),
            ocr=k.DefaultParserOcrConfig(),
            enabled=False,
            max_file_size_mb=7,
        ),
        "DefaultParserConfig(enabled=false, max_file_size_mb=7, ocr=Some(...))",
    ),
    (k.MemorySessionStore, "MemorySessionStore()"),
    (k.DefaultSecurityProvider, "DefaultSecurityProvider()"),
    (lambda: k.FileSessionStore("./sessions"), 'FileSessionStore(dir="./sessions")'),
    (lambda: k.FileMemoryStore('it\'s "here"'), 'FileMemoryStore(dir="it\'s \\"here\\"")'),
    (lambda: k.SkillPlugin("p"), 'SkillPlugin(name="p", skills=[0 entries])'),
    (
        lambda: k.SkillPlugin("p", ["---\nname: s\n---\nbody"]),
        'SkillPlugin(name="p", skills=[1 entries])',
    ),
    (
        lambda: k.StdioTransport("harness", ["a", "b c", 'q"']),
        r'StdioTransport(program="harness", args=["a", "b c", "q\""])',
    ),
    (lambda: k.StdioTransport("harness", []), 'StdioTransport(program="harness", args=[])'),
    (
        lambda: k.HttpTransport("http://127.0.0.1:1", "secret-token"),
        'HttpTransport(url="http://127.0.0.1:1")',
    ),
    (lambda: k.WebSocketTransport("ws://h", "secret-token"), 'WebSocketTransport(url="ws://h")'),
    # A password in the URL's user-info is never shown either (the property keeps it).
    (
        lambda: k.HttpTransport("https://user:sk-pw@h:8443/p?q=a@b"),
        'HttpTransport(url="https://h:8443/p?q=a@b")',
    ),
    (lambda: k.WebSocketTransport("wss://sk-pw@h/s"), 'WebSocketTransport(url="wss://h/s")'),
    (lambda: k.UnixSocketTransport("/run/h.sock"), 'UnixSocketTransport(path="/run/h.sock")'),
]


def setting(obj, **values):
    for name, value in values.items():
        setattr(obj, name, value)
    return obj


@pytest.mark.parametrize("make,want", REPRS)
def test_representations(make, want):
    assert repr(make()) == want
    # No class writes a __str__ of its own: str is the representation.
    assert str(make()) == want


def test_inline_skills_are_counted_in_call_order_without_checks():
    options = k.SessionOptions()
    assert options.add_instruction("style", "Write short functions.") is None
    options.add_instruction(name="style", content="")
    options.add_persona("", content="You are terse.")
    assert repr(options).endswith("inline_skills=3)")
    with pytest.raises(TypeError):
        options.add_persona("p")
    with pytest.raises(TypeError):
        options.add_instruction("n", 5)
    assert repr(options).endswith("inline_skills=3)")


# ---------------------------------------------------------------------------------------------
# Copies and identities.


def test_lists_read_out_are_copies():
    options = k.SessionOptions()
    options.skill_dirs.append("x")
    assert options.skill_dirs == []
    plugin = k.SkillPlugin("p", ["s"])
    plugin.skills.append("t")
    assert plugin.skills == ["s"]
    transport = k.StdioTransport("p", ["a"])
    transport.args.clear()
    assert transport.args == ["a"]
    marker = object()
    options.plugins = [marker, plugin]
    read = options.plugins
    read.pop()
    assert options.plugins[0] is marker and options.plugins[1] is plugin


def test_any_object_properties_keep_the_very_object():
    options = k.SessionOptions()
    for name in [
        "memory_store",
        "session_store",
        "security_provider",
        "document_parser_registry",
        "tovrin_transport",
    ]:
        value = object()
        setattr(options, name, value)
        assert getattr(options, name) is value
        setattr(options, name, None)
        assert getattr(options, name) is None
    options.memory_store = 5
    assert options.memory_store == 5


def test_queue_config_is_copied_in_and_out_of_options():
    options = k.SessionOptions()
    config = k.SessionQueueConfig()
    config.set_query_concurrency(9)
    options.queue_config = config
    config.set_query_concurrency(1)
    read = options.queue_config
    assert read.query_max_concurrency == 9
    read.with_lane_features()
    assert repr(options.queue_config).endswith("dlq=false, metrics=false)")
    assert options.queue_config is not options.queue_config
    options.queue_config = None
    assert options.queue_config is None


def test_health_and_engines_are_copied_in_and_out_of_search_config():
    health = k.SearchHealthConfig(5, 10)
    search = k.SearchConfig(health=health)
    health.max_failures = 1
    assert search.health.max_failures == 5
    read = search.health
    read.suspend_seconds = 99
    assert search.health.suspend_seconds == 10
    search.health = None
    assert repr(search) == "SearchConfig(timeout=10, engines=0, health=false)"

    engine = k.SearchEngineConfig(weight=2)
    search.set_engine("ddg", engine)
    engine.weight = 3
    got = search.get_engine("ddg")
    assert got.weight == 2.0
    got.weight = 4
    assert search.get_engine("ddg").weight == 2.0


def test_search_engines_are_stored_by_exact_name():
    search = k.SearchConfig()
    search.set_engine("ddg", k.SearchEngineConfig(weight=1))
    search.set_engine("ddg", k.SearchEngineConfig(weight=5))
    search.set_engine("DDG", k.SearchEngineConfig(enabled=False))
    assert sorted(search.engine_names()) == ["DDG", "ddg"]
    assert search.get_engine("ddg").weight == 5.0
    assert search.get_engine("DDG").enabled is False
    assert search.get_engine("bing") is None
    assert repr(search) == "SearchConfig(timeout=10, engines=2, health=false)"
    with pytest.raises(TypeError):
        search.set_engine("x", k.SearchHealthConfig())
    with pytest.raises(TypeError):
        search.set_engine(1, k.SearchEngineConfig())
    assert sorted(search.engine_names()) == ["DDG", "ddg"]


def test_ocr_settings_are_copied_in_and_out_of_parser_config():
    config = k.DefaultParserConfig()
    ocr = k.DefaultParserOcrConfig()
    ocr.model = "m"
    config.ocr = ocr
    ocr.model = "changed"
    assert config.ocr.model == "m"
    read = config.ocr
    read.dpi = 300
    assert config.ocr.dpi == 144
    config.ocr = None
    assert repr(config).endswith("ocr=None)")


def test_holders_are_plain_values_shared_by_reference_from_options():
    options = k.SessionOptions()
    store = k.FileSessionStore("./a")
    options.session_store = store
    store.dir = "./b"
    assert options.session_store.dir == "./b"


def test_an_old_value_is_let_go_after_the_options_are_changed():
    # A finaliser of the replaced object may read the options it was held by.
    options = k.SessionOptions()
    seen = []

    class Store:
        def __del__(self):
            seen.append(repr(options))

    options.memory_store = Store()
    options.memory_store = None
    assert seen == [FRESH_OPTIONS]


# ---------------------------------------------------------------------------------------------
# SessionQueueConfig's methods and its lane names.


def test_queue_methods_change_the_settings_they_name():
    config = k.SessionQueueConfig()
    assert config.with_lane_features() is None
    config.enable_dlq()  # clears the size set by with_lane_features; the queue stays on
    assert repr(config).endswith("dlq=true, metrics=true)")
    config.query_max_concurrency = 8
    other = k.SessionQueueConfig()
    other.set_query_concurrency(8)
    assert config.query_max_concurrency == other.query_max_concurrency == 8
    config.enable_dlq(max_size=0)
    config.set_timeout(0)
    config.set_lane_handler("execute", "external")
    config.set_lane_handler("execute", "hybrid", 5000)
    config.set_lane_handler(lane="control", mode="internal", timeout_ms=0)


LANE_ERRORS = [
    (
        ("Query", "internal"),
        ValueError,
        "^Invalid lane 'Query'. Must be: control, query, execute, or generate$",
    ),
    ((" query", "internal"), ValueError, "^Invalid lane ' query'."),
    (
        ("query", "auto"),
        ValueError,
        "^Invalid handler mode 'auto'. Must be: internal, external, or hybrid$",
    ),
    (("query", "External"), ValueError, "^Invalid handler mode 'External'."),
    (("bad", "worse"), ValueError, "^Invalid lane 'bad'."),
    ((1, "internal"), TypeError, "'lane'"),
    (("query", None), TypeError, "'mode'"),
    (("query", "internal", None), TypeError, "'timeout_ms'"),
    (("query", "internal", -1), OverflowError, "'timeout_ms'"),
]


@pytest.mark.parametrize("args,error,message", LANE_ERRORS)
def test_set_lane_handler_refuses_bad_names(args, error, message):
    config = k.SessionQueueConfig()
    with pytest.raises(error, match=message):
        config.set_lane_handler(*args)


QUEUE_ARGUMENT_ERRORS = [
    ("set_query_concurrency", (-1,), OverflowError),
    ("set_execute_concurrency", (2**64,), OverflowError),
    ("set_generate_concurrency", ("1",), TypeError),
    ("set_timeout", (None,), TypeError),
    ("enable_dlq", (-1,), OverflowError),
    ("enable_dlq", (1.0,), TypeError),
    ("enable_metrics", (True,), TypeError),
    ("set_query_concurrency", (), TypeError),
]


@pytest.mark.parametrize("method,args,error", QUEUE_ARGUMENT_ERRORS)
def test_queue_methods_refuse_wrong_arguments(method, args, error):
    config = k.SessionQueueConfig()
    with pytest.raises(error):
        getattr(config, method)(*args)
    assert repr(config) == repr(k.SessionQueueConfig())


# ---------------------------------------------------------------------------------------------
# Docstrings and signatures as Python sees them.

DOCS = [
    (k.SessionOptions, "()", "Per-session configuration options."),
    (k.SessionQueueConfig, "()", "Configuration for the session lane queue."),
    (
        k.SearchConfig,
        "(timeout=10, health=None)",
        "Search engine configuration (kelvra-search integration).",
    ),
    (
        k.SearchEngineConfig,
        "(enabled=True, weight=1.0, timeout=None)",
        "Configuration for a search engine.",
    ),
    (
        k.SearchHealthConfig,
        "(max_failures=3, suspend_seconds=60)",
        "Health monitor configuration for search engines.",
    ),
    (
        k.FileSessionStore,
        "(dir)",
        "File-backed session store \u2014 persists sessions to disk for later resumption.",
    ),
    (k.MemorySessionStore, "()", "In-memory (non-persistent) session store."),
    (k.FileMemoryStore, "(dir)", "File-backed long-term memory store."),
    (
        k.DefaultSecurityProvider,
        "()",
        "Default security provider: input taint tracking + output sanitisation.",
    ),
    (
        k.SkillPlugin,
        "(name, skills=None)",
        "Skill-only plugin \u2014 injects custom skills into the session's skill registry",
    ),
    (k.StdioTransport, "(program, args)", "Stdio transport for TOVRIN (Tovrin Protocol)."),
    (k.HttpTransport, "(url, auth_token=None)", "HTTP transport for TOVRIN (Tovrin Protocol)."),
    (
        k.WebSocketTransport,
        "(url, auth_token=None)",
        "WebSocket transport for TOVRIN (Tovrin Protocol).",
    ),
    (k.UnixSocketTransport, "(path)", "Unix socket transport for TOVRIN (Tovrin Protocol)."),
    (k.DefaultParserOcrConfig, "()", None),
    (k.DefaultParserConfig, "()", None),
]


@pytest.mark.parametrize("cls,signature,first_line", DOCS, ids=lambda v: getattr(v, "__name__", ""))
def test_class_docstrings_and_constructor_signatures(cls, signature, first_line):
    assert cls.__text_signature__ == signature
    assert str(inspect.signature(cls)) == signature
    if first_line is None:
        assert cls.__doc__ is None
    else:
        assert cls.__doc__.split("\n")[0] == first_line


METHOD_DOCS = [
    (
        k.SessionQueueConfig.with_lane_features,
        "(self)",
        "Enable all lane features (DLQ, metrics, alerts) with sensible defaults.",
    ),
    (
        k.SessionQueueConfig.set_query_concurrency,
        "(self, n)",
        "Set max concurrency for Query lane (default: 4).",
    ),
    (
        k.SessionQueueConfig.set_execute_concurrency,
        "(self, n)",
        "Set max concurrency for Execute lane (default: 2).",
    ),
    (
        k.SessionQueueConfig.set_generate_concurrency,
        "(self, n)",
        "Set max concurrency for Generate lane (default: 1).",
    ),
    (
        k.SessionQueueConfig.enable_dlq,
        "(self, max_size=None)",
        "Enable dead letter queue with optional max size.",
    ),
    (k.SessionQueueConfig.enable_metrics, "(self)", "Enable metrics collection."),
    (k.SessionQueueConfig.enable_alerts, "(self)", "Enable queue alerts."),
    (
        k.SessionQueueConfig.set_timeout,
        "(self, timeout_ms)",
        "Set default timeout for commands (ms).",
    ),
    (
        k.SessionQueueConfig.set_lane_handler,
        "(self, lane, mode, timeout_ms=60000)",
        "Configure how a specific lane handles tasks.",
    ),
    (k.SearchConfig.set_engine, "(self, name, config)", "Set engine configuration."),
    (k.SearchConfig.get_engine, "(self, name)", "Get engine configuration."),
    (k.SearchConfig.engine_names, "(self)", "Get all engine names."),
    (
        k.SessionOptions.add_instruction,
        "(self, name, content)",
        "Register an instruction skill programmatically.",
    ),
    (
        k.SessionOptions.add_persona,
        "(self, name, content)",
        "Register a persona skill programmatically.",
    ),
    (k.builtin_skills, "()", "Return a list of built-in skills compiled into the library."),
]


@pytest.mark.parametrize(
    "fn,signature,first_line", METHOD_DOCS, ids=lambda v: getattr(v, "__name__", "")
)
def test_method_docstrings_and_signatures(fn, signature, first_line):
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__.split("\n")[0] == first_line


def test_property_docstrings():
    assert (
        k.SessionQueueConfig.query_max_concurrency.__doc__
        == "Set max concurrency for Query lane (default: 4)."
    )
    assert k.SessionOptions.builtin_skills.__doc__ == "Enable built-in skills."
    assert k.SessionOptions.extra.__doc__ == "Freeform extra instructions appended at the end."
    for cls in [
        k.SearchConfig,
        k.SearchEngineConfig,
        k.SearchHealthConfig,
        k.FileSessionStore,
        k.SkillPlugin,
        k.HttpTransport,
        k.DefaultParserConfig,
        k.DefaultParserOcrConfig,
    ]:
        for name, prop in vars(cls).items():
            if isinstance(prop, property):
                assert prop.__doc__ is None, f"{cls.__name__}.{name}"
