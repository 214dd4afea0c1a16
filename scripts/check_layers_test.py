"""Tests of scripts/check-layers: it passes on the tree as it stands and fails on each kind of
break planted in a copy of it."""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "check-layers"


def load_checker():
    """The script as a module, so that most cases run it without starting an interpreter each."""
    loader = importlib.machinery.SourceFileLoader("check_layers", str(SCRIPT))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[loader.name] = module  # its dataclasses look their module up
    loader.exec_module(module)
    return module


CHECKER = load_checker()


def copy_tree(dest: Path) -> Path:
    """The README, the build files and the code of the tree, without build trees or git."""

    def ignore(folder, names):
        top = Path(folder) == ROOT
        return [
            n
            for n in names
            if n.startswith(".")
            or (top and n.startswith("build"))
            or (
                (Path(folder) / n).is_file()
                and not n.endswith((".cpp", ".hpp", ".h", ".md", "CMakeLists.txt"))
            )
        ]

    shutil.copytree(ROOT, dest, ignore=ignore)
    return dest


def link_tree(source: Path, dest: Path) -> Path:
    """A copy of `source` whose files are hard links to its own: made at once, and safe to plant
    in as long as files are changed through rewrite(), which gives the changed one its own inode."""
    shutil.copytree(source, dest, copy_function=os.link)
    return dest


def run_script(root: Path) -> subprocess.CompletedProcess:
    """The script as the build runs it, in an interpreter of its own."""
    return subprocess.run(
        [sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True, timeout=120
    )


def run(root: Path) -> subprocess.CompletedProcess:
    """The script's main() on `root`, in this process, with what it writes."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = CHECKER.main(["check-layers", str(root)])
    return subprocess.CompletedProcess(
        [str(SCRIPT), str(root)], code, out.getvalue(), err.getvalue()
    )


def rewrite(path: Path, text: str) -> None:
    # Unlinked first, so that the pristine tree the file is linked from keeps its text.
    path.unlink()
    path.write_text(text, encoding="utf-8")


def append(path: Path, text: str) -> None:
    rewrite(path, path.read_text(encoding="utf-8") + text)


def replace(path: Path, old: str, new: str) -> None:
    text = path.read_text(encoding="utf-8")
    assert old in text, f"{old!r} not in {path}"
    rewrite(path, text.replace(old, new, 1))


@pytest.fixture(scope="module")
def pristine(tmp_path_factory) -> Path:
    return copy_tree(tmp_path_factory.mktemp("pristine") / "tree")


def test_the_tree_keeps_its_layers(pristine):
    result = run_script(pristine)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.startswith("check-layers: "), result.stdout


def test_a_break_fails_the_script_with_its_message(pristine, tmp_path):
    root = link_tree(pristine, tmp_path / "tree")
    plant_unknown_target(root)
    result = run_script(root)
    assert result.returncode == 1
    assert "core/hooks declares kelvra_core_nothing, which no module defines" in result.stderr
    assert result.stderr.endswith("check-layers: 1 problem(s)\n"), result.stderr


def test_planting_in_a_linked_copy_leaves_the_pristine_tree_alone(pristine, tmp_path):
    root = link_tree(pristine, tmp_path / "tree")
    plant_back_reference(root)
    replace(root / "core/hooks/CMakeLists.txt", "DEPS", "DEPS kelvra_core_nothing")
    for rel in ("core/events/agent_event.hpp", "core/hooks/CMakeLists.txt"):
        assert (pristine / rel).read_bytes() == (ROOT / rel).read_bytes(), rel


def plant_back_reference(root):
    # The oldest cycle: the event vocabulary reaching up into the queue that carries it.
    append(root / "core/events/agent_event.hpp", '#include "core/queue/session_queue.hpp"\n')


def plant_declared_back_reference(root):
    # Declaring the upward dependency does not make it right: the layers forbid it.
    append(root / "core/llm/types.hpp", '#include "core/agent/agent_loop.hpp"\n')
    replace(root / "core/llm/CMakeLists.txt", "DEPS", "DEPS kelvra_core_agent")


def plant_undeclared_peer(root):
    # Both stand on the lowest core line; neither declares the other.
    append(root / "core/hooks/engine.cpp", '#include "core/skills/skill.hpp"\n')


def plant_undeclared_lower(root):
    # Lower, but not declared.
    append(root / "core/tools/registry.cpp", '#include "core/hooks/engine.hpp"\n')


def plant_test_reaching_up(root):
    append(root / "core/hooks/engine_test.cpp", '#include "core/agent/agent_loop.hpp"\n')


def plant_internal_of_another_module(root):
    # Declared and lower, but internal/ headers stay inside their own module.
    append(
        root / "core/agent/internal/run.cpp",
        '#include "core/tools/builtin/internal/line_search.hpp"\n',
    )


def plant_tool_declaring_the_loop(root):
    # Lower than the web tool, which stands above the loop; but the tools are what the loop runs,
    # so nothing under core/tools may use it.
    replace(root / "core/tools/web/CMakeLists.txt", "DEPS", "DEPS kelvra_core_agent")


def plant_tool_using_the_loop(root):
    plant_tool_declaring_the_loop(root)
    append(root / "core/tools/web/web_search.cpp", '#include "core/agent/agent_loop.hpp"\n')


def plant_library_reaching_into_core(root):
    append(root / "platform/files.cpp", '#include "core/llm/types.hpp"\n')


def plant_folder_without_module(root):
    (root / "core/stray").mkdir()
    (root / "core/stray/stray.cpp").write_text('#include "platform/result.hpp"\n')


def plant_module_without_layer(root):
    (root / "core/stray").mkdir()
    (root / "core/stray/CMakeLists.txt").write_text("kelvra_module(DEPS kelvra_platform)\n")
    (root / "core/stray/stray.cpp").write_text('#include "platform/result.hpp"\n')


def plant_unknown_target(root):
    replace(root / "core/hooks/CMakeLists.txt", "DEPS", "DEPS kelvra_core_nothing")


def plant_layer_twice(root):
    replace(root / "README.md", "core/store\n", "core/store  core/hooks\n")


def plant_consumer_below(root):
    # python stands on the top line; moving core/agent_api above it makes its include point up.
    replace(root / "README.md", "\ncore/agent_api\n", "\n")
    replace(root / "README.md", "python  bench  fuzz\n", "core/agent_api\npython  bench  fuzz\n")
    (root / "python/src/stray.cpp").write_text('#include "core/agent_api/agent.hpp"\n')


@pytest.mark.parametrize(
    "plant, expected",
    [
        (
            plant_declared_back_reference,
            "core/llm declares core/agent, which does not stand below it",
        ),
        (
            plant_undeclared_peer,
            "core/skills stands beside core/hooks, on its line of README.md's Layers",
        ),
        (plant_undeclared_lower, "core/tools does not declare core/hooks in its DEPS"),
        (plant_test_reaching_up, "core/hooks does not declare core/agent in its DEPS or TEST_DEPS"),
        (
            plant_internal_of_another_module,
            "includes core/tools/builtin/internal/line_search.hpp: the internal/ headers of core/tools "
            "are private to it",
        ),
        (
            plant_tool_declaring_the_loop,
            "core/tools/web/CMakeLists.txt: core/tools/web declares core/agent: nothing under "
            "core/tools uses core/agent",
        ),
        (
            plant_tool_using_the_loop,
            "includes core/agent/agent_loop.hpp: nothing under core/tools uses core/agent: the "
            "agent loop runs the tools",
        ),
        (plant_library_reaching_into_core, "platform/files.cpp:"),
        (plant_folder_without_module, "core/stray/stray.cpp: belongs to no module"),
        (
            plant_module_without_layer,
            "core/stray is a module but has no place in README.md's Layers",
        ),
        (plant_unknown_target, "core/hooks declares kelvra_core_nothing, which no module defines"),
        (plant_layer_twice, "core/hooks stands twice in the layers"),
        (
            plant_consumer_below,
            "python/src/stray.cpp:1: includes core/agent_api/agent.hpp of core/agent_api, which does not "
            "stand below python",
        ),
    ],
)
def test_a_planted_break_fails_the_check(pristine, tmp_path, plant, expected):
    root = link_tree(pristine, tmp_path / "tree")
    plant(root)
    result = run(root)
    assert result.returncode == 1
    assert expected in result.stderr, result.stderr


def test_a_back_reference_names_the_include_and_the_layers(pristine, tmp_path):
    root = link_tree(pristine, tmp_path / "tree")
    plant_back_reference(root)
    result = run(root)
    assert result.returncode == 1
    assert (
        "core/events/agent_event.hpp:" in result.stderr
        and "includes core/queue/session_queue.hpp: core/queue stands above core/events in "
        "README.md's Layers"
        in result.stderr
    ), result.stderr
