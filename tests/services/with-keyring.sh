#!/bin/bash
# Runs a command against a private session bus and an unlocked keyring
# daemon, all inside a private temporary folder; stops them by pid.
set -u
. "$(dirname "$0")/private-env.sh"
private_env services-keyring

dbus-daemon --session --nofork --nopidfile --address="unix:path=$T/bus" &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/bus"
for _ in $(seq 200); do [ -S "$T/bus" ] && break; sleep 0.05; done

export SERVICES_KEYRING_PASSWORD="services-test-password"
printf '%s' "$SERVICES_KEYRING_PASSWORD" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$T/keyring.log" 2>&1 &
pids+=($!)
if ! wait_for 20 private_bus_has_owner org.freedesktop.secrets; then
  echo "secret service did not come up" >&2
  cat "$T/keyring.log" >&2
  exit 1
fi

SERVICES_PRIVATE_DIR="$T" "$@"
