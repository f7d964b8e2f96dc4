# The two commands a newcomer needs:
#   make run    installs what is missing, builds the programs, opens the converter
#               on a demo folder (make run DIR=/some/folder opens it there)
#   make test   installs what is missing, builds everything and runs every test
# Each target installs only the Debian packages it needs (scripts/install-deps,
# from the Build-Depends of debian/control), waiting while another package
# manager is at work.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
PKG_BUILD ?= build-pkg
WIN_BUILD ?= build-win
JOBS ?= $(shell nproc)
DIR ?=
# make install and make uninstall: where to (PREFIX), and a staging folder
# to put it under (DESTDIR), as the GNU conventions have them.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps deps-run deps-test deps-package deps-sanitize deps-format deps-e2e programs \
	build test test-asan test-tsan test-release format-check run bench fuzz fuzz-long \
	fuzz-corpus install install-strip uninstall package clean pictures e2e pot \
	deps-windows windows test-windows windows-repro

all: build

deps:
	@bash scripts/install-deps all
deps-run deps-test deps-package deps-sanitize deps-format deps-e2e:
	@bash scripts/install-deps $(@:deps-%=%)

# The build folder is configured once: by make run without the tests (so
# that their packages are not needed), by make test with them.
configure = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_WERROR=ON

# The two programs with their translations, and the maker of the demo's
# catalogs.
programs: deps-run
	@test -f $(BUILD)/CMakeCache.txt || $(configure) -DQX_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target qxtool qx10to12 mkcatalog mo qm

# Everything: the programs, the tests, the benchmark.
build: deps-test
	@grep -qx 'QX_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt 2>/dev/null || $(configure) -DQX_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

# Every test: the suite, then the dialog program driven by keys in a real X
# server (the e2e run below).
test: build deps-e2e
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	bash tests/ui/e2e.sh $(BUILD) $(BUILD)/e2e

test-asan: deps-sanitize
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BENCH=OFF -DQX_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 ctest --output-on-failure -j $(JOBS)

# What runs more than one thread (the block store's helpers, the checksum,
# the scan of the sequential passes), under ThreadSanitizer. Not the file
# cut short under the passes: there the process dies of the bus error that
# the guard of the mapping catches in every other build.
test-tsan: deps-sanitize
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_TSAN=ON -DQX_GUI=OFF -DQX_BENCH=OFF -DQX_WERROR=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target blockstore_test walk_test job_test sequential_test
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -R '^(BlockStore\.|Walk\.|Modes/|job\.|Sequential\.)' \
	    -E '^Sequential\.ACatalogCutShortUnderThePassesIsAReadError$$'

# A Release build with warnings as errors: what only optimisation shows.
test-release: deps-test
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQX_WERROR=ON
	cmake --build build-release -j $(JOBS)
	cd build-release && ctest --output-on-failure -j $(JOBS)

# The Debian package, built by dpkg-buildpackage (debian/) in a copy of the
# sources in $(PKG_BUILD), its tests run there, and checked by lintian.
package: deps-package
	bash scripts/build-package $(PKG_BUILD) -j$(JOBS)
	lintian --fail-on error,warning $(PKG_BUILD)/qx10to12_*.changes
	@ls $(PKG_BUILD)/qx10to12_*.deb

# The translations' sources made anew from the texts the sources mark:
# po/qx10to12.pot (and each po/LANG.po brought up to it, new texts
# untranslated) and translations/qx10to12_LANG.ts.
pot: deps-run
	@test -f $(BUILD)/CMakeCache.txt || $(configure) -DQX_TESTS=OFF
	cmake --build $(BUILD) --target pot ts

# The sources as clang-format would have them.
format-check: deps-format
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

run: programs
	@bash scripts/run-demo "$(BUILD)" "$(DIR)"

bench: programs
	cmake --build $(BUILD) -j $(JOBS) --target qxbench
	$(BUILD)/bench/qxbench

# restore -r and verify -r of 10,000 catalogs at -j 1 and -j 8, and the
# cost of a record of the run (bench/runbench.sh).
bench-runs: programs
	cmake --build $(BUILD) -j $(JOBS) --target mkcatalog
	bash bench/runbench.sh $(BUILD)

# Every fuzz target for its share of FUZZ_SECONDS (60: CI's minute), one
# after the other; fuzz-long: every target for SECONDS (an hour), all at
# once; fuzz-corpus: the kept seeds in fuzz/corpus/ made again.
fuzz: deps-sanitize
	@bash scripts/fuzz $(or $(FUZZ_SECONDS),60)

fuzz-long: deps-sanitize
	@bash scripts/fuzz --long $(or $(SECONDS),3600)

fuzz-corpus: deps-sanitize
	@bash scripts/fuzz --corpus

# The programs, their manual pages, completions, desktop entry, metadata, file
# types and icon into DESTDIR/PREFIX; without DESTDIR, the desktop's caches
# of file types, icons and desktop entries are made anew for PREFIX.
install: programs
	cmake --build $(BUILD) -j $(JOBS) --target icons docs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The same with the programs stripped of their debugging symbols.
install-strip: programs
	cmake --build $(BUILD) -j $(JOBS) --target icons docs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# What make install put into DESTDIR/PREFIX taken away again.
uninstall: programs
	cmake --build $(BUILD) -j $(JOBS) --target icons docs
	DESTDIR="$(DESTDIR)" bash scripts/uninstall $(BUILD) "$(PREFIX)"

# The pictures of the dialogs in docs/, the main dialog on the demo folder, a
# conversion in its progress window and the status line after one. The demo
# folder is shown where a person keeps catalogs, /home/ann/Catalogs, on a
# /home of its own in a mount namespace (as root, else in a user namespace),
# not at the build's path.
picturehome = unshare -m $(if $(filter 0,$(shell id -u)),,-r)
pictures: programs
	cmake --build $(BUILD) -j $(JOBS) --target qxpictures
	@bash scripts/run-demo-folder "$(BUILD)"
	$(picturehome) sh -c 'mount -t tmpfs tmpfs /home && mkdir -p /home/ann && \
	  cp -a "$(BUILD)/demo" /home/ann/Catalogs && \
	  HOME=/home/ann "$(BUILD)/tools/pictures/qxpictures" docs /home/ann/Catalogs'

# The dialog in a real X server under a window manager, by keys alone, with
# screenshots in build/e2e.
e2e: deps-e2e programs
	bash tests/ui/e2e.sh $(BUILD) $(BUILD)/e2e

# Windows, cross-built with MinGW-w64 (cmake/mingw-w64.cmake): qxtool.exe
# and the dialog program qx10to12.exe, linked statically, and the zip a
# Windows user gets
# ($(WIN_BUILD)/qx10to12-VERSION-windows-x64.zip), with the licences of
# what is linked into them (NOTICES.txt), and the installer of the zip's
# files made with wixl ($(WIN_BUILD)/qx10to12-VERSION-windows-x64.msi,
# scripts/windows-msi, resources/windows/qx10to12.wxs).
deps-windows:
	@bash scripts/install-deps windows

$(WIN_BUILD)/CMakeCache.txt: | deps-windows
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DQX_WERROR=ON

windows: deps-windows $(WIN_BUILD)/CMakeCache.txt
	cmake --build $(WIN_BUILD) -j $(JOBS) --target qxtool qx10to12 mo
	@bash scripts/windows-zip $(WIN_BUILD)
	@bash scripts/windows-msi $(WIN_BUILD)

# The core's and qxtool's tests built with MinGW and run under Wine (ctest
# starts each through Wine, in the build's own prefix; a test that fails is
# run once more, as Wine now and then fails to start a program at all on a
# loaded machine, ending it at once with no word), then the zip's
# qxtool.exe against the Linux build's conversions, byte for byte, and its
# qx10to12.exe driven by its keys under Wine in a virtual X server (Xvfb);
# then the installer under Wine in a prefix of its own: installed, used,
# uninstalled leaving nothing (scripts/windows-msi-check).
test-windows: windows build
	cmake --build $(WIN_BUILD) -j $(JOBS)
	cd $(WIN_BUILD) && WINEPREFIX=$$PWD/wineprefix bash $(CURDIR)/scripts/with-x ctest --output-on-failure -j $(JOBS) --repeat until-pass:2
	@bash scripts/windows-check $(BUILD) $(WIN_BUILD)
	@bash scripts/windows-msi-check $(BUILD) $(WIN_BUILD)

# The Windows build is reproducible: the sources at another path, built
# again, give the same two programs byte for byte.
windows-repro: windows
	bash scripts/windows-repro $(WIN_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(PKG_BUILD) $(WIN_BUILD) build-release build-fuzz
