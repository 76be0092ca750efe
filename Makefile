# quarn: `make demo` serves the bundled example site, `make test` runs every
# test with AddressSanitizer and UndefinedBehaviorSanitizer. Both install the
# Debian packages they need first.

BUILD_DIR   := build
RELEASE_DIR := $(BUILD_DIR)/release
ASAN_DIR    := $(BUILD_DIR)/asan
DEMO_DIR    := $(BUILD_DIR)/demo
JOBS        ?= $(shell nproc)

.PHONY: all deps build demo test clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTS=OFF
	cmake --build $(RELEASE_DIR) --parallel $(JOBS)

demo: build
	scripts/demo $(RELEASE_DIR)/quarn $(DEMO_DIR)

test: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=ON -DQUARN_WERROR=ON
	cmake --build $(ASAN_DIR) --parallel $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure --parallel $(JOBS) --timeout 300

clean:
	rm -rf $(BUILD_DIR)
