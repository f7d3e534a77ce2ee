# Builds, tests and runs the two plug-ins in both trees. Every target installs what is
# missing first (tools/setup.sh).
#   make demo            the main job on the built-in sample data (builds only what it runs)
#   make install         spihost and the native plug-ins into PREFIX (default /usr/local)
#   make test            every test, native (sanitizers) and Windows (Wine)
#   make bench           benchmarks (native release build)
#   make fuzz            libFuzzer targets, FUZZ_SECONDS each (default 60)
#   make soak            spihost's writing killed at random moments, SOAK_RUNS times (default 200)
#   make test-valgrind   the native tests without sanitizers, under valgrind memcheck
#   make dist            dist/ with the zip for Windows users

JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
FUZZ_SECONDS ?= 60
export WINEPREFIX := $(CURDIR)/build/wineprefix
export WINEDEBUG := -all

PREFIX ?= /usr/local

.PHONY: all build native win32 native-release release test demo install bench fuzz soak test-valgrind dist clean

all: build

native:
	@sh tools/setup.sh native
	@cmake --preset native >/dev/null
	@cmake --build --preset native -j $(JOBS)

win32:
	@sh tools/setup.sh win32
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32 -j $(JOBS)

native-release:
	@sh tools/setup.sh native
	@cmake --preset native-release >/dev/null
	@cmake --build --preset native-release -j $(JOBS)

build: native win32

test: build
	@status=0; \
	echo "== native tests (AddressSanitizer, UndefinedBehaviorSanitizer) =="; \
	ctest --preset native -j $(JOBS) || status=1; \
	echo "== Windows tests (Wine) =="; \
	ctest --preset win32 -j $(JOBS) --repeat until-pass:2 || status=1; \
	exit $$status

# spihost and the plug-ins, optimised and without the tests: what people run.
release:
	@sh tools/setup.sh native
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target spihost toldrin marusk mksamples pixbufloader-b16

demo: release
	@sh tools/setup.sh win32
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32 -j $(JOBS) --target spihost toldrin marusk
	@sh tools/demo.sh

install: release
	@cmake --install build/release --prefix "$(PREFIX)"

bench: native-release win32
	@sh tools/setup.sh bench
	@sh bench/run.sh build/native-release

fuzz:
	@sh tools/setup.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@sh fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

SOAK_RUNS ?= 200
SOAK_MIB ?= 64
soak: release win32
	@sh tests/soak.sh build/release/spihost $(SOAK_RUNS) $(SOAK_MIB) build/win32/spihost.exe

test-valgrind: native-release
	@sh tools/setup.sh valgrind
	@sh tests/run_valgrind.sh build/native-release

# Only what the zip ships: the two plug-ins and spihost.exe from the Windows tree.
dist:
	@sh tools/setup.sh win32 dist
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32 -j $(JOBS) --target toldrin marusk spihost
	@sh tools/dist.sh

clean:
	rm -rf build/native build/native-release build/release build/win32 build/fuzz out dist
