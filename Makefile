# make run   builds the Linux binary and runs the service on a demo configuration
# make test  installs what is missing, builds both targets and runs every suite
# make install [PREFIX=/usr/local] [DESTDIR=]  the Linux binaries and the systemd unit
# make dist  the release bundles of both builds and the Debian package in dist/ (cmake/dist.py)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
PREFIX ?= /usr/local

# Everything the builds and the tests need, from Debian's archive.
DEB_PACKAGES := cmake make ninja-build g++ g++-mingw-w64-x86-64-posix wine64 \
  libasio-dev nlohmann-json3-dev libssl-dev openssl googletest libgtest-dev libgmock-dev libbenchmark-dev \
  python3-pytest procps systemd python3-matplotlib clang libclang-rt-14-dev python3-prometheus-client \
  dpkg-dev lintian

# What make bench adds: the peers it measures against, the chart and perf.
BENCH_PACKAGES := nginx libnginx-mod-stream haproxy linux-perf strace

WINEPREFIX_WIN := $(CURDIR)/build/windows/wineprefix
# libFuzzer targets (fuzz/), each run from its seed corpus fuzz/corpus/NAME;
# new inputs go to build/linux-fuzz/corpus/NAME, crashes to build/linux-fuzz/crash/.
FUZZ_TARGETS := conf_load name_path route_header ringlog_dump
FUZZ_SECONDS ?= 600
FUZZ_FLAGS_ringlog_dump := -max_len=8192
# The suites ThreadSanitizer runs: relays, TLS, ring log and service host.
TSAN_SUITES := proxy_test tls_test ringlogger_test manager_service_test status_test
space := $() $()
E2E_TESTS := $(wildcard tests/e2e/test_*.py)
# configure,PRESET: configures build/PRESET. A folder configured with the
# generator the presets used before Ninja keeps it in its cache, and cmake
# will not switch: that cache is dropped first (the rest of the folder stays,
# the Wine prefix with it).
configure = if [ -f build/$(1)/CMakeCache.txt ] && \
  ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build/$(1)/CMakeCache.txt; then \
  rm -rf build/$(1)/CMakeCache.txt build/$(1)/CMakeFiles; fi; \
  cmake --preset $(1) >/dev/null
SOAK_SECONDS ?= 600

.PHONY: bench bench-quick deps dist build build-linux build-linux-asan build-windows test test-linux \
  test-linux-asan test-windows test-e2e test-stress soak run install clean \
  fuzz build-linux-fuzz test-fuzz $(addprefix fuzz-run-,$(FUZZ_TARGETS)) build-linux-tsan test-linux-tsan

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
	@$(call configure,linux)
	cmake --build build/linux -j $(JOBS)

# Only the suites: the ASan build runs nothing else.
build-linux-asan:
	@$(call configure,linux-asan)
	cmake --build build/linux-asan -j $(JOBS) --target gavo_tests

build-windows:
	@$(call configure,windows)
	cmake --build build/windows -j $(JOBS)

test: deps build build-linux-asan
	$(MAKE) test-linux test-linux-asan test-linux-tsan test-fuzz test-windows test-e2e test-stress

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

build-linux-fuzz:
	@$(call configure,linux-fuzz)
	cmake --build build/linux-fuzz -j $(JOBS) --target fuzzers

# fuzz_one,NAME: runs one fuzz target for FUZZ_SECONDS; on a crash prints
# the end of its log and fails.
define fuzz_one
mkdir -p build/linux-fuzz/corpus/$(1) build/linux-fuzz/crash; \
echo "fuzz_$(1): $(FUZZ_SECONDS) s"; \
build/linux-fuzz/fuzz/fuzz_$(1) -max_total_time=$(FUZZ_SECONDS) -timeout=30 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix=build/linux-fuzz/crash/$(1)- $(FUZZ_FLAGS_$(1)) \
  build/linux-fuzz/corpus/$(1) fuzz/corpus/$(1) >build/linux-fuzz/$(1).log 2>&1 \
  || { tail -60 build/linux-fuzz/$(1).log; exit 1; }; \
grep -E '^stat::number_of_executed_units' build/linux-fuzz/$(1).log;
endef

# Runs every fuzz target for FUZZ_SECONDS (make test: 20 s each), as many at
# once as there are cores (each target is one process on one core); each
# target's lines are printed together when it ends.
fuzz: deps build-linux-fuzz
	@$(MAKE) --no-print-directory -O -j $(JOBS) $(addprefix fuzz-run-,$(FUZZ_TARGETS))

$(addprefix fuzz-run-,$(FUZZ_TARGETS)): fuzz-run-%:
	@$(call fuzz_one,$*)

test-fuzz:
	$(MAKE) fuzz FUZZ_SECONDS=20

build-linux-tsan:
	@$(call configure,linux-tsan)
	cmake --build build/linux-tsan -j $(JOBS) --target $(TSAN_SUITES)

test-linux-tsan: build-linux-tsan
	ctest --preset linux-tsan -L '^($(subst $(space),|,$(TSAN_SUITES)))$$'

# A long churn of TCP pairs and UDP flows (curves in build/soak/), then 200
# starts and stops of the service with every thread's privileges checked.
soak: deps build-linux
	/usr/bin/python3 tests/stress/soak.py --seconds $(SOAK_SECONDS)
	$(SUDO) /usr/bin/python3 tests/e2e/startup_stress.py --count 200

# The build's output goes to a log, shown only when it fails, so that the
# demo's own lines stand out.
run: deps
	@mkdir -p build; echo "building the Linux binary (output in build/run-build.log)"
	@{ $(call configure,linux) && cmake --build build/linux -j $(JOBS) --target gavozum; } \
	  >build/run-build.log 2>&1 || { cat build/run-build.log; echo "build failed"; exit 1; }
	@examples/run-demo.sh

# The unit's ExecStart names $(PREFIX)/bin/gavozum.
install:
	@$(call configure,linux)
	cmake --build build/linux -j $(JOBS) --target gavozum gavozum-check gavozum-status
	install -D -m 0755 build/linux/gavozum $(DESTDIR)$(PREFIX)/bin/gavozum
	install -D -m 0755 build/linux/gavozum-check $(DESTDIR)$(PREFIX)/bin/gavozum-check
	install -D -m 0755 build/linux/gavozum-status $(DESTDIR)$(PREFIX)/bin/gavozum-status
	install -d -m 0755 $(DESTDIR)$(PREFIX)/lib/systemd/system
	sed 's|/usr/local/bin/|$(PREFIX)/bin/|' 'examples/gavozum@.service' \
	  >'$(DESTDIR)$(PREFIX)/lib/systemd/system/gavozum@.service'
	chmod 0644 '$(DESTDIR)$(PREFIX)/lib/systemd/system/gavozum@.service'

# The bundles are made from the builds make test runs (optimised, -DNDEBUG),
# as stripped copies.
dist: deps
	@$(call configure,linux)
	cmake --build build/linux -j $(JOBS) --target dist-programs
	@$(call configure,windows)
	cmake --build build/windows -j $(JOBS) --target dist-programs
	/usr/bin/python3 cmake/dist.py --out dist build/linux build/windows

# Side-by-side loopback benchmark against nginx and haproxy (bench/run.py,
# results in bench/results and docs/performance.md); BENCH_QUICK=1 for a short run,
# BENCH_NOTE="..." for a line of the report's own about the run.
bench: deps
	@$(call configure,linux)
	cmake --build build/linux -j $(JOBS) --target gavozum netload relay_bench ringlogger_bench
	@$(call configure,windows)
	cmake --build build/windows -j $(JOBS) --target idle_pairs
	$(SUDO) env BENCH_PACKAGES="$(BENCH_PACKAGES)" BENCH_QUICK=$(BENCH_QUICK) BENCH_NOTE="$(BENCH_NOTE)" \
	  /usr/bin/python3 bench/run.py

bench-quick:
	$(MAKE) bench BENCH_QUICK=1

clean:
	-WINEPREFIX=$(WINEPREFIX_WIN) /usr/lib/wine/wineserver -k 2>/dev/null
	rm -rf build
