# Entry points for people: `make run` serves the demo site, `make test` runs every test.
PREFIX  ?= /usr/local
DESTDIR ?=
ARGS    ?=
JOBS    ?= $(shell nproc)
# Where the release build and the package go; the package test points DEB_DIR at its own folder.
RELEASE_DIR ?= build/release
DEB_DIR     ?= build
INSTALL ?= install

.PHONY: deps build-deps build release run test unit test-release soak format format-check tsan fuzz \
	bench install install-strip uninstall deb image clean

# What building takes; `deps` adds what the tests use (browser, real clients, log analyser).
build-deps:
	@scripts/install-deps --build-only

deps:
	@scripts/install-deps

release: build-deps
	cmake --preset release -B $(RELEASE_DIR) >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target quillo

build: release

# The demo's logs go outside the served tree, so that the site does not publish its visitors'
# log; quillo makes the folder itself, one level only, below the build folder that exists.
RUN_LOGS ?= $(CURDIR)/build/run-logs

run: release
	cd examples/site && exec $(abspath $(RELEASE_DIR))/quillo -l $(abspath $(RUN_LOGS)) $(ARGS)

# ctest, then each skipped test with the reason it printed, which ctest's summary leaves out.
CTEST = scripts/run-tests

test: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	$(CTEST) --preset dev

# Only the unit tables, in seconds: the build dependencies and GoogleTest are all they need.
unit:
	@scripts/install-deps --build-only libgtest-dev libgmock-dev
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target unit_tests
	ctest --preset dev -L unit

# The integration tests once more, against the optimised binary that users run.
test-release: deps release
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	QUILLO_TEST_BINARY=$(CURDIR)/build/release/quillo $(CTEST) --preset dev -L integration

# The layout of every C++ file, by .clang-format; `format` rewrites, `format-check` only judges.
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = $(shell find src tests -name '*.cpp' -o -name '*.h' | sort)

format:
	@scripts/install-deps --build-only clang-format-14
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	@scripts/install-deps --build-only clang-format-14
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)

# Not part of `test`: minutes of mixed load (SOAK_MINUTES, default 10) with logs rotated under it.
soak: release
	tests/soak/run

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	$(CTEST) --preset tsan

fuzz: deps
	@scripts/install-deps clang-14 libclang-rt-14-dev
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	tests/fuzz/run build/fuzz $(or $(FUZZ_SECONDS),60)

bench: release
	bench/run

install: release
	$(INSTALL) -D -m 0755 $(INSTALL_STRIP_FLAG) $(RELEASE_DIR)/quillo $(DESTDIR)$(PREFIX)/bin/quillo
	$(INSTALL) -D -m 0644 docs/quillo.1 $(DESTDIR)$(PREFIX)/share/man/man1/quillo.1

# As in GNU packages: the same install, with the binary stripped of its symbols and debug info.
install-strip:
	$(MAKE) INSTALL_STRIP_FLAG=-s install

# quillo_VERSION_ARCH.deb in $(DEB_DIR), built by dpkg-buildpackage from debian/ in a copy of the
# sources below $(DEB_DIR), which also takes what it writes beside the tree (.buildinfo, .changes).
DEB_STAGE = $(DEB_DIR)/deb-build

deb:
	@scripts/install-deps --build-only dpkg-dev debhelper
	rm -rf $(DEB_STAGE) && mkdir -p $(DEB_STAGE)/quillo
	cp -a CMakeLists.txt LICENSE cmake debian docs src $(DEB_STAGE)/quillo/
	cd $(DEB_STAGE)/quillo && dpkg-buildpackage -b -us -uc -J$(JOBS) >../build.log 2>&1 || \
	  { tail -n 40 ../build.log >&2; exit 1; }
	@cd $(DEB_STAGE) && deb=$$(echo quillo_*.deb) && mv $$deb .. && echo $(abspath $(DEB_DIR))/$$deb
	rm -rf $(DEB_STAGE)

# The OCI image, as IMAGE, from Debian's own packages and the release binary (scripts/make-image);
# the root is put together in IMAGE_DIR.
VERSION   := $(shell sed -n 's/^project.quillo VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
IMAGE     ?= localhost/quillo:$(VERSION)
IMAGE_DIR ?= build/image

image: release
	@scripts/install-deps --build-only mmdebstrap buildah podman runc
	scripts/make-image $(RELEASE_DIR)/quillo $(IMAGE_DIR) $(IMAGE)

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/quillo $(DESTDIR)$(PREFIX)/share/man/man1/quillo.1

clean:
	rm -rf build
