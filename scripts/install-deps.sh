#!/bin/sh
# Installs every Debian package the build, the app and the tests need.
# Idempotent; no prompts.
set -eu
PKGS="build-essential cmake pkg-config git ca-certificates curl xz-utils
 nodejs
 libgtest-dev libgmock-dev libbenchmark-dev
 qt6-base-dev qt6-websockets-dev qt6-declarative-dev qt6-speech-dev
 qt6-speech-speechd-plugin speech-dispatcher speech-dispatcher-espeak-ng
 qtkeychain-qt6-dev libsecret-1-dev libpulse-dev libsamplerate0-dev
 libqrencode-dev libpoppler-qt6-dev libarchive-dev libssl-dev libicu-dev openssl
 libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us libxcb-shape0-dev
 espeak-ng sox python3 python3-venv python3-onnx python3-numpy python3-dbus python3-gi
 xvfb xauth xdotool x11-utils imagemagick trayer chromium xdg-utils zbar-tools iproute2 util-linux
 dbus gnome-keyring pulseaudio pulseaudio-utils libgl1-mesa-dri
 fonts-noto-color-emoji"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # dbus-x11 must never come in as a recommendation: with it D-Bus clients
  # spawn their own session buses under a display.
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
# Debian's own nodejs comes without npm (a nodejs from elsewhere brings it).
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi
