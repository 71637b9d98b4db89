#!/bin/bash
# The built app folder in Auto AI end to end, inside the private audio server
# of with-audio.sh: a signed-in local account, the hub switched to Auto AI by
# a viewer, speech played into the default output, and the app's own capture
# feeding the hub until a transcript line shows in the overlay.
# The app folder's program is replaced by OBSERVED_APP, the same app built
# with a window on what its overlay shows.
# Usage: with-audio.sh autoai_e2e.sh APP_FOLDER OBSERVED_APP
set -u
APP_SRC=$1
OBSERVED=$2
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../services/private-env.sh"
T="$AUTOAI_PRIVATE_DIR"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT
. "$HERE/../services/observed-app.sh"

private_xvfb || fail "Xvfb did not start"
private_bus || fail "no session bus"

# No whisper model: the hub runs the system speech engine, which recognises
# real words quickly.
copy_app_folder "$APP_SRC" "$T/Parlora.app" || fail "copy of the app folder"
cp "$OBSERVED" "$T/Parlora.app/Contents/MacOS/Parlora"
RES="$T/Parlora.app/Contents/Resources"

printf 'e2e-password\n' | node "$RES/hub/server.js" --add-local-account e2e@example.com "E2E" \
  >"$T/account.log" 2>&1 || fail "could not add a local account: $(cat "$T/account.log")"

espeak-ng -w "$T/speech.wav" "Good morning everyone, let us start the meeting with the quarterly numbers." \
  || fail "espeak-ng"
sox "$T/speech.wav" "$T/speech48.wav" rate 48000 pad 0.5 2.5 || fail "sox"

start_app
wait_hub_port
wait_for 60 test -s "$T/state.json" || fail "the app never connected to the hub"
wait_for 60 state_is hub running || fail "hub state is not running"
wait_for 60 pgrep -f "$RES/tolvan-asr" >/dev/null || fail "no speech engine under the hub"
echo "[$SECONDS s] running"

# A viewer switches the hub to Auto AI; the app follows, starts capturing and
# joins the hub as a recorder, which the hub tells its viewers.
NODE_PATH="$RES/hub/node_modules" timeout 90 node -e '
  const WebSocket = require("ws");
  const ws = new WebSocket(`ws://127.0.0.1:${process.argv[1]}/?role=viewer`);
  ws.on("open", () => ws.send(JSON.stringify({ type: "set-app-mode", appMode: "autoai" })));
  ws.on("message", (data) => {
    const m = JSON.parse(data.toString());
    if (m.type === "status" && m.state === "recorder-online") { ws.close(); process.exit(0); }
  });
  ws.on("error", (e) => { console.error(e.message); process.exit(1); });
' "$PORT" || fail "the app's capture never joined the hub as a recorder"
case "$(state status)" in "Could not capture"*) fail "capture failed: $(state status)";; esac

# Before any speech the overlay holds only the hub's notice that no AI
# provider answers here.
notice_shown() { state text | grep -q "Auto AI can't answer on this computer"; }
wait_for 30 notice_shown || fail "no notice about the missing AI provider: $(state text)"
BEFORE=$(state entries)
[ "$BEFORE" = 1 ] || fail "transcript not empty before the speech: $(state text)"
echo "[$SECONDS s] capturing"
paplay "$T/speech48.wav" || fail "paplay"
echo "[$SECONDS s] played"
has_lines() { [ "$(state entries)" -gt "$BEFORE" ] 2>/dev/null; }
wait_for 120 has_lines || fail "no transcript line in the overlay from the played speech"
echo "[$SECONDS s] overlay shows: $(state text)"

kill -TERM "$APP"
wait_for 30 gone "$APP" || fail "the app did not end after SIGTERM"
wait "$APP"; rc=$?
[ $rc -eq 0 ] || fail "the app ended with status $rc"
echo "PASS"
