# The one set of commands a newcomer needs; see README.md.
# The project's Python: python3 (or the PYTHON given), unless scripts/install-deps found that one
# externally managed and made the project environment .venv/, which is then used everywhere.
# Expanded at each use, so the targets that run after `deps` made the environment already use it.
PYTHON ?= python3
BASE_PYTHON := $(PYTHON)
override PYTHON = $(shell if [ -x "$(CURDIR)/.venv/bin/python" ]; then echo "$(CURDIR)/.venv/bin/python"; else echo "$(BASE_PYTHON)"; fi)
export PYTHON

.PHONY: deps configure build test format format-check lint asan tsan bench fuzz install clean

deps:
	@bash scripts/install-deps

configure: deps
	cmake --preset default -DPython_EXECUTABLE=$$(command -v $(PYTHON))

build: configure
	cmake --build --preset default

# The format check comes first: it takes seconds and fails before a long build.
# One compile serves both runners: the C++ tests and the module the Python tests import.
test: format-check build
	ctest --preset default
	$(PYTHON) -m pytest python/tests

# Formatting and lint use the clang-format, clang-tidy and ruff versions install-deps pins; ruff
# formats and checks the Python files (settings in pyproject.toml).
format: deps
	$(PYTHON) scripts/cxx-tools format
	$(PYTHON) -m ruff check --fix --quiet .
	$(PYTHON) -m ruff format --quiet .

format-check: deps
	$(PYTHON) scripts/cxx-tools format-check
	$(PYTHON) -m ruff format --check .
	$(PYTHON) -m ruff check .

# clang-tidy over our own sources as build/compile_commands.json compiles them (or only FILES).
lint: configure
	$(PYTHON) scripts/cxx-tools lint $(FILES)

asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# ThreadSanitizer over the C++ tests; suppressions (scripts/tsan.supp) only for code built
# without it.
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

bench: deps
	cmake --preset bench
	cmake --build --preset bench

# libFuzzer targets, built with clang over instrumented libraries: build-fuzz/fuzz/<name>.
fuzz:
	@bash scripts/install-deps --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz

install: deps
	$(PYTHON) -m pip install .

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
