"""The tools that change a file decide on its size before reading it: a 1 GiB (sparse) file costs
`edit`, `write` and `patch` no more than their checks, whatever their arguments."""

import json
import os
import subprocess
import sys

import pytest

# One call in a fresh interpreter: its peak resident size over the host's before the call
# (ru_maxrss is the process's peak, so each row gets a process of its own).
_CALL = r"""
import json, os, resource, sys, time
sys.path.insert(0, sys.argv[1])
from kelvra_code import Agent
workspace, tool, args = sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
config = 'default_model = "anthropic/m"\nproviders {\n  name = "anthropic"\n  api_key = "k"\n'
config += '  base_url = "http://127.0.0.1:9/v1"\n  models { id = "m" }\n}\n'
session = Agent.create(config).session(workspace)
session.tool("read", {"file_path": "small.txt"})  # the host at work before the call
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
started = time.monotonic()
result = session.tool(tool, args)
seconds = time.monotonic() - started
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"exit_code": result.exit_code, "output": result.output[:400],
                  "grown_mib": (after - before) / 1024, "seconds": seconds}))
"""

GIB = 1 << 30


def module_dir():
    import kelvra_code

    return os.path.dirname(kelvra_code.__file__)


@pytest.mark.parametrize(
    "tool, args, done, says",
    [
        ("edit", {"old_string": "needle", "new_string": "pin"}, False, "over the limit of 256 MiB"),
        ("edit", {"old_string": "needle"}, False, "new_string parameter is required"),
        ("edit", {"new_string": "pin"}, False, "old_string parameter is required"),
        ("write", {"content": "four"}, True, "Wrote 4 bytes"),
        ("write", {}, False, "content parameter is required"),
        (
            "patch",
            {"diff": "--- a/big.txt\n+++ b/big.txt\n@@ -1 +1 @@\n-nothing\n+x\n"},
            False,
            "over the limit of 256 MiB",
        ),
        ("patch", {"diff": "@@ -1 +1 @@\n-needle\n+pin\n"}, False, "over the limit of 256 MiB"),
        ("patch", {}, False, "diff parameter is required"),
        ("patch", {"diff": "no hunks"}, False, "No @@ hunk headers found in diff"),
    ],
)
def test_a_one_gigabyte_file_is_judged_by_its_size_before_it_is_read(
    tmp_path, tool, args, done, says
):
    big = tmp_path / "big.txt"
    with open(big, "wb") as f:
        f.write(b"needle\n")
        f.truncate(GIB)  # the rest a hole: one line of NUL bytes, no disk
    (tmp_path / "small.txt").write_text("small\n")
    call = dict(args, file_path="big.txt")
    ran = subprocess.run(
        [sys.executable, "-c", _CALL, module_dir(), str(tmp_path), tool, json.dumps(call)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert ran.returncode == 0, ran.stderr
    got = json.loads(ran.stdout.strip().splitlines()[-1])
    assert (got["exit_code"] == 0) == done, got
    assert says in got["output"], got
    assert got["grown_mib"] < 64, got
    assert got["seconds"] < 1.0, got
    assert os.path.getsize(big) == (4 if done else GIB)
    if not done:
        with open(big, "rb") as f:
            assert f.read(7) == b"needle\n"
