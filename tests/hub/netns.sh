#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up: a
# hub under test finds no local network there, and nothing the tests do can
# reach this machine's own interfaces. Tests that need a network make it
# inside (veth pairs into namespaces of their own).
set -eu
if [ "${HUB_TEST_NETNS:-}" != 1 ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "netns.sh: cannot make a network namespace (unshare -rn); the hub tests need one" >&2
    exit 1
  fi
  HUB_TEST_NETNS=1 exec unshare -rn sh "$0" "$@"
fi
ip link set lo up
exec "$@"
