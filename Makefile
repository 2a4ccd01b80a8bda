# Single entry point: `make test`, `make test-sanitize`, `make run`, `make bench`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs for, and how many run at once.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
.PHONY: deps build program page test test-ui lint lint-cpp test-sanitize test-tsan run install package bench fuzz clean

deps:
	@bash scripts/install-deps

# Line tables are every tree's only debug information (backtraces, sanitizer reports); full debug
# information makes every compile and link slower. How sources are batched is CMake's own (README).
RELEASE = -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

build: deps
	cmake -S . -B $(BUILD) $(RELEASE)
	cmake --build $(BUILD) -j $(JOBS)

# After the tests, two soak runs of the real window with every core busy, measured at the X screen
# (scripts/soak-window).
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	bash scripts/soak-window 2 $(BUILD)
	$(MAKE) test-ui
	$(MAKE) lint-cpp

# The page: lint and formatting, type check and build into ui/dist (unless the build just did),
# unit tests, then the built page in headless Chromium (screenshots under $(BUILD)/ui-artifacts).
test-ui: deps
	cd ui && npx eslint . && npx prettier --check .
	@$(MAKE) --no-print-directory page
	cd ui && npx vitest run
	cd ui && QUILLET_UI_ARTIFACTS=$(abspath $(BUILD))/ui-artifacts npx vitest run --config vitest.page.config.ts

# The C++ sources as .clang-format lays them out.
lint-cpp: deps
	git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror

lint: deps lint-cpp
	cd ui && npx eslint . && npx prettier --check .

# The built page in ui/dist, rebuilt when anything it is built from is newer. The sanitizer trees
# embed it as it is instead of building it again.
page: deps
	@if [ ! -f ui/dist/index.html ] || [ -n "$$(find ui -path ui/node_modules -prune -o -path ui/dist -prune -o \
		-type f -newer ui/dist/index.html -print -quit)" ]; then cd ui && npm run build; fi

# Sanitizer trees build only what their tests need: no benchmarks, the page as built, the test
# media of the release tree (generated there once, by whichever tree builds first).
SAN_FLAGS = -DQUILLET_BENCH=OFF -DQUILLET_PREBUILT_PAGE=$(CURDIR)/ui/dist -DQUILLET_FIXTURE_DIR=$(abspath $(BUILD))/fixtures

# Address and undefined-behaviour sanitizers over every C++ test, then the thread sanitizer over
# the tests that start threads (ctest label "threads").
test-sanitize: page
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug $(SAN_FLAGS) -DQUILLET_SANITIZE=address,undefined
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-tsan

test-tsan: page
	cmake -S . -B $(TSAN_BUILD) $(RELEASE) $(SAN_FLAGS) -DQUILLET_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threaded_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threads

# The program and its page only; tests, benchmarks and test media are built by `make test`.
program: deps
	cmake -S . -B $(BUILD) $(RELEASE)
	cmake --build $(BUILD) -j $(JOBS) --target quillet

# The window needs a graphical session: say so before building anything.
run:
	@if [ -z "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then \
		echo "make run: Quillet is a desktop application and needs a graphical session (X11 or Wayland)."; \
		echo "Run it from a desktop session, or set DISPLAY (for example under Xvfb: xvfb-run make run)."; \
		exit 1; fi
	@$(MAKE) --no-print-directory program
	$(BUILD)/desktop/quillet

# The program, its desktop entry and icon under PREFIX (default /usr/local).
PREFIX ?= /usr/local
install: program
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package whose dependencies list the run-time packages.
package: program
	cd $(BUILD) && cpack -G DEB

# The benchmarks build only here, into the release tree.
bench: deps
	cmake -S . -B $(BUILD) $(RELEASE) -DQUILLET_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	bash scripts/bench $(BUILD)

# The media readers' and the core's fuzz targets (clang 16 with libFuzzer, which only this target
# installs), each run for FUZZ_SECONDS, FUZZ_JOBS at a time, from generated seeds; not part of CI.
# See media/README.md.
fuzz:
	@bash scripts/install-deps clang-16 libclang-rt-16-dev
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
		-DCMAKE_CXX_COMPILER=clang++-16 -DQUILLET_FUZZ=ON -DQUILLET_SANITIZE=address,undefined -DQUILLET_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target media_fuzz desktop_fuzz
	bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
