# Single entry point: `make test`, `make test-sanitize`, `make run`, `make bench`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Tests that run threads carry 'parallel' or 'threaded' in their suite or test name.
TSAN_TESTS ?= parallel|threaded

.PHONY: deps build test test-ui test-sanitize test-tsan run bench clean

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

bench: build
	bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD)
