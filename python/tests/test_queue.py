"""The session's lane queue from Python: its stats, metrics and dead letters as dicts, Python
callables run in lanes with their results and failures, and lanes that hand their commands to
the host, which completes them by id."""

import datetime
import math
import threading
import time

import pytest

from kelvra_code import SessionQueueConfig
from scripted import agent, provider  # noqa: F401  (the fixtures)

LANES = ["Control", "Query", "Execute", "Generate"]


def queue_config():
    config = SessionQueueConfig()
    config.with_lane_features()
    return config


@pytest.fixture
def session(agent, tmp_path):
    return agent.session(str(tmp_path), queue_config=queue_config(), permissive=True)


def wait_for(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("condition not met in time")


def test_a_session_without_a_queue_reports_empty_shapes_and_refuses_submissions(agent, tmp_path):
    session = agent.session(str(tmp_path))
    assert session.has_queue() is False
    assert session.queue_stats() == {
        "total_pending": 0,
        "total_active": 0,
        "external_pending": 0,
        "lanes": {},
    }
    assert session.queue_metrics() is None
    assert session.dead_letters() == []
    assert session.pending_external_tasks() == []
    assert session.complete_external_task("any-1") is False
    assert session.set_lane_handler("query", "external") is None
    with pytest.raises(RuntimeError, match="^submit failed: No queue configured on this session$"):
        session.submit("query", lambda: 1)
    with pytest.raises(
        RuntimeError, match="^submit_batch failed: No queue configured on this session$"
    ):
        session.submit_batch("query", [])


def test_stats_show_every_lane_with_its_load_and_handler(session):
    assert session.has_queue() is True
    stats = session.queue_stats()
    assert list(stats) == ["total_pending", "total_active", "external_pending", "lanes"]
    assert sorted(stats["lanes"]) == sorted(LANES)
    for lane in stats["lanes"].values():
        assert sorted(lane) == ["active", "handler_mode", "max_concurrency", "pending"]
        assert lane["handler_mode"] == "Internal"
    assert stats["lanes"]["Query"]["max_concurrency"] == 4
    assert stats["lanes"]["Generate"]["max_concurrency"] == 1
    assert session.set_lane_handler("query", "external", 5000) is None
    assert session.set_lane_handler("generate", "hybrid") is None
    lanes = session.queue_stats()["lanes"]
    assert [lanes[name]["handler_mode"] for name in LANES] == [
        "Internal",
        "External",
        "Internal",
        "Hybrid",
    ]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.set_lane_handler("fast"), "fast"),
        (lambda s: s.set_lane_handler("query", "remote"), "remote"),
        (lambda s: s.submit("Query", lambda: 1), "Query"),
        (lambda s: s.submit_batch("skill", []), "skill"),
    ],
)
def test_unknown_lane_and_mode_names_are_refused(session, call, message):
    with pytest.raises(ValueError, match=message):
        call(session)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.set_lane_handler("query", "internal", -1),
        lambda s: s.complete_external_task("t", result=[1, 2]),
        lambda s: s.complete_external_task(7),
        lambda s: s.complete_external_task("t", error=3),
        lambda s: s.submit_batch("query", "abc"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused(session, call):
    with pytest.raises((TypeError, OverflowError)):
        call(session)


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"a": 1, "b": [True, None]}, {"a": 1, "b": [True, None]}),
        ((1, "two", 3.5), [1, "two", 3.5]),
        ({1: "x"}, {"1": "x"}),
        (None, None),
        ("text ü", "text ü"),
    ],
)
def test_a_submitted_callable_returns_its_value_through_json(session, value, expected):
    assert session.submit("execute", lambda: value) == expected


def test_a_callable_runs_on_a_runtime_thread_and_may_wait_on_the_session(session):
    seen = {}

    def work():
        seen["thread"] = threading.get_ident()
        seen["stats"] = session.queue_stats()
        return "done"

    assert session.submit("query", work) == "done"
    assert seen["thread"] != threading.get_ident()
    assert seen["stats"]["lanes"]["Query"]["active"] == 1


def raise_boom():
    raise ValueError("boom")


@pytest.mark.parametrize(
    "callable_, cause",
    [
        (
            lambda: {1, 2},
            "Failed to serialize result: TypeError: Object of type set is not JSON serializable",
        ),
        (lambda: math.nan, "Failed to parse json: "),
        (raise_boom, "Python callable failed: ValueError: boom"),
        (5, "Python callable failed: TypeError: 'int' object is not callable"),
    ],
)
def test_a_failing_callable_fails_its_command_not_the_queue(session, callable_, cause):
    with pytest.raises(RuntimeError) as raised:
        session.submit("control", callable_)
    message = str(raised.value)
    assert message.startswith("command failed: ") and cause in message
    assert session.submit("control", lambda: "still serving") == "still serving"


def test_a_command_that_keeps_failing_is_retried_then_dead_lettered(session):
    runs = []

    def failing():
        runs.append(1)
        raise RuntimeError("always")

    with pytest.raises(RuntimeError, match="Python callable failed: RuntimeError: always"):
        session.submit("execute", failing)
    (letter,) = session.dead_letters()
    assert list(letter) == [
        "command_id",
        "command_type",
        "lane_id",
        "error",
        "attempts",
        "failed_at",
    ]
    assert letter["command_type"] == "python"
    assert letter["lane_id"] == "skill"
    assert "Python callable failed: RuntimeError: always" in letter["error"]
    assert letter["attempts"] == len(runs) > 1
    failed_at = datetime.datetime.fromisoformat(letter["failed_at"].replace("Z", "+00:00"))
    assert failed_at.utcoffset() == datetime.timedelta(0)


def test_metrics_come_as_sorted_maps_of_numbers(session):
    session.submit("query", lambda: 1)
    with pytest.raises(RuntimeError):
        session.submit("query", raise_boom)
    metrics = session.queue_metrics()
    assert list(metrics) == ["counters", "gauges", "histograms"]
    assert metrics["counters"], metrics
    for name in ("counters", "gauges", "histograms"):
        assert list(metrics[name]) == sorted(metrics[name], key=lambda k: k.encode())
    assert all(isinstance(v, int) for v in metrics["counters"].values())
    assert all(isinstance(v, (int, float)) for v in metrics["gauges"].values())
    for stats in metrics["histograms"].values():
        assert list(stats) == ["count", "sum", "min", "max", "mean", "p50", "p90", "p95", "p99"]
        if stats["count"] == 0:
            assert stats["min"] == 0 and stats["max"] == 0
        else:
            assert stats["min"] <= stats["mean"] <= stats["max"]


def test_metrics_are_none_when_the_queue_keeps_none(agent, tmp_path):
    session = agent.session(str(tmp_path), queue_config=SessionQueueConfig())
    assert session.has_queue() is True
    assert session.queue_metrics() is None
    assert session.dead_letters() == []


def test_a_batch_returns_results_in_input_order(session):
    release = threading.Event()

    def slow():
        release.wait(30)
        return "first"

    def fast():
        release.set()
        return "second"

    assert session.submit_batch("query", [slow, fast, lambda: (3,)]) == ["first", "second", [3]]
    assert session.submit_batch("query", ()) == []


def test_a_batch_stops_at_the_first_failure(session):
    def second():
        raise KeyError("second one")

    with pytest.raises(RuntimeError) as raised:
        session.submit_batch("control", [lambda: 1, second, lambda: 3])
    assert str(raised.value).startswith("command failed: ")
    assert "Python callable failed: KeyError: 'second one'" in str(raised.value)


def submit_in_thread(session, lane, callable_):
    outcome = {}

    def run():
        try:
            outcome["value"] = session.submit(lane, callable_)
        except Exception as e:  # noqa: BLE001  (handed to the test)
            outcome["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


@pytest.mark.parametrize(
    "completion, expected",
    [
        ({}, {"value": {}}),
        ({"result": {"answer": [1, "two"]}}, {"value": {"answer": [1, "two"]}}),
        ({"success": False, "error": "host said no"}, {"error": "host said no"}),
        ({"success": False}, {"error": "External task failed"}),
    ],
)
def test_an_external_lane_hands_its_command_to_the_host(session, completion, expected):
    ran = []
    session.set_lane_handler("execute", "external", 30000)
    thread, outcome = submit_in_thread(session, "execute", lambda: ran.append(1))
    (task,) = wait_for(session.pending_external_tasks)
    assert list(task) == ["task_id", "session_id", "lane", "command_type", "payload", "timeout_ms"]
    assert task["lane"] == "Execute"
    assert task["command_type"] == "python"
    assert task["payload"] == {}
    assert task["timeout_ms"] == 30000
    assert task["task_id"].startswith(task["session_id"])
    assert session.queue_stats()["external_pending"] == 1
    assert session.complete_external_task(task["task_id"], **completion) is True
    # The host's answer ends the task, a refusal too: it is not handed out again under the id
    # the host has answered, and the refusal's own text reaches the submitter.
    deadline = time.monotonic() + 30
    while thread.is_alive() and time.monotonic() < deadline:
        assert session.pending_external_tasks() == []
        thread.join(0.01)
    assert not thread.is_alive()
    if "value" in expected:
        assert outcome == expected
    else:
        assert isinstance(outcome["error"], RuntimeError)
        assert str(outcome["error"]) == "command failed: " + expected["error"]
    assert ran == []
    assert session.pending_external_tasks() == []
    assert session.complete_external_task(task["task_id"]) is False


def test_a_completion_that_is_not_json_is_refused(session):
    with pytest.raises(ValueError, match="^Invalid JSON: "):
        session.complete_external_task("t", result={"x": math.inf})


def test_a_hybrid_lane_announces_its_command_and_runs_it(session):
    session.set_lane_handler("generate", "hybrid")
    assert session.submit("generate", lambda: "ran inside") == "ran inside"


def test_an_external_task_nobody_completes_fails_after_its_time_out(session):
    session.set_lane_handler("control", "external", 50)
    with pytest.raises(RuntimeError, match="^command failed: "):
        session.submit("control", lambda: "never run")
    assert session.pending_external_tasks() == []
