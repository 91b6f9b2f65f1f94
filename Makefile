# One setup for all: every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

ifeq ($(SANITIZE),1)
  BUILD := build-asan
  CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON
endif
ifeq ($(TSAN),1)
  BUILD := build-tsan
  CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=Debug -DCORVANE_TSAN=ON
  export TSAN_OPTIONS := suppressions=$(CURDIR)/scripts/tsan.supp
endif
ifeq ($(SANITIZE)$(TSAN),)
  CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON
endif

.PHONY: all deps configure build test test-native test-asan run bench bench-build clean ui-deps ui-build ui-test

all: build

deps:
	@bash scripts/install-deps.sh

# The native build compiles the front end into the program, so it needs the front end's packages.
configure: deps ui-deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test-native: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The plain build (Release, with the benchmarks) and its suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the page's tests, side by side where
# they do not compete (scripts/test-all.sh). With a sanitizer asked for: its suite, then the page's.
ifeq ($(SANITIZE)$(TSAN),)
test:
	@JOBS=$(JOBS) bash scripts/test-all.sh
else
test: test-native
	@$(MAKE) --no-print-directory ui-test
endif

# The front end. npm ci runs only when the lock file is newer than the installed tree.
UI := app/ui
UI_STAMP := $(UI)/node_modules/.package-lock.json

$(UI_STAMP): $(UI)/package-lock.json $(UI)/package.json
	@cd $(UI) && npm ci --no-audit --no-fund --loglevel=error
	@touch $@

ui-deps: deps $(UI_STAMP)

# Type check, then the page's build output in app/ui/dist.
ui-build: ui-deps
	@cd $(UI) && npm run --silent build

# Unit tests, then the browser tests against the built page. The time limit only catches a
# hang: a whole file's run beside the native builds and suites has taken over 300 s.
ui-test: ui-build
	@cd $(UI) && npx vitest run && node --test --test-concurrency=3 --test-timeout=900000 e2e/

# Builds the front end and the program (the build embeds the page), then opens the window.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target corvane
	@$(BUILD)/app/native/corvane

# The benchmarks live in the plain build (Release, -O3), which `make test` builds whole.
bench-build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target corvane-benchmarks

bench: bench-build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b" || exit 1; done

clean:
	rm -rf build build-asan build-tsan build-bench $(UI)/dist $(UI)/test-results
