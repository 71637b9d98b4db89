#!/bin/sh
# Fetches the whisper models by name from the model hub, converts them to
# ggml and puts them into the app's models folder.
#   PARLORA_WHISPER_MODEL  the model for finals (default openai/whisper-base.en)
#   PARLORA_LIVE_MODEL     the model for live partials (default openai/whisper-tiny.en;
#                          "none" for no live model)
# Either may name a folder holding a model hub checkpoint instead. Models
# fetched earlier and no longer chosen leave the app once the new ones are in.
# The client's cache (~/.cache/huggingface, or $HF_HOME) keeps the downloads.
# Exits 1 with one message per model that could not be had.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
MAIN="${PARLORA_WHISPER_MODEL:-openai/whisper-base.en}"
LIVE="${PARLORA_LIVE_MODEL:-openai/whisper-tiny.en}"
[ "$LIVE" = none ] && LIVE=""
MODELS="$BUILD_DIR/models"
INSTALL="$BUILD_DIR/Parlora.app/Contents/Resources/models"
HUB_CLIENT="huggingface_hub==0.36.0"
export HF_HUB_DISABLE_PROGRESS_BARS=1

# The client lives in a virtual environment of the build; Debian's python3
# brings numpy for the converter.
VENV="$BUILD_DIR/venv"
if ! "$VENV/bin/python3" -c "import huggingface_hub, numpy, gguf" 2>/dev/null; then
  rm -rf "$VENV"
  /usr/bin/python3 -m venv --system-site-packages "$VENV"
  "$VENV/bin/pip" install --quiet --disable-pip-version-check "$HUB_CLIENT" gguf==0.19.0 || {
    echo "Could not install the model hub client ($HUB_CLIENT) from PyPI." >&2
    exit 1
  }
fi

mkdir -p "$MODELS" "$INSTALL"
status=0
"$VENV/bin/python3" tools/fetch_models.py --models-dir "$MODELS" --install-dir "$INSTALL" $MAIN $LIVE || status=$?

if [ "$status" -ne 0 ]; then
  cat >&2 <<EOF
The whisper models could not all be fetched (see above). To use whisper
without the model hub, put a ggml whisper model (a file named ggml-*.bin,
for example ggml-base.en.bin) into
  $INSTALL
by hand; the largest one there decodes finals, the smallest runs live.
Until a model is there the app uses the system speech engine (tolvan-asr).
EOF
fi
exit "$status"
