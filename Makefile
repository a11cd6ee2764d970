# Entry points. `make test` and `make demo` do all set-up themselves on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
CMAKE := $(VENV)/bin/cmake
WERROR ?= ON
# Paths relative to the checkout, and no working directory in the hash (it would be, for
# objects with debug information), so clones, worktrees and the wheel's own build directory
# share cached objects.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all setup setup-clang build test test-cpp test-py demo asan test-asan tsan test-tsan fuzz \
  fuzz-build fuzz-check thread-safety format format-check check bench wheel install-check stubs clean

all: build

setup:
	@bash scripts/setup.sh

# Clang 16 and clang-format, for the fuzz targets and formatting only.
setup-clang:
	@bash scripts/setup.sh --clang

# Configure once; later builds are incremental (ccache keeps even clean rebuilds quick).
build/release/build.ninja: | setup
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DTASKMILL_WERROR=$(WERROR)

# The first build compiles the whole engine (about 110 files): about 10 minutes on two cores,
# a few seconds once ccache holds the objects.
FIRST_BUILD_NOTE = @[ -f build/release/.ninja_log ] || echo "== first build: about 10 minutes on two cores (later builds are incremental)"

build: setup build/release/build.ninja
	$(FIRST_BUILD_NOTE)
	$(CMAKE) --build build/release -j $(JOBS)

test-cpp: build
	cd build/release && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

test-py: build
	PYTHONPATH=build/release/python $(PY) -m pytest -q tests

# Both suites against a throwaway PostgreSQL (scripts/pg-test-server.sh), started before them
# and stopped afterwards, pass or fail; a TASKMILL_TEST_POSTGRES already set is used instead.
test: build
	@bash scripts/pg-test-server.sh run $(MAKE) --no-print-directory test-cpp test-py

# The demo needs the extension alone: not the C++ tests, benchmarks or stubs.
demo: setup build/release/build.ninja
	$(FIRST_BUILD_NOTE)
	$(CMAKE) --build build/release -j $(JOBS) --target _taskmill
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
build/fuzz/build.ninja: | setup-clang
	CC=clang-16 CXX=clang++-16 CXXFLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
	  $(CMAKE) -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTASKMILL_FUZZ=ON -DTASKMILL_TESTS=OFF

fuzz-build: setup-clang build/fuzz/build.ninja
	$(CMAKE) --build build/fuzz -j $(JOBS)

FUZZ_RUNS ?= 1000000
fuzz: fuzz-build
	@set -e; for f in build/fuzz/*_fuzz; do \
	  name=$$(basename $$f _fuzz); mkdir -p fuzz/corpus/$$name; \
	  seeds=""; [ -d fuzz/seeds/$$name ] && seeds=fuzz/seeds/$$name; \
	  echo "== $$name"; $$f -runs=$(FUZZ_RUNS) -max_len=4096 fuzz/corpus/$$name $$seeds 2>&1 | tail -n 3; \
	done

# Every fuzz target briefly from its seeds (FUZZ_SECONDS each): catches a target that no
# longer builds or crashes at once. The corpus is a scratch copy, so CI leaves no files.
FUZZ_SECONDS ?= 5
fuzz-check: fuzz-build
	@set -e; for f in build/fuzz/*_fuzz; do \
	  name=$$(basename $$f _fuzz); corpus=$$(mktemp -d); \
	  [ -d fuzz/seeds/$$name ] && cp -r fuzz/seeds/$$name/. $$corpus/; \
	  echo "== $$name"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=0 $$corpus 2>&1 | tail -n 1; \
	  status=$${PIPESTATUS[0]}; rm -rf $$corpus; [ $$status -eq 0 ] || exit $$status; \
	done

# Clang's thread-safety analysis (GUARDED_BY, REQUIRES, ...) over the core libraries.
build/tsa/build.ninja: | setup-clang
	CC=clang-16 CXX=clang++-16 \
	  CXXFLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined -Wthread-safety -Werror=thread-safety" \
	  $(CMAKE) -S . -B build/tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTASKMILL_TESTS=OFF \
	  -DPython_EXECUTABLE=$(abspath $(PY))

thread-safety: setup-clang build/tsa/build.ninja
	$(CMAKE) --build build/tsa -j $(JOBS) --target taskmill_agent taskmill_pool

bench: build
	@set -e; for b in build/release/bench/*_bench; do [ -x "$$b" ] && { echo "== $$(basename $$b)"; $$b; }; done; true

format: setup-clang
	clang-format -i $$(git ls-files '*.h' '*.cc')

format-check: setup-clang
	clang-format --dry-run -Werror $$(git ls-files '*.h' '*.cc')

# What CI runs after the tests: formatting, the thread-safety build, and each fuzz target.
check: format-check thread-safety fuzz-check

# The committed type stubs of `_taskmill` (python/_taskmill-stubs), as the build generates them
# from the module and bindings/stubs.pat; a test fails while the two differ.
stubs: build
	cp build/release/python/_taskmill.pyi python/_taskmill-stubs/__init__.pyi

wheel: setup
	$(PY) -m pip wheel --no-build-isolation --no-deps -w dist .

# `pip install .` from a fresh clone into a fresh venv of each of Python 3.11, 3.12 and 3.13
# (INSTALL_CHECK_PYTHONS names others), then an import and a short agent run against the fake
# provider. Slow: one full build per Python.
install-check: setup
	bash scripts/install-check.sh

clean:
	rm -rf build
