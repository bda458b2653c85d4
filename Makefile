# Thin wrappers over CMake. `make test` and `make run` work on a fresh machine:
# both install the dependencies first (scripts/install-deps is idempotent and
# quick when everything is there).

BUILD    ?= build
SANITIZE ?= build-sanitize
TSAN     ?= build-tsan
FUZZ     ?= build-fuzz
JOBS     ?= $(shell nproc)
# Tests run two to a core: about half of the suite's time is spent waiting
# (time-outs under test, other processes starting), not computing.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=
# Line tables only (-g1): stack traces keep file and line, and builds take a
# quarter less time than with full debug information.
OPT_FLAGS = -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# CI (CI=true) builds the main tree at -O1 without line tables, about a tenth less
# compiling on its two cores: there nothing reads a trace or times the code
# (`make bench` is not part of it), and the sanitizer builds keep their line
# tables. Everywhere else it is built as it ships.
ifeq ($(CI),true)
MAIN_FLAGS ?= -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g0 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g0 -DNDEBUG"
else
MAIN_FLAGS ?= $(OPT_FLAGS)
endif
DBG_FLAGS = -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1"

.PHONY: all deps configure build test bench translations sanitize tsan tsa sanitize-build fuzz fuzz-quick soak run run-fresh check-display install uninstall clean

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(MAIN_FLAGS) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) $(CTEST_ARGS)

# The template of every fixed text of the interface, for translators:
# $(BUILD)/translations/nimbrel.ts (lupdate over the interface's sources).
translations: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target translations

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench-all
	./scripts/run-bench $(BUILD)

# The tests under AddressSanitizer and UndefinedBehaviorSanitizer. The build
# is clang's: it also fails on a broken lock rule and holds the fuzz targets,
# which `make fuzz-quick` runs briefly (CI's short fuzzing).
CLANG = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
sanitize-build: deps
	cmake -S . -B $(SANITIZE) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(DBG_FLAGS) $(CLANG) -DNIMBREL_SANITIZE=ON -DNIMBREL_FUZZ=ON \
	  -DNIMBREL_LOCK_CHECKS=ON -DNIMBREL_BENCH=OFF -DNIMBREL_INTERFACE=OFF
	cmake --build $(SANITIZE) -j $(JOBS)

sanitize: sanitize-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE) --output-on-failure -j $(TEST_JOBS) -LE nosanitize $(CTEST_ARGS)

# The concurrency-heavy modules under ThreadSanitizer, built by clang: its
# build and its runs take under half of what GCC's do.
TSAN_TESTS = ruvel_envelope_test ruvel_worker_test ruvel_supervisor_test ruvel_host_test capi_test nimbrel-core \
  files_cache_test syncer_test syncer_uploads_test auth_test app_test app_serve_test
tsan: deps
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(DBG_FLAGS) $(CLANG) -DNIMBREL_TSAN=ON -DNIMBREL_BENCH=OFF -DNIMBREL_INTERFACE=OFF
	cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --test-dir $(TSAN) --output-on-failure -j $(TEST_JOBS) -R '^(ruvel_|capi_test|files_cache_test|syncer_|auth_test|app_test|app_serve_test)' $(CTEST_ARGS)

# Lock rules checked by the compiler (clang -Wthread-safety over the core).
tsa: deps configure
	./scripts/tsa $(BUILD)

# libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), each run for FUZZ_TIME seconds or FUZZ_RUNS inputs, whichever ends
# first; FUZZ_TARGETS picks some by name (all by default). JOBS targets run
# at once, one core each.
FUZZ_TIME    ?= 60
FUZZ_RUNS    ?= -1
FUZZ_TARGETS ?=
fuzz: deps
	cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(OPT_FLAGS) $(CLANG) \
	  -DNIMBREL_FUZZ=ON -DNIMBREL_BENCH=OFF -DNIMBREL_INTERFACE=OFF
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz-all
	FUZZ_JOBS=$(JOBS) ./scripts/run-fuzz $(FUZZ) $(FUZZ_TIME) $(FUZZ_RUNS) $(FUZZ_TARGETS)

# Every fuzz target of the sanitizer build (unoptimised) for FUZZ_TIME seconds.
fuzz-quick: sanitize-build
	FUZZ_JOBS=$(JOBS) ./scripts/run-fuzz $(SANITIZE) $(FUZZ_TIME) $(FUZZ_RUNS) $(FUZZ_TARGETS)

# The long forms of the soak tests (`make test` runs short ones): the core
# killed SOAK_CYCLES times while it edits and syncs, the service faults, and
# SOAK_SEEDS seeded two-device simulations (NIMBREL_SIM_SEED=n replays one).
SOAK_CYCLES ?= 100
SOAK_SEEDS  ?= 1000
soak: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target nimbrel-core soak_crash_test soak_faults_test soak_sim_test
	NIMBREL_SOAK_CYCLES=$(SOAK_CYCLES) $(BUILD)/tests/soak_crash_test
	$(BUILD)/tests/soak_faults_test
	NIMBREL_SIM_SEEDS=$(SOAK_SEEDS) $(BUILD)/tests/soak_sim_test

# The app (with the core library it loads) and the stand-in: all `make run`
# needs, so the window comes up without building a test or a benchmark. The
# run's data, and the stand-in's, stay in build/run/ for the next run;
# `make run-fresh` starts empty. Without a display it stops at once, before
# installing or building anything, and says how to get one.
RUN_TARGETS = nimbrel nimbrel-testservice
check-display:
	@./scripts/run --check-display

run: check-display
	@$(MAKE) --no-print-directory deps configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	./scripts/run $(BUILD)

run-fresh: check-display
	@$(MAKE) --no-print-directory deps configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	./scripts/run $(BUILD) --fresh

# make install: the app into a prefix as CMake installs it (PREFIX, default
# ~/.local; `sudo make install PREFIX=/usr/local` for every user of the
# computer), then the desktop's entries that name it: nimbrel:// links and
# files opened with the app, its D-Bus services, the search provider's files
# for GNOME Shell and KRunner. It builds only the programs it installs (the
# target install-programs: the app, the core library it loads, its helpers),
# no test. `make uninstall PREFIX=...` removes what it wrote, with what the
# app registered.
#
# The service's settings (SERVICE_URL, CALDAV_HOST, INBOX_EMAIL) and PREFIX
# are taken from make's own command line only, as they were typed: each
# reaches the script in a variable of its own, never through the recipe's
# text (the shell reads no part of it) and never expanded by make (a $( in
# one stays for the script to refuse). The same names exported by the
# environment, for some other project, are not read.
INSTALL_SETTINGS = PREFIX SERVICE_URL CALDAV_HOST INBOX_EMAIL
$(foreach s,$(INSTALL_SETTINGS),$(if $(filter command line,$(origin $(s))),\
  $(eval export NIMBREL_INSTALL_$(s) := $$(value $(s))),$(eval unexport NIMBREL_INSTALL_$(s))))
unexport $(INSTALL_SETTINGS)
install: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target install-programs
	./scripts/install-desktop $(BUILD)

uninstall:
	./scripts/uninstall-desktop

clean:
	rm -rf $(BUILD) $(SANITIZE) $(TSAN) $(FUZZ)
