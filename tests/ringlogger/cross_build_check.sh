#!/bin/sh
# Writes a ring log with each build and dumps it with both; the two dumps of
# one file must be identical. Run from anywhere after building the linux and
# windows presets; Wine runs in the windows build's own prefix.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
lin="$root/build/linux/tests/ringlogger/ringlogger_test"
win="$root/build/windows/tests/ringlogger/ringlogger_test.exe"
prefix="$root/build/windows/wineprefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=UTC

winpath() { echo "Z:$1" | tr / '\\'; }
# child BUILD TEST VAR=VALUE...: runs one child test of the given build.
child() {
  build=$1 test=$2; shift 2
  if [ "$build" = linux ]; then
    env "$@" "$lin" --gtest_also_run_disabled_tests --gtest_filter="RingChild.DISABLED_$test" >/dev/null
  else
    env "$@" "$root/cmake/wine-run" "$prefix" "$win" --gtest_also_run_disabled_tests \
      --gtest_filter="RingChild.DISABLED_$test" >/dev/null
  fi
}
path_for() { if [ "$1" = linux ]; then echo "$2"; else winpath "$2"; fi; }

status=0
for writer in linux windows; do
  dir="$work/$writer"; mkdir -p "$dir"
  # 2 threads x 1100 lines: the ring wraps.
  child "$writer" Writer GAVO_RING_FILE="$(path_for "$writer" "$dir/log.bin")" GAVO_RING_ID=1 \
    GAVO_RING_THREADS=2 GAVO_RING_LINES=1100
  for reader in linux windows; do
    child "$reader" Dump GAVO_RING_DIR="$(path_for "$reader" "$dir")" \
      GAVO_RING_OUT="$(path_for "$reader" "$work/$writer-by-$reader.txt")"
  done
  lines=$(wc -l <"$work/$writer-by-linux.txt")
  if cmp -s "$work/$writer-by-linux.txt" "$work/$writer-by-windows.txt"; then
    echo "written by $writer: $lines lines, both dumps identical"
  else
    echo "written by $writer: dumps differ"; status=1
    diff "$work/$writer-by-linux.txt" "$work/$writer-by-windows.txt" | head -5
  fi
done
exit $status
