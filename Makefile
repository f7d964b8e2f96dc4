# The two commands a newcomer needs:
#   make run    installs what is missing, builds, opens the converter on a demo folder
#               (make run DIR=/some/folder opens it there)
#   make test   installs what is missing, builds and runs every test
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
PKG_BUILD ?= build-pkg
JOBS ?= $(shell nproc)
DIR ?=

.PHONY: all deps build test test-asan test-tsan test-release format-check run bench fuzz install package clean pictures

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_WERROR=ON

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BENCH=OFF -DQX_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# What runs more than one thread (the block store's helpers), under
# ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_TSAN=ON -DQX_GUI=OFF -DQX_BENCH=OFF -DQX_WERROR=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target blockstore_test walk_test job_test
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -R '^(BlockStore\.|Walk\.|Modes/|job\.)'

# A Release build with warnings as errors: what only optimisation shows.
test-release: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQX_WERROR=ON
	cmake --build build-release -j $(JOBS)
	cd build-release && ctest --output-on-failure -j $(JOBS)

# The Debian package, built by dpkg-buildpackage (debian/) in a copy of the
# sources in $(PKG_BUILD), its tests run there, and checked by lintian.
package: deps
	bash scripts/build-package $(PKG_BUILD) -j$(JOBS)
	lintian --fail-on error,warning $(PKG_BUILD)/qx10to12_*.changes
	@ls $(PKG_BUILD)/qx10to12_*.deb

# The sources as clang-format would have them.
format-check: deps
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

run: build
	@bash scripts/run-demo "$(BUILD)" "$(DIR)"

bench: build
	$(BUILD)/bench/qxbench

fuzz: deps
	@bash scripts/fuzz $(or $(FUZZ_SECONDS),60)

install: build
	cmake --install $(BUILD)

# The pictures of the five dialogs in docs/, the main dialog on the demo folder.
pictures: build
	@bash scripts/run-demo-folder "$(BUILD)"
	$(BUILD)/ui/qxpictures docs demo

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(PKG_BUILD) build-release build-fuzz
