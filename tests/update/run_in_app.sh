#!/bin/bash
# Runs an update test binary from inside an app folder of its own, in a
# private temporary folder, with a fresh signing key pair.
# Usage: run_in_app.sh [--x11] [--tray] [--no-key] [--tmpfs OPTIONS]
#                      [--installer PROGRAM] [--user]
#                      IDENTIFIER SIGN_TOOL TEST_BINARY [ARGS...]
# With --x11 the binary runs on a private X server; with --tray also on a
# private session bus with a tray host, which writes the service of each
# tray item that registers to $TRAY_ITEMS. With --no-key the app ships no
# public key. With --tmpfs the app's folder $T/Apps is a tmpfs of its own,
# mounted with OPTIONS in a private mount namespace (exit 77 when none can
# be made). --installer puts the update installer PROGRAM into the
# resource root. With --user a test started as root runs as another user
# (uid 65534), who cannot override permissions.
# The app folder is $T/Apps/Parlora.app; its resource root holds the public
# key. When the test leaves $T/expect-install, an installer was started for
# that app folder: the script then waits for it and checks the swap.
set -u
X11=0 TRAY=0 NOKEY=0 TMPFS= INSTALLER= ASUSER=0
while :; do
  case "$1" in
    --installer) INSTALLER=$2; shift 2 ;;
    --user) ASUSER=1; shift ;;
    --x11) X11=1; shift ;;
    --tray) TRAY=1; shift ;;
    --no-key) NOKEY=1; shift ;;
    --tmpfs) TMPFS=$2; shift 2 ;;
    --in-namespace) INNS=1; shift ;;
    *) break ;;
  esac
done
if [ -n "$TMPFS" ] && [ -z "${INNS:-}" ]; then
  if [ "$(id -u)" = 0 ]; then ns="unshare --mount"; else ns="unshare --mount --map-root-user"; fi
  $ns true 2>/dev/null || { echo "SKIP: no private mount namespace" >&2; exit 77; }
  flags=()
  [ $X11 = 1 ] && flags+=(--x11)
  [ $TRAY = 1 ] && flags+=(--tray)
  [ $NOKEY = 1 ] && flags+=(--no-key)
  [ -n "$INSTALLER" ] && flags+=(--installer "$INSTALLER")
  [ $ASUSER = 1 ] && flags+=(--user)
  exec $ns --propagation private "$0" --in-namespace "${flags[@]}" --tmpfs "$TMPFS" "$@"
fi
IDENTIFIER=$1 SIGN_TOOL=$2 BINARY=$3
shift 3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../services/private-env.sh"
private_env update-test

APP="$T/Apps/Parlora.app"
if [ -n "$TMPFS" ]; then
  mkdir -p "$T/Apps"
  mount -t tmpfs -o "$TMPFS" parlora-test "$T/Apps" || { echo "SKIP: no tmpfs" >&2; exit 77; }
fi
mkdir -p "$APP/Contents/MacOS" "$APP/Contents/Resources/hub" "$T/keys"
# The resource root is found by its hub script.
: >"$APP/Contents/Resources/hub/server.js"
cat >"$APP/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>$IDENTIFIER</string>
	<key>CFBundleName</key>
	<string>Parlora</string>
	<key>CFBundleShortVersionString</key>
	<string>1.0.0</string>
	<key>CFBundleVersion</key>
	<string>100</string>
	<key>ParloraEdition</key>
	<string>customer</string>
</dict>
</plist>
PLIST
"$SIGN_TOOL" genkey "$T/keys/maker.pem" "$APP/Contents/Resources/update-key.pem" || exit 1
"$SIGN_TOOL" genkey "$T/keys/stranger.pem" "$T/keys/stranger.pub" || exit 1
[ $NOKEY = 1 ] && rm "$APP/Contents/Resources/update-key.pem"
cp "$BINARY" "$APP/Contents/MacOS/Parlora"
[ -n "$INSTALLER" ] && cp "$INSTALLER" "$APP/Contents/Resources/parlora-install"

if [ $X11 = 1 ]; then
  private_xvfb || { echo "Xvfb did not start" >&2; exit 1; }
  export QT_QPA_PLATFORM=xcb
fi
if [ $TRAY = 1 ]; then
  private_bus || { echo "no session bus" >&2; exit 1; }
  export TRAY_ITEMS="$T/tray-items"
  export TRAY_HOST="$HERE/../services/fixtures/tray_host.py"
  private_tray_host "$TRAY_ITEMS" || { echo "no tray host" >&2; exit 1; }
fi

export UPDATE_TEST_ROOT="$T" UPDATE_SIGN_TOOL="$SIGN_TOOL"
if [ $ASUSER = 1 ] && [ "$(id -u)" = 0 ]; then
  # The other user may not reach the build or source tree (a private clone):
  # the tools the test runs come along into its own folder.
  mkdir -p "$T/tools"
  cp "$SIGN_TOOL" "$T/tools/" && cp "$HERE/make_zip.py" "$T/tools/" || exit 1
  export UPDATE_SIGN_TOOL="$T/tools/$(basename "$SIGN_TOOL")" UPDATE_MAKE_ZIP="$T/tools/make_zip.py"
  chown -R 65534:65534 "$T"
  setpriv --reuid=65534 --regid=65534 --clear-groups "$APP/Contents/MacOS/Parlora" "$@"
else
  "$APP/Contents/MacOS/Parlora" "$@"
fi
rc=$?
if [ $rc -eq 0 ] && [ -f "$T/expect-install" ]; then
  want=$(cat "$T/expect-install")
  end=$((SECONDS + 60))
  until grep -q "<string>$want</string>" "$APP/Contents/Info.plist" 2>/dev/null \
        && ! ls -d "$T"/Apps/.Parlora.app-staged-* >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ]; then
      echo "FAIL: the installer did not put version $want in place" >&2
      ls -la "$T/Apps" >&2
      exit 1
    fi
    sleep 0.1
  done
  [ -x "$APP/Contents/MacOS/Parlora" ] || { echo "FAIL: the new app has no program" >&2; exit 1; }
  [ -e "$XDG_DATA_HOME/Parlora/update-installing" ] || { echo "FAIL: no update-installing marker" >&2; exit 1; }
  [ -e "$T/relaunched" ] && { echo "FAIL: the app was reopened after an install at quit" >&2; exit 1; }
  echo "installer swapped in version $want"
fi
[ -n "$TMPFS" ] && umount "$T/Apps"
exit $rc
