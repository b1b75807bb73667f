# Zolva: `make test` sets everything up on a fresh Debian 12 machine and runs every test;
# `make run` builds and starts the application.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-native test-sanitized test-fuzz test-web run bench clean

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-native: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The base, networking and core suites again, built with AddressSanitizer and UBSan.
test-sanitized: build
	BUILD=$(BUILD) ./scripts/test-sanitized

test-fuzz:
	@if [ -x scripts/run-fuzzers ]; then ./scripts/run-fuzzers; fi

test-web:
	@if [ -f apps/desktop/web/package.json ]; then ./scripts/test-web; fi

test: deps
	$(MAKE) test-native
	$(MAKE) test-sanitized
	$(MAKE) test-fuzz
	$(MAKE) test-web

bench: build
	./bench/run-all

# Zolva in your desktop session, with devdir and zolva-relay of its own on loopback.
run: deps build
	BUILD=$(BUILD) ./scripts/run-desktop

clean:
	rm -rf $(BUILD) build-asan build-fuzz
