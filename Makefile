# The user's entry point. `make test` on a fresh Debian 12 machine installs
# what it needs, builds every configuration and runs every test.

JOBS ?= $(shell nproc)
# Seconds of fuzzing per target after its seeds: the longer `make fuzz-smoke`,
# and the short pass of `make test` (every seed still runs, whatever the
# time: the short pass shows that each target starts and reads its corpus).
FUZZ_SECONDS ?= 20
TEST_FUZZ_SECONDS ?= 1
# Debian's emscripten finds its own JavaScript tools (acorn) through
# NODE_PATH. It is set for the WebAssembly build only: the tests' Node
# processes find the npm oracles in tools/oracle/node_modules alone.
EMSCRIPTEN_ENV := NODE_PATH=/usr/share/nodejs
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = $(shell git ls-files 'node/*.cpp' 'node/*.h')

.PHONY: help run run-wallet deps deps-run deps-wasm deps-desktop build build-products release test test-dev test-e2e \
        test-web test-web-long e2e-long test-sanitized test-fuzz-smoke bench fuzz fuzz-smoke wasm wasm-wallet wallet-bench clean tsan \
        format format-check sim-long kat-long desktop-run soak explorer-soak wallet-soak update-large test-users users-long

# `make` alone lists the targets: every line "## TARGET: what it does" of
# this file, in its order.
.DEFAULT_GOAL := help
## help: lists these targets (also `make` alone)
help:
	@echo "make TARGET, on Debian 12 as root or with sudo (each target installs what it needs)."
	@echo "To start: make run, make run-wallet, make desktop-run (README.md); make test runs every test."
	@awk '/^## [a-z0-9-]+: / { t = substr($$2, 1, length($$2) - 1); sub(/^## [a-z0-9-]+: /, ""); printf "  %-17s %s\n", t, $$0 }' \
	  $(firstword $(MAKEFILE_LIST))

# What a target installs: scripts/install-deps by group. `deps` is every
# group; the others are what the targets that run something need.
## deps: installs every Debian package and the npm test tools (scripts/install-deps)
deps:
	scripts/install-deps
deps-run:
	scripts/install-deps run
deps-wasm: deps-run
	scripts/install-deps wasm
deps-desktop: deps-run
	scripts/install-deps desktop

# A tree that builds the desktop app embeds the wallet module of the
# WebAssembly tree in its asset table, and fails without it (the asset
# generator refuses a missing module): the targets that build such a tree
# build `wasm` first (run-wallet and desktop-run only its wallet module,
# `wasm-wallet`).
## build: the dev build (GCC, RelWithDebInfo) in build/dev, with the wallet module (make wasm)
build: deps wasm
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# The dev tree's share of `make test`: every library, program and benchmark
# compiled by GCC with its warnings as errors, and no test (the sanitized
# tree compiles each test once and runs them all). The benchmarks are
# compiled and linked as one unoptimised binary, `benchmarks_unoptimised`,
# which refuses to run: `make build` builds the ones that are measured.
## build-products: the dev build's libraries and programs, no test (make test's GCC build)
build-products: deps wasm
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target qvl_products

# The end-to-end scenarios against the dev tree's program: local networks
# of real node processes on loopback (node/tests/e2e). They need the node's
# programs alone, not the desktop app or its wallet module.
## test-e2e: the end-to-end scenarios: local networks of real nodes on loopback, the README's quick start
test-e2e: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target quorveler-node quorveler-load e2e_equivocate
	cd build/dev && ctest -L e2e -j 2 --no-tests=error --output-on-failure

# The pages in Chromium against the dev tree's programs, with the wallet
# module of the WebAssembly tree in the asset table (desktop/tests/web).
# The browser tests mostly wait (for blocks, for the pages' timers), so
# three run at once even on two cores.
WEB_JOBS ?= 3
## test-web: the pages in Chromium against the dev build's programs and the wallet module
test-web: build-products wasm
	cmake --build --preset dev -j $(JOBS) --target qvl_products web_forge_chain
	cd build/dev && ctest -L web -j $(WEB_JOBS) --no-tests=error --output-on-failure

# The light client's browser test over a chain of 1,000 blocks whose set
# changes (the page's first sync of 1,000 blocks; about six minutes, not
# part of `make test`). Its figures are on the line "# figures".
## test-web-long: the light client's browser test over 1,000 blocks (about six minutes)
test-web-long: build-products wasm
	cmake --build --preset dev -j $(JOBS) --target qvl_products
	cd build/dev && QVL_LIGHT_BLOCKS=1000 ctest -R '^web\.light$$' --output-on-failure
	grep -h '# figures' build/dev/Testing/Temporary/LastTest.log

# The explorer left open on a fast chain (four blocks a second) for
# $(SOAK_MINUTES) minutes: its heap, DOM nodes and listeners sampled every
# minute after a garbage collection, its requests to the node counted
# (desktop/web/test/explorer-soak.mjs); fails when the heap grows.
SOAK_MINUTES ?= 60
## explorer-soak: the explorer on a fast chain for SOAK_MINUTES (60): its memory and requests each minute
explorer-soak: deps wasm
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target quorveler-node quorveler-serve-web
	QVL_NODE_PROGRAM=$(CURDIR)/build/dev/node/src/main/quorveler-node \
	  QVL_SERVE_WEB=$(CURDIR)/build/dev/desktop/src/serve_web/quorveler-serve-web \
	  QVL_SOAK_MINUTES=$(SOAK_MINUTES) node desktop/web/test/explorer-soak.mjs

# The unlocked wallet page in Chromium on a chain of a block a second for
# $(SOAK_MINUTES) minutes, sampled as the explorer's soak samples
# (desktop/web/test/wallet-soak.mjs); fails when the heap grows.
## wallet-soak: the unlocked wallet page for SOAK_MINUTES (60): its heap, DOM and listeners each minute
wallet-soak: build-products wasm
	cmake --build --preset dev -j $(JOBS) --target quorveler-node quorveler-serve-web
	QVL_NODE_PROGRAM=$(CURDIR)/build/dev/node/src/main/quorveler-node \
	  QVL_SERVE_WEB=$(CURDIR)/build/dev/desktop/src/serve_web/quorveler-serve-web \
	  QVL_SOAK_MINUTES=$(SOAK_MINUTES) node desktop/web/test/wallet-soak.mjs

# The desktop app as its users run it, in its window under an Xvfb of its
# own, on a 4-validator local network (desktop/tests/users): the CI-sized
# version. users-long: ten node kills, eight power cuts, then
# USERS_IDLE_MINUTES on the wallet page with the app's memory and CPU
# sampled; its screenshots go to docs/screenshots/users.
## test-users: the desktop app as its users run it, in its window under Xvfb (CI-sized)
test-users: build-products wasm
	cmake --build --preset dev -j $(JOBS) --target desktop_user_driver qvl_products
	cd build/dev && ctest -L users --no-tests=error --output-on-failure

USERS_IDLE_MINUTES ?= 60
## users-long: the same with ten node kills, eight power cuts and USERS_IDLE_MINUTES (60) on the wallet page
users-long: build-products wasm
	cmake --build --preset dev -j $(JOBS) --target desktop_user_driver qvl_products
	rm -rf build/users-long; mkdir -p build/users-long
	python3 desktop/tests/users/users_test.py --long --idle-minutes $(USERS_IDLE_MINUTES) \
	  --program build/dev/node/src/main/quorveler-node --driver build/dev/desktop/tests/users/desktop_user_driver \
	  --shots docs/screenshots/users --work build/users-long/run 2>&1 | tee build/users-long/users.log

# The long versions of the same scenarios (more crashes, longer load), one
# after another; each keeps its work folder under build/e2e-long.
E2E_PROGRAM := $(CURDIR)/build/dev/node/src/main/quorveler-node
## e2e-long: the long versions of the end-to-end scenarios, logs in build/e2e-long
e2e-long: SHELL := /bin/bash
e2e-long: .SHELLFLAGS := -o pipefail -ec
e2e-long: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target quorveler-node quorveler-load e2e_equivocate
	mkdir -p build/e2e-long
	for s in node/tests/e2e/*_test.py; do \
	  n=$$(basename $$s .py); rm -rf build/e2e-long/$$n; \
	  python3 $$s --program $(E2E_PROGRAM) --long --work build/e2e-long/$$n 2>&1 | tee build/e2e-long/$$n.log; \
	done

# The soak (not part of `make test`): four validators of the release build
# under a steady load for SOAK_MINUTES, one killed every few minutes, their
# resident memory sampled every 10 s (node/tests/e2e/soak.py). The work
# folder, with soak.csv and soak.svg, is build/soak.
SOAK_MINUTES ?= 60
SOAK_RATE ?= 40
## soak: four release validators under load for SOAK_MINUTES (60), one killed every few minutes
soak: SHELL := /bin/bash
soak: .SHELLFLAGS := -o pipefail -ec
soak: release
	rm -rf build/soak; mkdir -p build/soak
	QVL_LOAD_PROGRAM=$(CURDIR)/build/release/node/src/loadgen/quorveler-load \
	  python3 node/tests/e2e/soak.py --program $(CURDIR)/build/release/node/src/main/quorveler-node \
	  --minutes $(SOAK_MINUTES) --rate $(SOAK_RATE) --work build/soak/run 2>&1 | tee build/soak/soak.log

# Every test in the GCC tree, for a developer (not part of `make test`).
## test-dev: every test in the dev build (GCC)
test-dev: build
	cd build/dev && ctest -j $(JOBS) --output-on-failure

## release: the release build (GCC) in build/release
release: deps wasm
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The preset names emscripten's toolchain file, so cmake needs no emcmake
# (which prints its command line on standard error, where `>/dev/null`
# leaves it; the configure's own errors still show there).
## wasm: the pure core and the wallet module in WebAssembly (emscripten), in build/wasm
wasm: deps-wasm
	$(EMSCRIPTEN_ENV) cmake --preset wasm >/dev/null
	$(EMSCRIPTEN_ENV) cmake --build --preset wasm -j $(JOBS)

# Only the wallet module of the same tree, for the targets that run the
# wallet or the app (run-wallet, desktop-run): the rest of the tree (the
# modules the native tests load under Node, the ML-DSA kernel tests and
# GoogleTest) is for the tests.
wasm-wallet: deps-wasm
	$(EMSCRIPTEN_ENV) cmake --preset wasm >/dev/null
	$(EMSCRIPTEN_ENV) cmake --build --preset wasm -j $(JOBS) --target wallet_wasm_bg

## fuzz: the libFuzzer targets and the sanitized tests (clang) in build/fuzz
fuzz: deps wasm
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Runs every fuzz target from its seed corpus, then fuzzes it briefly.
## fuzz-smoke: every fuzz target from its seeds, then FUZZ_SECONDS (20) of fuzzing each
fuzz-smoke: fuzz
	scripts/fuzz-smoke build/fuzz $(FUZZ_SECONDS) $(JOBS)

# The same for `make test`: every seed of every target, and a few seconds
# of fuzzing each.
## test-fuzz-smoke: every seed of every fuzz target and a second of fuzzing each (make test's)
test-fuzz-smoke: fuzz
	scripts/fuzz-smoke build/fuzz $(TEST_FUZZ_SECONDS) $(JOBS)

# Every test under AddressSanitizer and UBSan, in the fuzz tree: the unit
# tests, the differential tests against the outside oracles, the golden
# vectors natively and through the WebAssembly module under Node.
## test-sanitized: every test under AddressSanitizer and UBSan, in build/fuzz
test-sanitized: fuzz wasm
	cd build/fuzz && ctest -j $(JOBS) --output-on-failure

# The concurrent tests under ThreadSanitizer: only the pool's and the
# admission module's test binaries are built. Not part of `make test`.
## tsan: the concurrent tests under ThreadSanitizer
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	build/tsan/node/tests/mempool/mempool_tests --gtest_filter='Stress.*'
	build/tsan/node/tests/admission/admission_tests --gtest_filter='Concurrent*'

## bench: the benchmarks of the release build
bench: release
	scripts/run-benchmarks build/release

# The accumulated ML-DSA known-answer test at full length (KAT_ITERATIONS
# key pairs and signatures per parameter set; 10,000 is the longest count
# with known digests) on every path: the processor's vector code, AVX2, the
# portable code, and both WebAssembly builds. Not part of `make test`.
KAT_ITERATIONS ?= 10000
## kat-long: the ML-DSA known-answer test at full length on every path
kat-long: deps wasm
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target crypto_tests
	for cap in processor avx2 portable; do \
	  QVL_CPU=$$cap QVL_KAT_ITERATIONS=$(KAT_ITERATIONS) build/dev/node/tests/crypto/crypto_tests \
	    --gtest_filter='accumulated/MlDsaKat.*' || exit 1; done
	QVL_KAT_ITERATIONS=$(KAT_ITERATIONS) build/dev/node/tests/crypto/crypto_tests --gtest_filter='*MlDsaKatWasm*'

# The wallet module's figures in WebAssembly beside @noble/post-quantum in
# one Node run (tools/oracle/wallet_bench.mjs): signatures, light_verify of
# a header signed by 50 ML-DSA-65 validators, loading, size.
## wallet-bench: the wallet module's figures in WebAssembly beside @noble/post-quantum
wallet-bench: deps wasm
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target wallet_make_cases
	build/dev/desktop/tests/wallet_module/wallet_make_cases --bench build/wallet-bench-inputs.json
	node tools/oracle/wallet_bench.mjs build/wasm/desktop/web/wallet/pkg build/wallet-bench-inputs.json

# Each test is compiled once, in the sanitized tree, whose run comes last so
# that its summary is the run's closing line; GCC builds everything else.
# scripts/make-test builds the WebAssembly and fuzz trees at idle priority
# beside the GCC tree and the end-to-end scenarios, which leave most of the
# CPU idle, then runs the fuzz smoke and the sanitized tests.
## test: installs what is missing, builds everything and runs every test (what CI runs)
test:
	scripts/make-test $(JOBS)

## clean: removes build/ (the local chains stay)
clean:
	rm -rf build

# A local chain of $(VALIDATORS) validators (1 by default), created once in
# $(RUN_DIR) and kept (`make clean` leaves it), its nodes run by
# scripts/run-localnet: one in the foreground, several as one process each;
# it prints where each node's HTTP API listens (node0 on
# http://127.0.0.1:8545). Ctrl-C stops every node; the next `make run`
# resumes the same chain. Remove $(RUN_DIR) to start a new one. Installs only
# what building and running the node needs.
VALIDATORS ?= 1
RUN_DIR ?= $(if $(filter 1,$(VALIDATORS)),localnet,localnet-$(VALIDATORS))
NODE_BIN := build/dev/node/src/main/quorveler-node
## run: a local chain of VALIDATORS (1) validators in RUN_DIR (localnet), its nodes in the foreground
run: deps-run
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target quorveler-node
	@scripts/run-localnet $(NODE_BIN) $(RUN_DIR) $(VALIDATORS)

# The same chain with the wallet: the node in the background and the
# loopback web server in the foreground on $(WEB_ADDR), which prints the
# wallet's URL. Ctrl-C stops both. The wallet keeps its encrypted key in the
# browser's storage for that address, so keep the address the same.
WEB_ADDR ?= 127.0.0.1:8580
## run-wallet: the same chain and the web wallet at a printed URL (WEB_ADDR, 127.0.0.1:8580)
run-wallet: deps-desktop wasm-wallet
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target quorveler-node quorveler-serve-web
	scripts/run-wallet $(NODE_BIN) build/dev/desktop/src/serve_web/quorveler-serve-web $(RUN_DIR) $(WEB_ADDR)

# The desktop app, in its window, on a local chain of its own: a
# one-validator chain created once in $(DESKTOP_RUN_DIR) (kept like
# $(RUN_DIR); remove it to start over), a network profile for it, and
# quorveler-desktop run with QUORVELER_PROFILE pointing there and its data
# directory in $(DESKTOP_RUN_DIR)/app. Quit (the menu, or Ctrl-C) stops the
# app, its node and the validator.
DESKTOP_RUN_DIR ?= desktop-localnet
## desktop-run: the desktop app in its window on a local chain of its own in DESKTOP_RUN_DIR (desktop-localnet)
desktop-run: deps-desktop wasm-wallet
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target quorveler-desktop
	@echo "desktop-run: to stop the app, its node and the validator: Ctrl-C here, or Quit in the menu-bar icon's menu;"
	@echo "desktop-run: on a desktop that shows no menu-bar icon (stock GNOME), closing the window quits too"
	scripts/desktop-run $(DESKTOP_RUN_DIR) build/dev

# The update download at its real bound, in the dev tree: a body of
# 536,870,912 bytes saved and one byte more refused, with the download's
# peak resident memory against the file's size (not part of test: it moves
# a gigabyte through loopback, memory and the disk).
## update-large: the desktop app's update download at its real 512 MiB bound
update-large: deps wasm
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target desktop_update_tests
	QVL_LARGE_DOWNLOAD=1 build/dev/desktop/tests/update/desktop_update_tests --gtest_filter='UpdateDownload.TheRealBoundOf512MiB'

# Formats the C++ of node/ in place with .clang-format; format-check names
# the files it would change and fails if there are any. Neither is part of
# test.
## format: formats the C++ of node/ with .clang-format
format:
	@$(CLANG_FORMAT) -i $(FORMAT_FILES)

## format-check: names the files of node/ that make format would change
format-check:
	@bad=$$(for f in $(FORMAT_FILES); do $(CLANG_FORMAT) --dry-run --Werror "$$f" >/dev/null 2>&1 || echo "$$f"; done); \
	if [ -n "$$bad" ]; then \
	  echo "format-check: not formatted as .clang-format says (make format fixes them):"; echo "$$bad"; exit 1; \
	fi; echo "format-check: every file is formatted"

# The long simulation run: SIM_SEEDS seeds from SIM_FIRST, SIM_HEIGHTS
# heights each (SIM_SEVEN=1: seven validators; SIM_REAL=1: the real
# ledger), split over SIM_JOBS niced processes; logs in build/sim-long.
SIM_SEEDS ?= 1000
SIM_FIRST ?= 100000
SIM_HEIGHTS ?= 200
SIM_JOBS ?= 2
## sim-long: the consensus simulation over SIM_SEEDS (1000) seeds
sim-long:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(SIM_JOBS) --target node_tests
	mkdir -p build/sim-long
	per=$$(( ($(SIM_SEEDS) + $(SIM_JOBS) - 1) / $(SIM_JOBS) )); pids=""; \
	for j in $$(seq 0 $$(( $(SIM_JOBS) - 1 ))); do \
	  first=$$(( $(SIM_FIRST) + j * per )); n=$$(( $(SIM_FIRST) + $(SIM_SEEDS) - first )); \
	  [ $$n -gt $$per ] && n=$$per; [ $$n -le 0 ] && continue; \
	  QVL_SIM_SEEDS=$$n QVL_SIM_FIRST=$$first QVL_SIM_HEIGHTS=$(SIM_HEIGHTS) QVL_SIM_SEVEN=$(SIM_SEVEN) \
	    QVL_SIM_REAL=$(SIM_REAL) nice build/dev/node/tests/node/node_tests \
	    --gtest_filter=Simulation.LongRunWhenAsked >build/sim-long/part-$$j.log 2>&1 & pids="$$pids $$!"; \
	done; ok=0; for p in $$pids; do wait $$p || ok=1; done; \
	grep -h -E "^(seed [0-9]+ with|[0-9]+ seeds,|CPU|after the last|evidence final|transaction kinds)" build/sim-long/part-*.log; \
	exit $$ok
