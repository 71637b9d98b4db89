# Sourced by the end-to-end scripts that run the observed app in $T: it
# writes its errors to $T/app.err and what its overlay shows to
# $T/state.json.

# fail MESSAGE...: says what failed, with the app's errors and the overlay's
# state, and ends the script.
fail() {
  echo "FAIL: $*" >&2
  echo "--- app stderr" >&2; tail -40 "$T/app.err" >&2
  echo "--- overlay state" >&2; cat "$T/state.json" >&2 2>/dev/null; echo >&2
  exit 1
}

# alive PID / gone PID: whether the process runs (a zombie has ended).
alive() { kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
gone() { ! alive "$1"; }

# state KEY: the overlay's value for KEY; state_is KEY VALUE.
state() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$T/state.json" "$1" 2>/dev/null; }
state_is() { [ "$(state "$1")" = "$2" ]; }

# start_app: starts the observed app of $T/Parlora.app; its pid joins pids and
# is APP.
start_app() {
  PARLORA_TEST_STATE="$T/state.json" "$T/Parlora.app/Contents/MacOS/Parlora" --verbose \
    >"$T/app.out" 2>"$T/app.err" &
  APP=$!
  pids+=($APP)
}

# wait_hub_port: waits for the hub's ready line and sets PORT to its port.
wait_hub_port() {
  wait_for 60 grep -q '^\[hub\] TOLVAN_READY ' "$T/app.err" || fail "no ready line from the hub"
  PORT=$(grep -m1 '^\[hub\] TOLVAN_READY ' "$T/app.err" | grep -o '"localPort":[0-9]*' | cut -d: -f2)
  [ -n "$PORT" ] || fail "no port in the ready line"
}
