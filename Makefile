# Entry points. `make test` and `make demo` do all set-up themselves on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
CMAKE := $(VENV)/bin/cmake
WERROR ?= ON
# Paths relative to the checkout, so clones and worktrees share cached objects.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all setup build test test-cpp test-py demo asan test-asan tsan test-tsan fuzz fuzz-build bench format wheel clean

all: build

setup:
	@bash scripts/setup.sh

# Configure once; later builds are incremental (ccache keeps even clean rebuilds quick).
build/release/build.ninja: | setup
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DTASKMILL_WERROR=$(WERROR)

build: setup build/release/build.ninja
	$(CMAKE) --build build/release -j $(JOBS)

test-cpp: build
	cd build/release && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

test-py: build
	PYTHONPATH=build/release/python $(PY) -m pytest -q tests

test: test-cpp test-py

demo: build
	PYTHONPATH=build/release/python $(PY) examples/demo.py

# The same tests with AddressSanitizer and UndefinedBehaviorSanitizer; the Python tests run
# in an interpreter with the sanitizer runtime preloaded.
build/asan/build.ninja: | setup
	$(CMAKE) -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DTASKMILL_WERROR=$(WERROR) \
	  -DTASKMILL_SANITIZE=address,undefined

asan: setup build/asan/build.ninja
	$(CMAKE) --build build/asan -j $(JOBS)

test-asan: asan
	cd build/asan && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=build/asan/python PYTHONMALLOC=malloc $(PY) -m pytest -q -p no:cacheprovider tests

# ThreadSanitizer: the C++ tests and the Python tests that run agents and loops. CPython is
# not instrumented; tests/tsan.supp names the few reports that come from inside it.
TSAN_PY_TESTS ?= tests/test_agents.py tests/test_lifecycle.py tests/test_mill.py
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/tsan.supp)"
build/tsan/build.ninja: | setup
	$(CMAKE) -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DTASKMILL_WERROR=$(WERROR) \
	  -DTASKMILL_SANITIZE=thread

tsan: setup build/tsan/build.ninja
	$(CMAKE) --build build/tsan -j $(JOBS)

test-tsan: tsan
	cd build/tsan && $(TSAN_ENV) $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)
	LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" $(TSAN_ENV) PYTHONMALLOC=malloc \
	  PYTHONPATH=build/tsan/python $(PY) -m pytest -q -p no:cacheprovider $(TSAN_PY_TESTS)

# libFuzzer targets, built with clang 16 (clang 14 cannot compile libstdc++'s <expected>;
# clang 16 needs the concepts level it implements announced). Run one with e.g.
#   build/fuzz/template_fuzz -runs=1000000 fuzz/corpus/template
build/fuzz/build.ninja: | setup
	CC=clang-16 CXX=clang++-16 CXXFLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
	  $(CMAKE) -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTASKMILL_FUZZ=ON -DTASKMILL_TESTS=OFF

fuzz-build: setup build/fuzz/build.ninja
	$(CMAKE) --build build/fuzz -j $(JOBS)

FUZZ_RUNS ?= 1000000
fuzz: fuzz-build
	@set -e; for f in build/fuzz/*_fuzz; do \
	  name=$$(basename $$f _fuzz); mkdir -p fuzz/corpus/$$name; \
	  seeds=""; [ -d fuzz/seeds/$$name ] && seeds=fuzz/seeds/$$name; \
	  echo "== $$name"; $$f -runs=$(FUZZ_RUNS) -max_len=4096 fuzz/corpus/$$name $$seeds 2>&1 | tail -n 3; \
	done

bench: build
	@set -e; for b in build/release/bench/*_bench; do [ -x "$$b" ] && { echo "== $$(basename $$b)"; $$b; }; done; true

format:
	clang-format -i $$(git ls-files '*.h' '*.cc')

wheel: setup
	$(PY) -m pip wheel --no-build-isolation -w dist .

clean:
	rm -rf build
