#!/bin/bash
# Runs a command with no secret service: with no session bus at all, or,
# given --bus first, with a private bus on which nothing provides one (and
# nothing can be started on demand).
set -u
. "$(dirname "$0")/private-env.sh"
private_env services-nokeyring

if [ "${1:-}" = "--bus" ]; then
  shift
  private_bus || { echo "no session bus" >&2; exit 1; }
fi

SERVICES_PRIVATE_DIR="$T" "$@"
