#!/bin/bash
# The built app folder in Auto AI end to end, inside the private audio server
# and speech-dispatcher of with-audio.sh --speech: a signed-in local account,
# a meeting context holding a made-up fact, the hub switched to Auto AI by a
# viewer, a spoken question played into the default output, the app's own
# capture feeding tolvan-whisper under the hub, the language model's answer
# (which uses the fact) in the overlay, and read-aloud speaking it.
# The app folder's program is replaced by OBSERVED_APP, the same app built
# with a window on what its overlay shows.
# Usage: with-audio.sh --speech autoai_e2e.sh APP_FOLDER OBSERVED_APP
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

# The models the set-up installed: whisper and the language model.
copy_app_folder "$APP_SRC" "$T/Parlora.app" || fail "copy of the app folder"
cp "$OBSERVED" "$T/Parlora.app/Contents/MacOS/Parlora"
RES="$T/Parlora.app/Contents/Resources"
SRC_MODELS=$(cd "$APP_SRC/Contents/Resources/models" && pwd) || fail "no models folder in $APP_SRC"
ls "$SRC_MODELS"/*.gguf >/dev/null 2>&1 || fail "no language model in $SRC_MODELS (run scripts/fetch-models.sh)"
for f in "$SRC_MODELS"/*; do ln -s "$f" "$RES/models/" || fail "link $f"; done

# Read-aloud on, the welcome seen; a meeting context with a fact only it holds.
mkdir -p "$XDG_CONFIG_HOME/Parlora" "$XDG_DATA_HOME/Parlora/context"
printf '[General]\nReadAloud=true\nwelcomeShown.v1=true\n' >"$XDG_CONFIG_HOME/Parlora/Parlora.conf"
printf 'The customer is Lindqvist Freight. Their budget for next year is forty two thousand euros.\n' \
  >"$XDG_DATA_HOME/Parlora/context/meeting-context.txt"

printf 'e2e-password\n' | node "$RES/hub/server.js" --add-local-account e2e@example.com "E2E" \
  >"$T/account.log" 2>&1 || fail "could not add a local account: $(cat "$T/account.log")"

espeak-ng -s 140 -w "$T/speech.wav" "What is the customer's budget for next year?" \
  || fail "espeak-ng"
sox "$T/speech.wav" "$T/speech48.wav" rate 48000 pad 0.5 2.5 || fail "sox"

start_app
wait_hub_port
wait_for 60 test -s "$T/state.json" || fail "the app never connected to the hub"
wait_for 60 state_is hub running || fail "hub state is not running"
wait_for 60 pgrep -f "$RES/tolvan-whisper" >/dev/null || fail "no whisper engine under the hub"
echo "[$SECONDS s] running"

# A viewer switches the hub to Auto AI; the app follows, starts capturing and
# joins the hub as a recorder, which the hub tells its viewers. The viewer
# stays, writing "ready" once the model answers too, then the hub's AI
# messages, one JSON line each.
: >"$T/viewer.log"
NODE_PATH="$RES/hub/node_modules" timeout 240 node -e '
  const fs = require("fs");
  const WebSocket = require("ws");
  const out = process.argv[2];
  const ws = new WebSocket(`ws://127.0.0.1:${process.argv[1]}/?role=viewer`);
  let online = false, available = false, ready = false;
  const check = () => { if (online && available && !ready) { ready = true; fs.appendFileSync(out, "ready\n"); } };
  ws.on("open", () => ws.send(JSON.stringify({ type: "set-app-mode", appMode: "autoai" })));
  ws.on("message", (data) => {
    const m = JSON.parse(data.toString());
    if (m.type === "status" && m.state === "recorder-online") online = true;
    if ((m.type === "app-mode" || m.type === "history") && m.ai) available = m.ai.available === true;
    if (m.type === "notice" || m.type.startsWith("ai-")) fs.appendFileSync(out, JSON.stringify(m) + "\n");
    check();
    if (m.type === "ai-done" || m.type === "ai-error") process.exit(0);
  });
  ws.on("error", (e) => { console.error(e.message); process.exit(1); });
' "$PORT" "$T/viewer.log" &
VIEWER=$!
pids+=($VIEWER)
wait_for 120 grep -qx ready "$T/viewer.log" || fail "no recorder and model in time: $(cat "$T/viewer.log")"
case "$(state status)" in "Could not capture"*) fail "capture failed: $(state status)";; esac
! grep -q '"notice"' "$T/viewer.log" || fail "a notice although the model answers: $(cat "$T/viewer.log")"
[ "$(state entries)" = 0 ] || fail "transcript not empty before the speech: $(state text)"
echo "[$SECONDS s] capturing, the model loaded"
import -window root "$T/before.png" || fail "screenshot"

paplay "$T/speech48.wav" || fail "paplay"
echo "[$SECONDS s] played"
wait "$VIEWER" || fail "the viewer ended badly: $(cat "$T/viewer.log")"
DONE=$(grep '"type":"ai-done"' "$T/viewer.log") || fail "no answer: $(cat "$T/viewer.log")"
QUESTION=$(grep '"type":"ai-question"' "$T/viewer.log" | /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["question"])')
ANSWER=$(printf '%s' "$DONE" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["text"])')
echo "[$SECONDS s] asked: $QUESTION; answered: $ANSWER"
printf '%s' "$QUESTION" | grep -qi budget || fail "the question was heard as: $QUESTION"
printf '%s' "$ANSWER" | grep -Eqi 'forty[ -]two|42' || fail "the answer does not use the meeting context: $ANSWER"

# The overlay shows the question and the whole answer.
shows() { /usr/bin/python3 -c 'import json,sys; t=json.load(open(sys.argv[1]))["text"]; sys.exit(0 if ("AI \u25b8 "+sys.argv[2]) in t and sys.argv[3].strip() in t else 1)' "$T/state.json" "$QUESTION" "$ANSWER"; }
wait_for 30 shows || fail "the overlay does not show the question and its answer"

# Read-aloud speaks the answer into the default output.
timeout 6 parec --device=nullsink.monitor --format=s16le --rate=16000 --channels=1 >"$T/spoken.raw" 2>/dev/null
/usr/bin/python3 - "$T/spoken.raw" <<'PY' || fail "nothing was read aloud after the answer"
import array, math, sys
a = array.array("h", open(sys.argv[1], "rb").read())
loud = sum(1 for i in range(0, len(a) - 1600, 1600) if math.sqrt(sum(x * x for x in a[i:i + 1600]) / 1600) > 300)
print("loud tenths of a second:", loud)
sys.exit(0 if loud >= 5 else 1)
PY

# What a user sees: the screen changed where the overlay shows the answer.
import -window root "$T/after.png" || fail "screenshot"
changed=$(compare -metric AE "$T/before.png" "$T/after.png" null: 2>&1 | cut -d' ' -f1)
echo "[$SECONDS s] pixels changed on screen: $changed"
[ "${changed%.*}" -gt 2000 ] 2>/dev/null || fail "the screen barely changed with the answer ($changed pixels)"
[ -n "${AUTOAI_SCREENSHOT:-}" ] && cp "$T/after.png" "$AUTOAI_SCREENSHOT"

kill -TERM "$APP"
wait_for 30 gone "$APP" || fail "the app did not end after SIGTERM"
wait "$APP"; rc=$?
[ $rc -eq 0 ] || fail "the app ended with status $rc"
echo "PASS"
