# The one set of commands a newcomer needs; see README.md.
PYTHON ?= python3
export PYTHON

.PHONY: deps build test asan bench fuzz install clean

deps:
	@bash scripts/install-deps

build: deps
	cmake --preset default -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build --preset default

# One compile serves both runners: the C++ tests and the module the Python tests import.
test: build
	ctest --preset default
	$(PYTHON) -m pytest python/tests

asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

bench: deps
	cmake --preset bench
	cmake --build --preset bench

# libFuzzer targets, built with clang in their own sub-build: build-fuzz/fuzz/targets/<name>.
fuzz:
	@bash scripts/install-deps --fuzz
	cmake -S . -B build-fuzz -G Ninja -DKELVRA_FUZZ=ON -DKELVRA_BUILD_TESTS=OFF -DKELVRA_BUILD_PYTHON=OFF
	cmake --build build-fuzz

install: deps
	$(PYTHON) -m pip install .

clean:
	rm -rf build build-asan build-bench
