# make run   builds the Linux binary and runs the service on a demo configuration
# make test  installs what is missing, builds both targets and runs every suite
# make install [PREFIX=/usr/local] [DESTDIR=]  the Linux binaries and the systemd unit
SHELL := /bin/bash
JOBS ?= $(shell nproc)
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
PREFIX ?= /usr/local

# Everything the builds and the tests need, from Debian's archive.
DEB_PACKAGES := cmake make g++ g++-mingw-w64-x86-64-posix wine64 \
  libasio-dev nlohmann-json3-dev libssl-dev openssl googletest libbenchmark-dev \
  python3-pytest procps systemd python3-matplotlib

# What make bench adds: the peers it measures against, the chart and perf.
BENCH_PACKAGES := nginx libnginx-mod-stream haproxy linux-perf strace

WINEPREFIX_WIN := $(CURDIR)/build/windows/wineprefix
E2E_TESTS := $(wildcard tests/e2e/test_*.py)
SOAK_SECONDS ?= 600

.PHONY: bench bench-quick deps build build-linux build-linux-asan build-windows test test-linux \
  test-linux-asan test-windows test-e2e test-stress soak run install clean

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

# A long churn of TCP pairs and UDP flows (curves in build/soak/), then 200
# starts and stops of the service with every thread's privileges checked.
soak: deps build-linux
	/usr/bin/python3 tests/stress/soak.py --seconds $(SOAK_SECONDS)
	$(SUDO) /usr/bin/python3 tests/e2e/startup_stress.py --count 200

# The build's output goes to a log, shown only when it fails, so that the
# demo's own lines stand out.
run: deps
	@mkdir -p build; echo "building the Linux binary (output in build/run-build.log)"
	@{ cmake --preset linux && cmake --build build/linux -j $(JOBS) --target gavozum; } \
	  >build/run-build.log 2>&1 || { cat build/run-build.log; echo "build failed"; exit 1; }
	@examples/run-demo.sh

# The unit's ExecStart names $(PREFIX)/bin/gavozum.
install:
	cmake --preset linux >/dev/null
	cmake --build build/linux -j $(JOBS) --target gavozum gavozum-check
	install -D -m 0755 build/linux/gavozum $(DESTDIR)$(PREFIX)/bin/gavozum
	install -D -m 0755 build/linux/gavozum-check $(DESTDIR)$(PREFIX)/bin/gavozum-check
	install -d -m 0755 $(DESTDIR)$(PREFIX)/lib/systemd/system
	sed 's|/usr/local/bin/|$(PREFIX)/bin/|' 'examples/gavozum@.service' \
	  >'$(DESTDIR)$(PREFIX)/lib/systemd/system/gavozum@.service'
	chmod 0644 '$(DESTDIR)$(PREFIX)/lib/systemd/system/gavozum@.service'

# Side-by-side loopback benchmark against nginx and haproxy (bench/run.py,
# results in bench/results and docs/performance.md); BENCH_QUICK=1 for a short run.
bench: deps
	cmake --preset linux >/dev/null
	cmake --build build/linux -j $(JOBS) --target gavozum netload relay_bench ringlogger_bench
	$(SUDO) env BENCH_PACKAGES="$(BENCH_PACKAGES)" BENCH_QUICK=$(BENCH_QUICK) /usr/bin/python3 bench/run.py

bench-quick:
	$(MAKE) bench BENCH_QUICK=1

clean:
	-WINEPREFIX=$(WINEPREFIX_WIN) /usr/lib/wine/wineserver -k 2>/dev/null
	rm -rf build
