import os
import sys

# Run against the module of the build tree unless one is installed and asked for.
_build = os.environ.get(
    "KELVRA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")
)
_module_dir = os.path.abspath(os.path.join(_build, "python"))
if os.environ.get("KELVRA_USE_INSTALLED") != "1" and os.path.isdir(_module_dir):
    sys.path.insert(0, _module_dir)


def pytest_sessionfinish(session):
    # The tests' MCP SDK server spawner, when one of them started it.
    helpers = sys.modules.get("helpers")
    if helpers is not None:
        helpers.stop_sdk_spawner()
