#!/bin/bash
# The app started while the keyring holding its vault key is locked and the
# unlock prompt waits for an answer: the hub does not start before the key
# is known, and SIGTERM still ends the app at once, with status 0.
# Run under with-keyring.sh. Usage: locked_keyring_launch.sh APP_FOLDER PROBE
set -u
APP_DIR=$1
PROBE=$2
HERE=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "FAIL: $*" >&2
  echo "--- app stderr" >&2; tail -20 "$SERVICES_PRIVATE_DIR/app.err" >&2 2>/dev/null
  exit 1
}
wait_for() {
  local guard=$1; shift
  local end=$((SECONDS + guard))
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
T=$SERVICES_PRIVATE_DIR
pids=()
cleanup() { for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$T/display" 2>"$T/xvfb.log" &
pids+=($!)
wait_for 30 test -s "$T/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$T/display")"
# The keyring's prompter, started by the bus, shows on this display and
# waits there for a password nobody types.
dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.UpdateActivationEnvironment "dict:string:string:DISPLAY,$DISPLAY" >/dev/null \
  || fail "could not hand the display to the bus"

KEY=$("$PROBE" vault)
[ ${#KEY} -eq 64 ] || fail "no vault key stored: $KEY"
/usr/bin/python3 "$HERE/fixtures/keyring_ctl.py" lock || fail "could not lock the keyring"

"$APP_DIR/Contents/MacOS/Parlora" --no-menubar --verbose >"$T/app.out" 2>"$T/app.err" &
APP=$!
pids+=($APP)
prompting() { pgrep -x gcr-prompter >/dev/null; }
wait_for 60 prompting || fail "the keyring never asked for its password"
kill -0 "$APP" 2>/dev/null || fail "the app ended by itself"
hub_running() { pgrep -P "$APP" -f 'hub/server.js' >/dev/null; }
hub_running && fail "the hub started before its vault key was known"

start=$SECONDS
kill -TERM "$APP"
gone() { ! kill -0 "$APP" 2>/dev/null; }
wait_for 10 gone || fail "the app did not answer SIGTERM while the keyring prompt waited"
wait "$APP"; rc=$?
[ $rc -eq 0 ] || fail "the app ended with status $rc"
echo "ended $((SECONDS - start)) s after SIGTERM"
grep -q "$KEY" "$T/app.err" "$T/app.out" && fail "the vault key was written out"
echo PASS
