"""Tests of scripts/check-layers: it passes on the tree as it stands and fails on each kind of
break planted in a copy of it."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "check-layers"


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


def run(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True, timeout=120
    )


def append(path: Path, text: str) -> None:
    with path.open("a", encoding="utf-8") as f:
        f.write(text)


def replace(path: Path, old: str, new: str) -> None:
    text = path.read_text(encoding="utf-8")
    assert old in text, f"{old!r} not in {path}"
    path.write_text(text.replace(old, new, 1), encoding="utf-8")


@pytest.fixture(scope="module")
def pristine(tmp_path_factory) -> Path:
    return copy_tree(tmp_path_factory.mktemp("pristine") / "tree")


def test_the_tree_keeps_its_layers(pristine):
    result = run(pristine)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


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
    append(root / "core/agent/run.cpp", '#include "core/tools/builtin/internal/line_search.hpp"\n')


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
def test_a_planted_break_fails_the_check(tmp_path, plant, expected):
    root = copy_tree(tmp_path / "tree")
    plant(root)
    result = run(root)
    assert result.returncode == 1
    assert expected in result.stderr, result.stderr


def test_a_back_reference_names_the_include_and_the_layers(tmp_path):
    root = copy_tree(tmp_path / "tree")
    plant_back_reference(root)
    result = run(root)
    assert result.returncode == 1
    assert (
        "core/events/agent_event.hpp:" in result.stderr
        and "includes core/queue/session_queue.hpp: core/queue stands above core/events in "
        "README.md's Layers"
        in result.stderr
    ), result.stderr
