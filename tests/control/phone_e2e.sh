#!/bin/bash
# The whole app, its hub and the system speech engine as a phone on the local
# network meets them: this computer is a network namespace of its own
# (netns.sh), joined by a veth pair to a second one, the phone; the app runs
# from a copy of the app folder on a private X server, with an account
# already signed in.
# Usage: phone_e2e.sh APP_FOLDER TEST_BINARY CHROMIUM
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "${HUB_TEST_NETNS:-}" != 1 ]; then
  exec sh "$HERE/../hub/netns.sh" bash "$0" "$@"
fi
APP_SRC=$1
TEST_BIN=$2
CHROMIUM=$3
. "$HERE/../services/private-env.sh"
private_env phone-e2e
fail() { echo "FAIL: $*" >&2; exit 1; }

private_xvfb || fail "Xvfb did not start"
export QT_QPA_PLATFORM=xcb

unshare -n sleep 600 &
PHONE=$!
pids+=($PHONE)
own=$(readlink /proc/self/ns/net)
phone_ns() { [ "$(readlink /proc/$PHONE/ns/net 2>/dev/null)" != "$own" ]; }
wait_for 10 phone_ns || fail "the phone namespace"
ip link add pc0 type veth peer name ph0 netns "$PHONE" || fail "veth pair"
ip addr add 10.77.0.1/24 dev pc0 && ip link set pc0 up || fail "this side of the link"
nsenter -t "$PHONE" -n sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev ph0 && ip link set ph0 up' \
  || fail "the phone's side of the link"

cp -a "$APP_SRC" "$T/Parlora.app" || fail "copy of the app folder"
cp "$TEST_BIN" "$T/Parlora.app/Contents/MacOS/" || fail "copy of the test"
HUB="$T/Parlora.app/Contents/Resources/hub"
printf 'a long password' | TOLVAN_DATA_DIR="$XDG_DATA_HOME/Parlora" node "$HUB/server.js" \
  --add-local-account phone@example.com "Phone Test" 2>/dev/null || fail "local account"
SAID="Good morning everyone. Let us look at the numbers for this quarter."
espeak-ng -v en-us -s 150 -w "$T/speech.wav" "$SAID" \
  && sox -q "$T/speech.wav" -r 48000 -c 1 -b 16 "$T/mic.wav" pad 0.5 1.5 || fail "speech"

PHONE_PID=$PHONE PHONE_WAV="$T/mic.wav" PHONE_SAID="$SAID" PHONE_FOLDER="$T/phone" PHONE_CHROMIUM="$CHROMIUM" \
  PHONE_DRIVER="$HERE/phone_driver.mjs" HUB_DIR="$HUB" \
  "$T/Parlora.app/Contents/MacOS/$(basename "$TEST_BIN")" &
TEST=$!
pids+=($TEST)
wait "$TEST"
exit $?
