#!/bin/sh
# in_netns.sh PROGRAM [ARGS...]: runs a native program in a network
# namespace of its own, whose loopback also carries fd00::2 (127.0.0.0/8
# reaches it anyway), with GAVO_TEST_NETNS set. The
# namespace keeps the test's wildcard listeners and extra addresses away from
# the machine. Exits 77 (skipped) when no namespace can be made: that takes
# root.
if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
  echo "skipped: a network namespace of its own needs root and unshare -n"
  exit 77
fi
exec unshare -n sh -c '
  ip link set lo up && ip -6 addr add fd00::2/128 dev lo nodad || exit 1
  GAVO_TEST_NETNS=1 exec "$@"' in_netns "$@"
