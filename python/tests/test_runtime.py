"""The shared runtime and the waiting conventions, driven through the test-only probe module that
is built from the same sources as kelvra_code."""

import os
import sys

import pytest

from helpers import MODULE_DIR, THREAD_NAMES, run_python

PROBE_DIR = os.path.join(MODULE_DIR, "probe")
if not os.path.isdir(PROBE_DIR):
    pytest.skip("kelvra_code_probe is built only with the tests", allow_module_level=True)
sys.path.insert(0, PROBE_DIR)
import kelvra_code_probe as probe  # noqa: E402

# The kernel keeps the first 15 bytes of a thread name.
WORKER_NAME = "kelvra-code-worker"[:15]


def test_first_wait_starts_the_runtime_whose_threads_are_named():
    code = (
        THREAD_NAMES
        + f"""
import sys, time
sys.path.insert(0, {PROBE_DIR!r})
import kelvra_code, kelvra_code_probe
before = thread_names()
assert {WORKER_NAME!r} not in before.values(), before
assert kelvra_code_probe.wait_on_runtime() == {WORKER_NAME!r}
# Every thread the runtime started carries the name (a new thread names itself as it starts).
deadline = time.monotonic() + 30
while True:
    started = {{t: n for t, n in thread_names().items() if t not in before}}
    if started and all(n == {WORKER_NAME!r} for n in started.values()):
        break
    assert time.monotonic() < deadline, started
    time.sleep(0.01)
print("ok")
"""
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_a_wait_releases_the_interpreter_lock():
    # The callable needs the lock on a worker thread while the caller waits for it.
    assert probe.call_on_worker(lambda: "called") == "called"


def test_python_exceptions_of_callbacks_propagate_unchanged():
    with pytest.raises(ZeroDivisionError):
        probe.call_on_worker(lambda: 1 / 0)


def test_engine_threads_are_marked():
    assert probe.on_engine_thread() is False
    assert probe.call_on_worker(probe.on_engine_thread) is True
    assert probe.call_while_waiting(probe.on_engine_thread) is True
    assert probe.on_engine_thread() is False


@pytest.mark.parametrize(
    "call",
    [probe.call_on_worker, probe.call_while_waiting],
    ids=["on a worker", "on the waiting thread"],
)
def test_waiting_from_an_engine_thread_is_refused_with_the_panic_exception(call):
    panic = probe.panic_exception_type()
    with pytest.raises(BaseException) as caught:
        call(probe.wait_on_runtime)
    assert type(caught.value) is panic
    assert "Cannot wait for the engine on a thread that is running engine work" in str(caught.value)
    # Still usable afterwards.
    assert probe.wait_on_runtime() == WORKER_NAME


def test_a_callback_run_as_blocking_work_may_wait_on_the_runtime():
    assert probe.call_on_worker(probe.on_engine_thread, allow_wait=True) is False
    assert probe.call_on_worker(probe.wait_on_runtime, allow_wait=True) == WORKER_NAME


def test_engine_failures_and_foreign_exceptions_become_runtime_errors():
    with pytest.raises(RuntimeError, match="^Probe failed: Failed to read: No such file$"):
        probe.fail_in_engine("No such file", "Failed to read")
    with pytest.raises(RuntimeError):
        probe.throw_unknown()


def test_panic_exception_is_a_base_exception_outside_the_module():
    panic = probe.panic_exception_type()
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert panic.__name__ == "PanicException"
    with pytest.raises(BaseException, match="^broken$") as caught:
        probe.panic("broken")
    assert type(caught.value) is panic
