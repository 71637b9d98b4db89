#!/bin/bash
# Runs a command with no secret service: with no session bus at all, or,
# given --bus first, with a private bus on which nothing provides one (and
# nothing can be started on demand).
set -u
. "$(dirname "$0")/private-env.sh"
private_env services-nokeyring

if [ "${1:-}" = "--bus" ]; then
  shift
  private_bus_config
  dbus-daemon --config-file="$T/bus.conf" --nofork --nopidfile &
  pids+=($!)
  for _ in $(seq 200); do [ -S "$T/bus" ] && break; sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/bus"
fi

SERVICES_PRIVATE_DIR="$T" "$@"
