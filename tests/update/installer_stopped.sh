#!/bin/bash
# The update installer stopped after steps that change a file (each of the
# first steps and the last, and steps spread over the removal of the old
# app between), with the real app (the observed build) launched from the
# install path after every stop: it must run, as the old or the new version, and clear what
# the installer left. Also where the two folders cannot be exchanged (the
# installed app in an overlay's lower layer): the old app stays and its
# next launch says the update could not be installed. And a launch while
# the installer waits leaves the staged app to it.
# Usage: installer_stopped.sh APP_DIR OBSERVED_APP STOP_LIBRARY INSTALLER
set -u
if [ -z "${IN_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
  IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi
APP_DIR=$1 OBSERVED=$2 STOP_LIB=$3 INSTALLER=$4
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../services/private-env.sh"
private_env update-stopped
. "$HERE/../services/observed-app.sh"
export QT_QPA_PLATFORM=offscreen

APPS=$T/Apps
STAGING=$APPS/.Parlora.app-staged-2.0.0
REFUSED="Couldn't install the update here"

# make_app DIR VERSION: the built app folder with the observed program.
make_app() {
  copy_app_folder "$APP_DIR" "$1" || fail "could not copy the app"
  cp "$OBSERVED" "$1/Contents/MacOS/Parlora"
  cp "$INSTALLER" "$1/Contents/Resources/parlora-install"
  python3 - "$1/Contents/Info.plist" "$2" <<'PY'
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    info = plistlib.load(f)
info['CFBundleShortVersionString'] = sys.argv[2]
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(info, f)
PY
}
version_at() {
  python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],"rb"))["CFBundleShortVersionString"])' \
    "$1/Contents/Info.plist" 2>/dev/null || echo none
}
make_app "$T/old.app" 1.0.0
make_app "$T/new.app" 2.0.0

# set_up MODE: the old app installed, the new one staged beside it.
set_up() {
  mountpoint -q "$APPS" && umount "$APPS"
  rm -rf "$APPS" "$T/lower" "$T/upper" "$T/work"
  mkdir -p "$APPS"
  if [ "$1" = overlay ]; then
    mkdir -p "$T/lower" "$T/upper" "$T/work"
    cp -al "$T/old.app" "$T/lower/Parlora.app"
    mount -t overlay parlora-test -o "lowerdir=$T/lower,upperdir=$T/upper,workdir=$T/work,redirect_dir=off" \
      "$APPS" || fail "no overlay mount"
  else
    cp -al "$T/old.app" "$APPS/Parlora.app"
  fi
  mkdir -m 700 "$STAGING"
  cp -al "$T/new.app" "$STAGING/Parlora.app"
}

# install PID [STOP]: runs the installer as the app starts it, for PID, and
# stops it after step STOP; sets STOPPED.
install() {
  STOP_AFTER=${2:-} STEPS=$T/steps LD_PRELOAD=$STOP_LIB "$APPS/Parlora.app/Contents/Resources/parlora-install" "$1" \
    "$APPS/Parlora.app" "$STAGING/Parlora.app" "$(stat -c %d:%i "$STAGING/Parlora.app")" 0
  local rc=$?
  STOPPED=0
  [ $rc = 137 ] && STOPPED=1
  [ $rc = 0 ] || [ $STOPPED = 1 ] || fail "the installer ended with $rc"
}

# start_installer PID: the same in the background, as INST.
start_installer() {
  "$APPS/Parlora.app/Contents/Resources/parlora-install" "$1" "$APPS/Parlora.app" "$STAGING/Parlora.app" \
    "$(stat -c %d:%i "$STAGING/Parlora.app")" 0 &
  INST=$!
}

only_the_app() { [ "$(ls -A "$APPS")" = Parlora.app ]; }

# launch WHAT: launches the app from the install path and checks that it
# runs and what it shows; WHAT is "plain", "alert" (the update-failure
# alert is up) or "staged" (the staging folder stays, its installer runs).
launch() {
  rm -f "$T/state.json"
  PARLORA_TEST_STATE="$T/state.json" "$APPS/Parlora.app/Contents/MacOS/Parlora" >"$T/app.out" 2>"$T/app.err" &
  APP=$!
  wait_for 60 test -s "$T/state.json" || fail "the app at the install path did not run ($CASE)"
  if [ "$1" = staged ]; then
    [ -d "$STAGING/Parlora.app" ] || fail "a launch removed the app its installer waits for"
  else
    wait_for 10 only_the_app || fail "the launch left $(ls -A "$APPS" | tr '\n' ' ') ($CASE)"
  fi
  if [ "$1" = alert ]; then
    wait_for 10 state_is alert "$REFUSED" || fail "no update-failure alert ($CASE)"
  else
    # The alert would be up before the state's first writing.
    [ -z "$(state alert)" ] || fail "an alert: $(state alert) ($CASE)"
  fi
  kill -TERM $APP
  wait $APP || fail "the app did not end cleanly ($CASE)"
}

true & GONE=$!
wait $GONE

for mode in exchange overlay; do
  if [ $mode = overlay ] && [ -z "${IN_NAMESPACE:-}" ]; then
    echo "no private mount namespace: the overlay case is left out"
    continue
  fi
  # The steps of a whole run, then stops after some of them.
  set_up $mode
  install $GONE
  steps=$(cat "$T/steps")
  stops=$( (seq 1 6; for ((s = 8; s < steps; s *= 2)); do echo $s; done; seq $((steps - 2)) $((steps + 1))) |
           awk -v last=$((steps + 1)) '$1 > 0 && $1 <= last' | sort -nu)
  for k in $stops; do
    CASE="$mode, stopped after step $k of $steps"
    set_up $mode
    install $GONE $k
    version=$(version_at "$APPS/Parlora.app")
    if [ $mode = exchange ]; then
      [ $STOPPED = 1 ] || [ "$version" = 2.0.0 ] || fail "not installed ($CASE)"
      [ "$version" = 1.0.0 ] || [ "$version" = 2.0.0 ] || fail "no whole app at the install path ($CASE)"
      launch plain
    else
      [ "$version" = 1.0.0 ] || fail "the old app did not stay ($CASE)"
      if [ $STOPPED = 0 ] || [ -e "$STAGING/install-refused" ]; then launch alert; else launch plain; fi
      # Nothing was copied: the old app is still only in the lower layer.
      [ -z "$(ls -A "$T/upper")" ] || fail "the overlay's upper layer holds $(ls -A "$T/upper") ($CASE)"
    fi
    [ "$(version_at "$APPS/Parlora.app")" = "$version" ] || fail "the launch changed the app ($CASE)"
    [ $STOPPED = 1 ] || [ $k -gt $steps ] || fail "not stopped after step $k ($CASE)"
  done
  echo "$mode: stopped after steps $(echo $stops) of $steps, the app ran every time"
done
mountpoint -q "$APPS" && umount "$APPS"

# Stopped while it waits for the app, and a launch while it waits.
CASE="stopped while waiting"
set_up exchange
sleep 600 & RUNNING=$!
pids+=($RUNNING)
start_installer $RUNNING
wait_for 10 sh -c "! flock -n '$STAGING' true" || fail "the installer took no lock"
kill -KILL $INST
wait $INST 2>/dev/null
launch plain
[ "$(version_at "$APPS/Parlora.app")" = 1.0.0 ] || fail "changed ($CASE)"

CASE="launched while it waits"
set_up exchange
start_installer $RUNNING
wait_for 10 sh -c "! flock -n '$STAGING' true" || fail "the installer took no lock"
launch staged
kill $RUNNING
wait $INST
[ "$(version_at "$APPS/Parlora.app")" = 2.0.0 ] || fail "the update did not go in after a launch meanwhile"
launch plain
echo "a launch while the installer waits left the update to it"
