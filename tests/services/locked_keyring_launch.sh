#!/bin/bash
# The app started while the keyring holding its vault key is locked and the
# unlock prompt waits for an answer: the hub does not start before the key
# is known, and SIGTERM, or Quit from the tray menu, still ends the app at
# once, with status 0.
# Run under with-keyring.sh. Usage: locked_keyring_launch.sh APP_FOLDER PROBE
set -u
APP_DIR=$1
PROBE=$2
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/private-env.sh"
fail() {
  echo "FAIL: $*" >&2
  echo "--- app stderr" >&2; tail -20 "$SERVICES_PRIVATE_DIR/app.err" >&2 2>/dev/null
  exit 1
}
T=$SERVICES_PRIVATE_DIR
pids=()
cleanup() { for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT

private_xvfb || fail "Xvfb did not start"
# A prompter that never shows its prompt: an unlock waits for good. A new
# one for each start (the keyring has one prompt at a time: ending the
# prompter ends the prompt before).
PROMPTER=""
new_prompter() {
  if [ -n "$PROMPTER" ]; then kill "$PROMPTER"; wait "$PROMPTER" 2>/dev/null; fi
  : >"$T/prompter.out"
  /usr/bin/python3 "$HERE/fixtures/silent_prompter.py" >"$T/prompter.out" 2>&1 &
  PROMPTER=$!
  pids+=($PROMPTER)
  wait_for 30 grep -q ready "$T/prompter.out" || fail "the stand-in prompter did not start"
}

# A returning user: the first-run welcome would stand in front of the menu.
mkdir -p "$XDG_CONFIG_HOME/Parlora"
printf '[General]\nwelcomeShown.v1=true\n' >"$XDG_CONFIG_HOME/Parlora/Parlora.conf"

KEY=$("$PROBE" vault)
[ ${#KEY} -eq 64 ] || fail "no vault key stored: $KEY"
/usr/bin/python3 "$HERE/fixtures/keyring_ctl.py" lock || fail "could not lock the keyring"

# Starts the app with the given options and waits until the keyring prompts
# for its password; sets APP.
launch() {
  new_prompter
  "$APP_DIR/Contents/MacOS/Parlora" "$@" >"$T/app.out" 2>"$T/app.err" &
  APP=$!
  pids+=($APP)
  prompted() { grep -q prompting "$T/prompter.out"; }
  wait_for 60 prompted || fail "the keyring never asked for its password"
  kill -0 "$APP" 2>/dev/null || fail "the app ended by itself"
  hub_running && fail "the hub started before its vault key was known"
}
hub_running() { pgrep -P "$APP" -f 'hub/server.js' >/dev/null; }
gone() { ! kill -0 "$APP" 2>/dev/null; }
ended_well() {
  wait_for 10 gone || fail "the app did not end at once while the keyring prompt waited"
  wait "$APP"; local rc=$?
  [ $rc -eq 0 ] || fail "the app ended with status $rc"
  grep -q "$KEY" "$T/app.err" "$T/app.out" && fail "the vault key was written out"
}

launch --no-menubar --verbose
kill -TERM "$APP"
ended_well
echo "SIGTERM: ended"

# Quit from the tray menu, with the tray on a panel at the bottom.
trayer --edge bottom --align center --widthtype pixel --width 200 --height 32 --SetDockType true \
  --SetPartialStrut false --transparent false --expand true >/dev/null 2>&1 &
pids+=($!)
windows() {
  xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "Parlora": ("Parlora" "Parlora") *\([0-9]*\)x\([0-9]*\)+-\{0,1\}[0-9]*+-\{0,1\}[0-9]* *+\(-\{0,1\}[0-9]*\)+\(-\{0,1\}[0-9]*\).*/\1 \2 \3 \4 \5/p'
}
icon() { windows | awk '$3 <= 32 && $2 <= 32 && $5 >= 700' | tail -1; }
launch --verbose
wait_for 30 test -n "$(icon)" || fail "no tray icon"
read -r ICON W H X Y <<<"$(icon)"
BEFORE=" $(windows | cut -d' ' -f1 | tr '\n' ' ') "
xdotool mousemove $((X + W / 2)) $((Y + H / 2)) click 3
# The menu is the window the click made.
menu() { windows | awk '$2 > 40 && $3 >= 16' | while read -r id rest; do
  case "$BEFORE" in *" $id "*) ;; *) echo "$id $rest";; esac; done | tail -1; }
wait_for 10 test -n "$(menu)" || fail "the tray menu did not open"
read -r _ W H X Y <<<"$(menu)"
# A long menu is moved to fit the screen after it maps: wait until it holds.
for _ in $(seq 1 50); do
  sleep 0.2
  NOW=$(menu | cut -d' ' -f2-)
  [ "$NOW" = "$W $H $X $Y" ] && break
  read -r W H X Y <<<"$NOW"
done
xdotool mousemove $((X + W / 2)) $((Y + H - 12))
sleep 0.3
xdotool click 1
ended_well
echo "Quit: ended"
echo PASS
