# Single entry point: `make test`, `make test-sanitize`, `make run`, `make bench`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs for.
FUZZ_SECONDS ?= 60
# Tests that run threads carry 'parallel' or 'threaded' in their suite or test name.
TSAN_TESTS ?= parallel|threaded

.PHONY: deps build test test-ui test-sanitize test-tsan run install package bench fuzz clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-ui

# The page: type check and build into ui/dist, unit tests, then the built page in headless
# Chromium (screenshots under $(BUILD)/ui-artifacts).
test-ui: deps
	cd ui && npm run build
	cd ui && npx vitest run
	cd ui && QUILLET_UI_ARTIFACTS=$(abspath $(BUILD))/ui-artifacts npx vitest run --config vitest.page.config.ts

# Address and undefined-behaviour sanitizers over every C++ test, then the thread
# sanitizer over the threaded code's tests.
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DQUILLET_BENCH=OFF -DQUILLET_SANITIZE=address,undefined
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-tsan

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_BENCH=OFF -DQUILLET_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

run: build
	@if [ -x $(BUILD)/desktop/quillet ]; then $(BUILD)/desktop/quillet; else echo "The application is not built yet."; exit 1; fi

# The program, its desktop entry and icon under PREFIX (default /usr/local).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package whose dependencies list the run-time packages.
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	bash scripts/bench $(BUILD)

# The media readers' fuzz targets (clang 16 with libFuzzer, which only this target installs),
# each run for FUZZ_SECONDS; not part of CI. See media/README.md.
fuzz:
	@bash scripts/install-deps clang-16 libclang-rt-16-dev
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
		-DCMAKE_CXX_COMPILER=clang++-16 -DQUILLET_FUZZ=ON -DQUILLET_SANITIZE=address,undefined -DQUILLET_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target media_fuzz
	bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
