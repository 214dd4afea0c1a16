"""The README names only what exists: every code name it writes in backticks ("Run::execute_call",
"kelvra::lane") is declared in the sources, and every file or folder it names is in the tree."""

import functools
import os
import re

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SOURCE_DIRS = (
    "platform",
    "common",
    "lane",
    "memory",
    "search",
    "tovrin",
    "core",
    "python",
    "testing",
)

# A qualified C++ name: identifiers joined by "::", a template argument list allowed at the end.
QUALIFIED = re.compile(r"^[A-Za-z_]\w*(?:::[A-Za-z_]\w*)+(?:<[\w, ]*>)?$")
# A path in the tree: folders and a file name, no white space, no placeholders or patterns.
PATH = re.compile(r"^[\w.-]+(?:/[\w.-]+)*/?$")


def readme_spans():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return sorted(set(re.findall(r"`([^`\n]+)`", f.read())))


@functools.lru_cache(maxsize=1)
def source_texts():
    texts = []
    for top in SOURCE_DIRS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith((".hpp", ".cpp", ".h")):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        texts.append(f.read())
    return tuple(texts)


def declared(name, texts):
    """Whether some source declares the name's scope and has the name's last part in it."""
    parts = re.sub(r"<[^>]*>$", "", name).split("::")
    scope, last = parts[-2], parts[-1]
    scope_decl = re.compile(
        rf"\b(?:class|struct|enum class|enum)\s+{scope}\b|\bnamespace\s+(?:[\w:]*::)?{scope}\b"
    )
    member = re.compile(rf"\b{last}\b")
    return any(
        last in text and scope in text and member.search(text) and scope_decl.search(text)
        for text in texts
    )


def test_every_code_name_in_the_readme_is_declared():
    texts = source_texts()
    names = [span for span in readme_spans() if QUALIFIED.match(span)]
    assert names, "the README names no code"
    missing = [name for name in names if not declared(name, texts)]
    assert not missing, f"the README names code that does not exist: {missing}"


def test_every_file_the_readme_names_is_in_the_tree():
    # Build trees (build/, build-bench/, ...) are made, not kept: what a README command puts in
    # one is not looked for, whether or not it was run here.
    tops = {
        name
        for name in os.listdir(ROOT)
        if name != "build" and not name.startswith(("build-", "."))
    }
    paths = [
        span
        for span in readme_spans()
        if "/" in span and PATH.match(span) and span.split("/")[0] in tops
    ]
    assert paths, "the README names no file"
    missing = [path for path in paths if not os.path.exists(os.path.join(ROOT, path))]
    assert not missing, f"the README names files that do not exist: {missing}"


def test_the_check_finds_a_name_that_is_gone():
    texts = source_texts()
    assert declared("Run::execute_call", texts)
    assert not declared("AgentLoop::execute_tool_queued_or_direct", texts)
