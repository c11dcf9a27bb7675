# The commands of the README. Each installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test package fuzz bench

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)

run: build
	./$(BUILD)/hearthpanel

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	@scripts/clang-build
	@scripts/sanitize address
	@scripts/sanitize thread
	@scripts/fuzz 20

# The Debian package of both programs, written to $(PACKAGE_BUILD)/: a hardened release build
# in its own folder, with only the packages that building it needs.
PACKAGE_BUILD ?= build-package
package:
	@scripts/install-deps package
	@scripts/package $(PACKAGE_BUILD)

FUZZ_SECONDS ?= 60
fuzz: deps
	@scripts/fuzz $(FUZZ_SECONDS)

bench: build
	@scripts/bench $(BUILD)
