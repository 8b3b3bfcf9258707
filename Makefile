# The front door. Every target sets up dependencies first (idempotent, fast when done).
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
CTEST_FLAGS ?= --output-on-failure --timeout 600

.PHONY: all setup build test format-check unit-test integration-test asan-test run demo bench fuzz package lint clean

all: build

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@ninja -C $(BUILD)

# Every test: the layout check, unit and integration tests, then the unit tests again under ASan+UBSan.
# Integration tests drive real peers (Chromium, aiortc, Xvfb) on a shared machine: a
# failing one is run once more before it counts, and both runs are in the output.
test: format-check build
	ctest --test-dir $(BUILD) $(CTEST_FLAGS) -L unit -j2
	ctest --test-dir $(BUILD) $(CTEST_FLAGS) -L integration --repeat until-pass:2
	@$(MAKE) --no-print-directory asan-test

# Files clang-format would change (.clang-format); scripts/check-format --fix formats them.
format-check: setup
	@bash scripts/check-format

asan-test: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DPONTIS_UNIT_ONLY=ON -DPONTIS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@ninja -C $(ASAN_BUILD)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) $(CTEST_FLAGS) -L unit -j2

unit-test: build
	ctest --test-dir $(BUILD) $(CTEST_FLAGS) -L unit -j2

integration-test: build
	ctest --test-dir $(BUILD) $(CTEST_FLAGS) -L integration --repeat until-pass:2

# The agent alone: make run ARGS="--server https://…"
run: build
	$(BUILD)/pontis-remote $(ARGS)

demo: build
	@bash scripts/demo

bench: setup
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@ninja -C $(BENCH_BUILD)
	@bash bench/run

fuzz: setup
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DPONTIS_FUZZ=ON >/dev/null
	@ninja -C $(FUZZ_BUILD)
	@bash fuzz/run $(FUZZ_BUILD)

# The naming convention (.clang-tidy) over every source file of the build. Slow:
# each file is parsed again; LINT_FILES narrows it (a regex over paths).
LINT_FILES ?= /(src|tests|bench|fuzz)/
lint: build
	@run-clang-tidy-16 -p $(BUILD) -quiet -j $$(nproc) \
	  -extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L \
	  -extra-arg=-Wno-macro-redefined -extra-arg=-Wno-unknown-warning-option \
	  '$(LINT_FILES)'

package: build
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
