"""What several test files share: running code in a fresh interpreter that imports the module
under test from the same place as this one."""

import os
import subprocess
import sys

import kelvra_code

MODULE_DIR = os.path.dirname(os.path.abspath(kelvra_code.__file__))


def run_python(code, timeout=120, env=None):
    """Runs `code` in a new interpreter that finds kelvra_code where the tests found it."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = MODULE_DIR + os.pathsep + environment.get("PYTHONPATH", "")
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=environment)
