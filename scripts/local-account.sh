#!/bin/sh
# Creates a local Parlora account (or sets its password) and signs it in.
# Usage: scripts/local-account.sh EMAIL [NAME]
set -eu
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 EMAIL [NAME]" >&2; exit 2; }
HUB="${BUILD_DIR:-build}/Parlora.app/Contents/Resources/hub/server.js"
[ -f "$HUB" ] || { echo "Build first: ./scripts/build.sh" >&2; exit 1; }
printf 'Password for %s (at least 8 characters): ' "$1" >&2
stty -echo 2>/dev/null || true
IFS= read -r pw || true
stty echo 2>/dev/null || true
echo >&2
printf '%s\n' "$pw" | node "$HUB" --add-local-account "$@"
