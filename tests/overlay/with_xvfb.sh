#!/bin/sh
# Runs a command on a private X server in a private temporary folder, then
# stops the server by its pid.
set -u
unset DISPLAY DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
T=$(mktemp -d)
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$T/display" 2>"$T/xvfb.log" &
XPID=$!
i=0
while [ ! -s "$T/display" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
if [ ! -s "$T/display" ]; then
  echo "Xvfb did not start" >&2; cat "$T/xvfb.log" >&2
  kill "$XPID" 2>/dev/null; rm -rf "$T"; exit 1
fi
export DISPLAY=":$(cat "$T/display")" QT_QPA_PLATFORM=xcb
"$@"
rc=$?
kill "$XPID" 2>/dev/null
wait "$XPID" 2>/dev/null
rm -rf "$T"
exit $rc
