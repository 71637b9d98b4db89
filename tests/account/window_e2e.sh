#!/bin/bash
# Runs the account window test from inside a private copy of the app folder,
# on a private X server, with HOME and the XDG folders in a temporary folder.
# The copy holds no engines, so the hub serves accounts without starting one.
# Usage: window_e2e.sh APP_FOLDER TEST_BINARY
set -u
APP_SRC=$1
TEST_BIN=$2
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../services/private-env.sh"
private_env account-window
fail() { echo "FAIL: $*" >&2; exit 1; }

private_xvfb || fail "Xvfb did not start"
export QT_QPA_PLATFORM=xcb

copy_app_folder "$APP_SRC" "$T/Parlora.app" || fail "copy of the app folder"
rm -f "$T/Parlora.app/Contents/Resources/tolvan-whisper" "$T/Parlora.app/Contents/Resources/tolvan-asr"
cp "$TEST_BIN" "$T/Parlora.app/Contents/MacOS/" || fail "copy of the test"

"$T/Parlora.app/Contents/MacOS/$(basename "$TEST_BIN")" &
TEST=$!
pids+=($TEST)
wait "$TEST"
rc=$?

# The hub ends with the app.
for _ in $(seq 1 600); do pgrep -f "$T/Parlora.app/Contents/Resources/hub/server.js" >/dev/null || break; sleep 0.05; done
if pgrep -f "$T/Parlora.app/Contents/Resources/hub/server.js" >/dev/null; then
  pids+=($(pgrep -f "$T/Parlora.app/Contents/Resources/hub/server.js"))
  fail "the hub outlived the app"
fi
exit $rc
