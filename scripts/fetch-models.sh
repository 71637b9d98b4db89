#!/bin/sh
# Fetches the whisper models and the language model by name from the model
# hub, converts them (whisper to ggml, the language model to GGUF) and puts
# them into the app's models folder, whose roles.json says which is which.
#   PARLORA_WHISPER_MODEL  the model for finals (default openai/whisper-base.en)
#   PARLORA_LIVE_MODEL     the model for live partials (default openai/whisper-tiny.en;
#                          "none" for no live model)
#   PARLORA_AI_MODEL       the language model for Auto AI answers (default
#                          HuggingFaceTB/SmolLM2-360M-Instruct; "none" for none)
# Each may name a folder holding a model hub checkpoint instead. Models
# fetched earlier and no longer chosen leave the app once the new ones are in.
# The client's cache (~/.cache/huggingface, or $HF_HOME) keeps the downloads.
# Exits 1 with one message per model that could not be had.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
MAIN="${PARLORA_WHISPER_MODEL:-openai/whisper-base.en}"
LIVE="${PARLORA_LIVE_MODEL:-openai/whisper-tiny.en}"
AI="${PARLORA_AI_MODEL:-HuggingFaceTB/SmolLM2-360M-Instruct}"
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
# Each choice is one argument, after "--": a path with spaces, a "*" or a
# leading "--" stays what it is. A failure names the model and the way to
# place one by hand.
exec "$VENV/bin/python3" tools/fetch_models.py --models-dir "$MODELS" --install-dir "$INSTALL" -- \
  "main=$MAIN" "live=$LIVE" "ai=$AI"
