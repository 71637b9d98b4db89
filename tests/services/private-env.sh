# Sourced by the service test scripts.

PRIVATE_ENV_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# copy_app_folder SRC DST: a copy of the app folder SRC at DST with an empty
# models folder (the trained models are large; a test links what it needs).
copy_app_folder() {
  mkdir -p "$2" &&
    (cd "$1" && tar --exclude=./Contents/Resources/models -cf - .) | (cd "$2" && tar -xf -) &&
    mkdir -p "$2/Contents/Resources/models"
}

# private_env PREFIX [SIGNAL]: makes a private temporary folder $T, points
# HOME and the XDG folders into it and drops the caller's display and bus.
# On exit every pid in the pids array is stopped with SIGNAL (TERM unless
# given), the last started first, and waited for (a service that has not
# ended after 10 seconds is killed), and $T is removed.
private_env() {
  T=$(mktemp -d "/tmp/$1.XXXXXX")
  PRIVATE_ENV_SIGNAL=${2:-TERM}
  pids=()
  trap private_env_cleanup EXIT

  unset DISPLAY DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" XDG_DATA_HOME="$T/data" \
         XDG_CONFIG_HOME="$T/config" XDG_CACHE_HOME="$T/cache"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
}

private_env_cleanup() {
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill -s "$PRIVATE_ENV_SIGNAL" "$p" 2>/dev/null || continue
    wait_for 10 private_env_gone "$p" || kill -s KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  # Anything a service or the test started on its own and left behind holds
  # $T in its command line (a socket or folder in it).
  pkill -KILL -f "$T" 2>/dev/null
  rm -rf "$T"
}

private_env_gone() {
  ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" = Z ]
}

# Writes $T/bus.conf: a session bus listening on $T/bus that starts nothing
# on demand.
private_bus_config() {
  cat >"$T/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$T/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}

# wait_for SECONDS COMMAND...: waits up to SECONDS (a guard against hangs, not
# a speed check) for the command to succeed.
wait_for() {
  local guard=$1; shift
  local end=$((SECONDS + guard))
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

# Starts an X server that writes its display to $T/display, adds its pid to
# pids and exports DISPLAY; fails when no display comes within 30 seconds.
private_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$T/display" 2>"$T/xvfb.log" &
  pids+=($!)
  wait_for 30 test -s "$T/display" || return 1
  export DISPLAY=":$(cat "$T/display")"
}

# True once the private bus answers a call.
private_bus_answers() {
  dbus-send --bus="unix:path=$T/bus" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}

# Starts the session bus of private_bus_config, adds its pid to pids and
# exports DBUS_SESSION_BUS_ADDRESS; fails when the bus does not come up
# within 30 seconds.
private_bus() {
  private_bus_config
  dbus-daemon --config-file="$T/bus.conf" --nofork --nopidfile 2>"$T/bus.log" &
  pids+=($!)
  # The socket file shows up before the daemon accepts; wait for an answer.
  wait_for 30 private_bus_answers || return 1
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/bus"
}

# private_tray_host ITEMS: starts the tray host on the session bus (its pid
# joins pids); the host appends the service of each tray item that registers
# to the emptied file ITEMS. Fails when the host does not own the watcher name
# within 30 seconds.
private_tray_host() {
  : >"$1"
  /usr/bin/python3 "$PRIVATE_ENV_HERE/fixtures/tray_host.py" host "$1" &
  pids+=($!)
  wait_for 30 private_bus_has_owner org.kde.StatusNotifierWatcher
}

private_bus_has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}
