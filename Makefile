# Entry points for people: `make run` serves the demo site, `make test` runs every test.
PREFIX  ?= /usr/local
DESTDIR ?=
ARGS    ?=
JOBS    ?= $(shell nproc)

.PHONY: deps build-deps build release run test soak tsan fuzz bench install uninstall clean

# What building takes; `deps` adds what the tests use (browser, real clients, log analyser).
build-deps:
	@scripts/install-deps --build-only

deps:
	@scripts/install-deps

release: build-deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target quillo

build: release

run: release
	cd examples/site && exec ../../build/release/quillo $(ARGS)

test: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev

# Not part of `test`: minutes of mixed load (SOAK_MINUTES, default 10) with logs rotated under it.
soak: release
	tests/soak/run

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

fuzz: deps
	@scripts/install-deps clang-14 libclang-rt-14-dev
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	tests/fuzz/run build/fuzz $(or $(FUZZ_SECONDS),60)

bench: release
	bench/run

install: release
	install -D -m 0755 build/release/quillo $(DESTDIR)$(PREFIX)/bin/quillo
	install -D -m 0644 docs/quillo.1 $(DESTDIR)$(PREFIX)/share/man/man1/quillo.1

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/quillo $(DESTDIR)$(PREFIX)/share/man/man1/quillo.1

clean:
	rm -rf build
