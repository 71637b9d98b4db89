#!/bin/sh
# Installs every dependency, builds, and runs the main job: Parlora.app in
# the current desktop session (it starts the hub, which starts an engine).
# Without a display, or with --headless, it runs the chain headless instead:
# the hub and its engine fed spoken sentences over the recorder socket,
# printing the transcript lines (scripts/headless-demo.mjs).
# Set-up output goes to $BUILD_DIR/setup.log; its end is shown if it fails.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
mkdir -p "$BUILD_DIR"
LOG="$BUILD_DIR/setup.log"
echo "Installing dependencies and building (log: $LOG)…" >&2
if ! { ./scripts/install-deps.sh && BUILD_DIR="$BUILD_DIR" ./scripts/build.sh; } >"$LOG" 2>&1; then
  echo "The set-up failed; the end of $LOG:" >&2
  tail -n 40 "$LOG" >&2
  exit 1
fi
# Without the whisper models the app runs the system speech engine, without the
# language model Auto AI has no local answers; the script says why.
echo "Fetching the models…" >&2
BUILD_DIR="$BUILD_DIR" ./scripts/fetch-models.sh 2>&1 >>"$LOG" | cat >&2 || true

if [ "${1:-}" = "--headless" ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  [ "${1:-}" = "--headless" ] || echo "No display: running the chain headless instead of the app." >&2
  exec node scripts/headless-demo.mjs "$BUILD_DIR"
fi
exec "$BUILD_DIR/Parlora.app/Contents/MacOS/Parlora" "$@"
