# Thin wrappers over CMake. `make test` and `make run` work on a fresh machine:
# both install the dependencies first (scripts/install-deps is idempotent).

BUILD    ?= build
SANITIZE ?= build-sanitize
TSAN     ?= build-tsan
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test bench sanitize tsan tsa run clean

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: build
	./scripts/run-bench $(BUILD)

sanitize: deps
	cmake -S . -B $(SANITIZE) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_SANITIZE=ON -DNIMBREL_BENCH=OFF -DNIMBREL_INTERFACE=OFF
	cmake --build $(SANITIZE) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE) --output-on-failure -j $(JOBS) -LE nosanitize $(CTEST_ARGS)

# The concurrency-heavy modules under ThreadSanitizer.
TSAN_TESTS = ruvel_envelope_test ruvel_worker_test ruvel_supervisor_test ruvel_host_test capi_test nimbrel-core \
  syncer_test syncer_uploads_test
tsan: deps
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_TSAN=ON -DNIMBREL_BENCH=OFF -DNIMBREL_INTERFACE=OFF
	cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS) -R '^(ruvel_|capi_test|syncer_)' $(CTEST_ARGS)

# Lock rules checked by the compiler (clang -Wthread-safety over the core).
tsa: deps configure
	./scripts/tsa $(BUILD)

run: build
	./scripts/run $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE) $(TSAN)
