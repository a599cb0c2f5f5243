# The user's entry point. `make test` on a fresh Debian 12 machine installs
# what it needs, builds every configuration and runs every test.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
export NODE_PATH := /usr/share/nodejs

.PHONY: deps build release test test-dev test-sanitized bench fuzz fuzz-smoke wasm wasm-test clean

deps:
	scripts/install-deps

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

wasm: deps
	emcmake cmake --preset wasm >/dev/null
	cmake --build --preset wasm -j $(JOBS)

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Runs every fuzz target briefly from its seed corpus.
fuzz-smoke: fuzz
	scripts/fuzz-smoke build/fuzz $(FUZZ_SECONDS)

# The tests under AddressSanitizer and UBSan (the fuzz tree builds them too).
# The differential tests against the outside oracles run in the dev build
# only: they prove agreement, not memory safety, and are slow when sanitized.
test-sanitized: fuzz
	cd build/fuzz && ctest -j $(JOBS) --output-on-failure -E Oracle

bench: release
	scripts/run-benchmarks build/release

# The dev build runs last so that its summary is the run's closing line; it
# includes the WebAssembly tests, run under Node.
test: wasm fuzz-smoke test-sanitized build
	cd build/dev && ctest -j $(JOBS) --output-on-failure

clean:
	rm -rf build
