# The one set of commands a newcomer needs; see README.md.
# The project's Python: python3 (or the PYTHON given), unless scripts/install-deps found that one
# externally managed and made the project environment .venv/, which is then used everywhere.
# Expanded at each use, so the targets that run after `deps` made the environment already use it.
PYTHON ?= python3
BASE_PYTHON := $(PYTHON)
override PYTHON = $(shell if [ -x "$(CURDIR)/.venv/bin/python" ]; then echo "$(CURDIR)/.venv/bin/python"; else echo "$(BASE_PYTHON)"; fi)
export PYTHON

.PHONY: deps configure build test quickstart format format-check lint asan asan-python tsan bench \
        fuzz install clean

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

# The engine at work: installs what is missing, builds what the quickstart runs on (the module,
# the supervisor of its child processes, the PDF reader and the libraries they link, none of the
# tests: nothing, after `make test`), and runs the quickstart against the module of the build
# tree, offline unless a provider key is set.
QUICKSTART_TARGETS = kelvra_code kelvra_code_supervise kelvra_code_pdftext
quickstart: configure
	cmake --build --preset default --target $(QUICKSTART_TARGETS)
	PYTHONPATH=$(CURDIR)/build/python $(PYTHON) examples/quickstart.py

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

# The Python tests against the module built with AddressSanitizer in build-asan/ (beside what the
# tests start from the build tree). The interpreter is not instrumented, so the sanitizer's runtime
# has to be loaded first, and libstdc++ with it: the runtime looks up the C++ functions it
# intercepts once, at its start, before the module would bring the library in. The interpreter
# leaks by design at its exit, so leak detection is off.
ASAN_PYTHON_TARGETS = kelvra_code kelvra_code_probe kelvra_code_supervise kelvra_code_pdftext kelvra_provider_server
asan-python: deps
	cmake --preset asan -DKELVRA_BUILD_PYTHON=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build --preset asan --target $(ASAN_PYTHON_TARGETS)
	KELVRA_BUILD_DIR=$(CURDIR)/build-asan \
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so.6)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(PYTHON) -m pytest python/tests $(PYTEST_ARGS)

# ThreadSanitizer over the C++ tests; accesses made by libraries built without it are ignored
# (ignore_noninstrumented_modules, see scripts/tsan.supp).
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
