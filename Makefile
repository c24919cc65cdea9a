# make run   builds the Linux binary and runs the service on a demo configuration
# make test  installs what is missing, builds both targets and runs every suite
SHELL := /bin/bash
JOBS ?= $(shell nproc)
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

# Everything the builds and the tests need, from Debian's archive.
DEB_PACKAGES := cmake make g++ g++-mingw-w64-x86-64-posix wine64 \
  libasio-dev nlohmann-json3-dev libssl-dev openssl googletest libbenchmark-dev \
  python3-pytest procps python3-matplotlib

WINEPREFIX_WIN := $(CURDIR)/build/windows/wineprefix
E2E_TESTS := $(wildcard tests/e2e/test_*.py)
SOAK_SECONDS ?= 600

.PHONY: bench deps build build-linux build-linux-asan build-windows test test-linux \
  test-linux-asan test-windows test-e2e test-stress soak run clean

deps:
	@missing=; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing >/dev/null; \
	fi

build: build-linux build-windows

build-linux:
	cmake --preset linux >/dev/null
	cmake --build build/linux -j $(JOBS)

build-linux-asan:
	cmake --preset linux-asan >/dev/null
	cmake --build build/linux-asan -j $(JOBS)

build-windows:
	cmake --preset windows >/dev/null
	cmake --build build/windows -j $(JOBS)

test: deps build build-linux-asan
	$(MAKE) test-linux test-linux-asan test-windows test-e2e test-stress

test-linux:
	ctest --preset linux

test-linux-asan:
	ctest --preset linux-asan

test-windows:
	ctest --preset windows
	WINEPREFIX=$(WINEPREFIX_WIN) /usr/lib/wine/wineserver -k 2>/dev/null || true

test-e2e:
ifneq ($(E2E_TESTS),)
	/usr/bin/python3 -m pytest -q tests/e2e
endif

# Load, descriptor exhaustion, faults and secrets against the built binaries.
test-stress:
	/usr/bin/python3 -m pytest -q tests/stress

# A long churn of TCP pairs and UDP flows; curves in build/soak/.
soak: deps build-linux
	/usr/bin/python3 tests/stress/soak.py --seconds $(SOAK_SECONDS)

run: deps build-linux
	examples/run-demo.sh

bench: deps build-linux
	cmake --build build/linux -j $(JOBS) --target relay_bench ringlogger_bench
	@echo 'run build/linux/bench/ringlogger_bench, or build/linux/bench/relay_bench (see bench/relay_bench.cpp)'

clean:
	-WINEPREFIX=$(WINEPREFIX_WIN) /usr/lib/wine/wineserver -k 2>/dev/null
	rm -rf build
