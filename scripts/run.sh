#!/bin/sh
# Installs every dependency, builds, and runs the main job: Parlora.app in
# the current desktop session (it starts the hub, which starts an engine).
# Without a display, or with --engine-demo, it runs the whisper engine on a
# short spoken sentence made with espeak-ng and prints its event lines.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"

engine_demo() {
  T=$(mktemp -d)
  trap 'rm -rf "$T"' EXIT
  espeak-ng -v en-us -s 150 -w "$T/speech.wav" \
    "Good morning everyone. Let us look at the quarterly numbers before the break."
  sox -q "$T/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$T/speech.raw" pad 0.3 1.2
  echo "Engine event lines (random-weight test model: the words are random; put a real ggml model in Parlora.app/Contents/Resources/models for real text):" >&2
  "$BUILD_DIR/Parlora.app/Contents/Resources/tolvan-whisper" \
    --model "$BUILD_DIR/models/ggml-test-small.bin" \
    --vad-model "$BUILD_DIR/models/ggml-silero-vad.bin" < "$T/speech.raw"
}

if [ "${1:-}" = "--engine-demo" ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  [ "${1:-}" = "--engine-demo" ] || echo "No display: running the engine demo instead of the app." >&2
  engine_demo
else
  exec "$BUILD_DIR/Parlora.app/Contents/MacOS/Parlora" "$@"
fi
