# quarn: `make demo` serves the bundled example site, `make test` runs every
# test with AddressSanitizer and UndefinedBehaviorSanitizer and builds the
# release configuration with warnings as errors. Each installs the
# Debian packages it needs first: `make build`, `make demo` and `make install`
# only what building takes, `make test` and `make tsan` the test tools too.

BUILD_DIR   := build
RELEASE_DIR := $(BUILD_DIR)/release
STRICT_DIR  := $(BUILD_DIR)/release-werror
ASAN_DIR    := $(BUILD_DIR)/asan
TSAN_DIR    := $(BUILD_DIR)/tsan
DEMO_DIR    := $(BUILD_DIR)/demo
FUZZ_DIR    := $(BUILD_DIR)/fuzz
BENCH_DIR   := $(BUILD_DIR)/bench
DEB_DIR     := $(BUILD_DIR)/deb
FUZZ_SECONDS ?= 60
JOBS        ?= $(shell nproc)
PREFIX      ?= /usr/local
DESTDIR     ?=

.PHONY: all deps build demo install deb test tsan fuzz bench clean

all: build

# The package group of scripts/install-deps that a target needs; targets that
# run tests set their own below.
DEPS_GROUP := build

deps:
	@scripts/install-deps $(DEPS_GROUP)

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTS=OFF
	cmake --build $(RELEASE_DIR) --parallel $(JOBS)

demo: build
	scripts/demo $(RELEASE_DIR)/quarn $(DEMO_DIR)

# The release build under PREFIX (bin/, lib/systemd/system/, share/quarn/,
# share/doc/quarn/), staged below DESTDIR when that is set. Never /etc.
# On a server it installs only the packages that building needs.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)"

# The Debian package, $(DEB_DIR)/quarn_<version>_<arch>.deb, built from a
# copy of the tree in $(DEB_DIR) (README.md, "Installing").
deb: DEPS_GROUP := deb
deb: deps
	scripts/build-deb $(DEB_DIR) $(JOBS)

# Besides the tests, the shipped configuration itself is built once with
# warnings as errors, as strict as the tested one (its own build directory,
# so that `make build` keeps its settings).
test: DEPS_GROUP := test
test: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=ON -DQUARN_WERROR=ON
	cmake -S . -B $(STRICT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTS=OFF -DQUARN_WERROR=ON
	cmake --build $(ASAN_DIR) --parallel $(JOBS)
	cmake --build $(STRICT_DIR) --parallel $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure --parallel $(JOBS) --timeout 300

# The end-to-end tests that load the server from many clients at once, with
# the server and the tests built with ThreadSanitizer. The first data race
# ends the process that found it; its report is in $(TSAN_DIR)/tsan-report.*
# and fails the target.
TSAN_TESTS := visits.many_clients_at_once_lose_nothing:crawlers.many_refusals_at_once_lose_no_address:routes.one_connection_serves_many_requests:hostile.*:faults.*:feed_load.*:http1_limits.*
tsan: DEPS_GROUP := test
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE_THREAD=ON -DQUARN_WERROR=ON
	cmake --build $(TSAN_DIR) --parallel $(JOBS) --target quarn e2e_test
	rm -f $(TSAN_DIR)/tsan-report.*
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$(CURDIR)/$(TSAN_DIR)/tsan-report" \
	  setarch $$(uname -m) --addr-no-randomize ./tests/e2e_test --gtest_filter='$(TSAN_TESTS)'
	@if ls $(TSAN_DIR)/tsan-report.* >/dev/null 2>&1; then cat $(TSAN_DIR)/tsan-report.*; exit 1; fi

# Every fuzz target for FUZZ_SECONDS each, built with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer; fails when any finds a crash.
fuzz:
	@scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DQUARN_FUZZ=ON -DQUARN_TESTS=OFF
	cmake --build $(FUZZ_DIR) --parallel $(JOBS)
	fuzz/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)

# quarn beside nginx and h2o under wrk and h2load on this machine (CPU 0 for
# the servers, CPU 1 for the load); prints a table and writes
# $(BENCH_DIR)/results.md. BENCH_SECONDS (default 5) sets the length of a run.
# Then the time quarn-check takes on the example site and on 10,000 sections.
bench:
	@scripts/install-deps bench
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BENCH=ON -DQUARN_TESTS=OFF
	cmake --build $(BENCH_DIR) --parallel $(JOBS)
	/usr/bin/python3 bench/run_bench.py --build $(BENCH_DIR)
	/usr/bin/python3 bench/check_bench.py --build $(BENCH_DIR)

clean:
	rm -rf $(BUILD_DIR)
