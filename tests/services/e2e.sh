#!/bin/bash
# The built app folder end to end under a private X server: the app starts the
# hub, the hub starts the whisper engine on the test models, speech sent to
# the hub's recorder socket shows up as a transcript line in the overlay; a
# killed hub shows as failed; SIGTERM ends the app, the hub and the engine.
# The app folder's program is replaced by OBSERVED_APP, the same app built
# with a test-only report of what its overlay shows.
# Usage: e2e.sh APP_FOLDER MODELS_DIR OBSERVED_APP
set -u
APP_SRC=$1
MODELS=$2
OBSERVED=$3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/private-env.sh"
private_env services-e2e KILL
. "$HERE/observed-app.sh"
state_starts() { case "$(state "$1")" in "$2"*) return 0;; esac; return 1; }

private_xvfb || fail "Xvfb did not start"

# A private session bus that starts nothing on demand, with a tray host on it
# through which the menu-bar menu is reached.
private_bus || fail "no session bus"
TRAY_HOST="/usr/bin/python3 $HERE/fixtures/tray_host.py"
private_tray_host "$T/tray-items" || fail "no tray host"

# A copy of the app folder whose models folder holds the trained models the
# set-up fetched, and whose program reports what the overlay shows.
copy_app_folder "$APP_SRC" "$T/Parlora.app" || fail "copy of the app folder"
cp "$OBSERVED" "$T/Parlora.app/Contents/MacOS/Parlora"
RES="$T/Parlora.app/Contents/Resources"
for m in ggml-base.en.bin ggml-tiny.en.bin ggml-silero-vad.bin; do
  [ -f "$MODELS/$m" ] || fail "no $MODELS/$m (run scripts/fetch-models.sh)"
  ln -s "$MODELS/$m" "$RES/models/$m"
done
# What an install stopped before its end leaves beside the app; the launch
# clears it.
mkdir -p "$T/.Parlora.app-staged-9.9.9/Parlora.app/Contents"

# Speech with silence around it, as the recorder stream's PCM.
espeak-ng -w "$T/speech.wav" "Good morning everyone, let us start the meeting with the quarterly numbers." \
  || fail "espeak-ng"
sox "$T/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$T/speech.raw" pad 0.5 2.5 \
  || fail "sox"

# Starts the app and waits until it shows a running hub with its engine;
# sets APP, PORT, HUB and ENGINE.
launch() {
  rm -f "$T/state.json"
  : >"$T/app.err"
  local items_before
  items_before=$(wc -l <"$T/tray-items")
  start_app

  wait_hub_port
  HUB=$(pgrep -P "$APP" -f 'hub/server.js' | head -1)
  [ -n "$HUB" ] || fail "the hub is not a child of the app"
  pids+=($HUB)
  wait_for 60 test -s "$T/state.json" || fail "the app never connected to the hub"
  wait_for 60 state_is hub running || fail "hub state is not running"
  wait_for 60 grep -q 'starting whisper engine' "$T/app.err" || fail "the hub did not start the whisper engine"
  wait_for 60 pgrep -P "$HUB" -f tolvan-whisper >/dev/null || fail "no whisper engine under the hub"
  ENGINE=$(pgrep -P "$HUB" -f tolvan-whisper | head -1)
  pids+=($ENGINE)
  wait_for 30 test "$(wc -l <"$T/tray-items")" -gt "$items_before" || fail "no menu-bar item"
  TRAY=$(tail -1 "$T/tray-items")
}

echo "[$SECONDS s] launch"; launch; echo "[$SECONDS s] running"
[ -e "$T/.Parlora.app-staged-9.9.9" ] && fail "the launch left an interrupted install's staging folder"
[ "$(state entries)" = 0 ] || fail "transcript not empty at start"

# The hub's command line and environment as the app set them up.
tr '\0' '\n' <"/proc/$HUB/environ" >"$T/hub.env"
# Updates only in a build that ships the key they are signed with.
if [ -f "$RES/update-key.pem" ]; then
  grep -qxF "TOLVAN_UPDATES=1" "$T/hub.env" || fail "hub environment lacks TOLVAN_UPDATES=1"
else
  grep -q "^TOLVAN_UPDATES=" "$T/hub.env" && fail "a build without an update key lets the hub fetch updates"
fi
for want in "PARLORA_EDITION=customer" "TOLVAN_PARENT_WATCH=1" \
            "TOLVAN_MODELS_DIR=$RES/models" "TOLVAN_WHISPER_BIN=$RES/tolvan-whisper" \
            "TOLVAN_VOCAB_DIR=$XDG_DATA_HOME/Parlora/vocabulary"; do
  grep -qxF "$want" "$T/hub.env" || fail "hub environment lacks $want"
done
grep -q '^PARLORA_TEST_STATE=' "$T/hub.env" && fail "the app's own variables reached the hub"
mapfile -d '' -t argv <"/proc/$HUB/cmdline"
[ ${#argv[@]} -eq 2 ] && [ "${argv[0]##*/}" = node ] && [ -x "${argv[0]}" ] \
  && [ "${argv[1]}" = "$RES/hub/server.js" ] || fail "hub command line: ${argv[*]}"
[ "$(readlink "/proc/$HUB/cwd")" = "$RES/hub" ] || fail "hub working folder: $(readlink "/proc/$HUB/cwd")"
for f in default.txt corrections.txt prompt-terms.txt answer-style.txt; do
  cmp -s "$RES/vocabulary/$f" "$XDG_DATA_HOME/Parlora/vocabulary/$f" || fail "vocabulary $f not seeded"
done
BEFORE=$(state text)

NODE_PATH="$RES/hub/node_modules" node "$HERE/fixtures/recorder_client.js" "$PORT" "$T/speech.raw" \
  || fail "recorder stream"
echo "[$SECONDS s] streamed"
has_lines() { [ "$(state entries)" -ge 1 ] 2>/dev/null; }
wait_for 300 has_lines || fail "no transcript line in the overlay"
AFTER=$(state text)
[ -n "$AFTER" ] && [ "$AFTER" != "$BEFORE" ] || fail "the overlay text did not change"
echo "overlay shows: $AFTER"
# The words spoken, as the trained models hear them.
heard() { state text | tr 'A-Z' 'a-z' | grep -q "quarterly numbers"; }
wait_for 60 heard || fail "the overlay does not show the words spoken: $(state text)"

# SIGTERM ends the app with status 0, and the hub and the engine with it.
terminate() {
  kill -TERM "$APP"
  wait_for 30 gone "$APP" || fail "the app did not end after SIGTERM"
  wait "$APP"; local rc=$?
  [ $rc -eq 0 ] || fail "the app ended with status $rc"
  for p in "$HUB" "$ENGINE"; do wait_for 30 gone "$p" || fail "process $p left behind"; done
}
echo "[$SECONDS s] terminate"; terminate

# Second run: a hub that dies shows as failed, with a red dot.
echo "[$SECONDS s] launch"; launch; echo "[$SECONDS s] running"
kill -9 "$HUB"
wait_for 30 state_is status "Server not running" || fail "no 'Server not running' after the hub died"
state_is dot "#ff453a" || fail "status dot is not red: $(state dot)"
state_starts hub "failed: The local server stopped unexpectedly." || fail "hub state: $(state hub)"
wait_for 30 gone "$ENGINE" || fail "the engine outlived its hub"
pgrep -P "$APP" -f 'hub/server.js' >/dev/null && fail "a hub runs although none was restarted"

# Restart Server from the menu-bar menu brings the hub back.
$TRAY_HOST click "$TRAY" "Restart Server"; rc=$?
if [ $rc -eq 3 ]; then
  echo "SKIP restart: the menu-bar menu has no Restart Server item"
elif [ $rc -ne 0 ]; then
  fail "could not reach the menu-bar menu"
else
  wait_for 60 pgrep -P "$APP" -f 'hub/server.js' >/dev/null || fail "no hub after Restart Server"
  HUB=$(pgrep -P "$APP" -f 'hub/server.js' | head -1)
  pids+=($HUB)
  wait_for 60 state_is hub running || fail "hub state after restart: $(state hub)"
  # The new viewer connection rewrites the status line.
  status_moved_on() { ! state_is status "Server not running"; }
  wait_for 60 status_moved_on || fail "the status line still shows the failure"
  state_is dot "#ff453a" && fail "the status dot is still red"
  wait_for 60 pgrep -P "$HUB" -f tolvan-whisper >/dev/null || fail "no whisper engine after restart"
  ENGINE=$(pgrep -P "$HUB" -f tolvan-whisper | head -1)
  pids+=($ENGINE)
  # Transcription is back without restarting the app.
  [ "$(state entries)" = 0 ] || fail "transcript not empty before speech after the restart"
  PORT=$(grep '^\[hub\] TOLVAN_READY ' "$T/app.err" | tail -1 | grep -o '"localPort":[0-9]*' | cut -d: -f2)
  NODE_PATH="$RES/hub/node_modules" node "$HERE/fixtures/recorder_client.js" "$PORT" "$T/speech.raw" \
    || fail "recorder stream after restart"
  wait_for 300 has_lines || fail "no transcript line after Restart Server"
  echo "after restart the overlay shows: $(state text)"
fi
echo "[$SECONDS s] terminate"; terminate
echo "PASS"
