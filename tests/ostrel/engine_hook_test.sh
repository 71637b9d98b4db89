#!/usr/bin/env bash
# The encoder hook seen through the engine program.
# usage: engine_hook_test.sh <case> <engine> <models dir> <stand-in library> <stand-in without execute>
set -u

CASE=$1 ENGINE=$2 MODELS=$3 STANDIN=$4 NOEXEC=$5
SMALL=$MODELS/ggml-test-small.bin
LIVE=$MODELS/ggml-test-live.bin
VAD=$MODELS/ggml-silero-vad.bin

T=$(mktemp -d /tmp/ostrel-engine-XXXXXX)
trap 'rm -rf "$T"' EXIT
unset OSTREL_ENCODER OSTREL_DYLIB NUVEK_STANDIN_OUTPUT NUVEK_STANDIN_FAIL_COMPILE
export NUVEK_STANDIN_LOG=$T/calls.log

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [[ "$1" == "$2" ]] || fail "$3: expected [$2], got [$1]"; }
expect_has() { grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks [$2]"; }
expect_lacks() { ! grep -qF -- "$2" "$1" || fail "$(basename "$1") has [$2]"; }
calls_count() {
  local n=0
  [[ -f $T/calls.log ]] && n=$(grep -c -- "$1" "$T/calls.log")
  echo "${n:-0}"
}

# int32 header field i (0-based, after the magic) of a ggml whisper model
hparam() { od -An -t d4 -j $((4 + 4 * $2)) -N 4 "$1" | tr -d ' '; }
N_CTX=$(hparam "$SMALL" 1)
N_STATE=$(hparam "$SMALL" 2)
N_MELS=$(hparam "$SMALL" 9)
MEL=$((2 * N_CTX * N_MELS))
OUT=$((N_STATE * N_CTX))
POS=256

# make_folder <dir> <mel count> <pos values written> [records]
make_folder() {
  mkdir -p "$1/cache"
  if [[ ${4:-3} == 3 ]]; then
    printf 'mel_in %s\npos_in %s\nenc_out %s\n' "$2" "$POS" "$OUT" > "$1/ports.txt"
  else
    printf 'mel_in %s\npos_in %s\n' "$2" "$POS" > "$1/ports.txt"
  fi
  echo 'program(encoder)' > "$1/model.mil"
  head -c $((2 * $3)) /dev/zero | tr '\0' '\074' > "$1/pos.f16"
}

# speech framed by silence, as raw 16 kHz mono s16le
audio() {
  if ! { espeak-ng -w "$T/speech.wav" "Good morning everyone. Let us start with the budget for the next quarter." &&
    sox -q "$T/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$T/speech.raw" &&
    sox -q -n -r 16000 -c 1 -b 16 -e signed-integer -t raw "$T/sil.raw" trim 0 1.2 &&
    cat "$T/sil.raw" "$T/speech.raw" "$T/sil.raw" > "$T/in.raw"; } 2> "$T/audio.err"; then
    echo "FAIL: could not make the test audio: $(cat "$T/audio.err")" >&2
    return 1
  fi
}

# run <name> <engine args...>: stdout, stderr and status under $T/<name>.*
run() {
  local name=$1
  shift
  timeout 120 "$ENGINE" "$@" --threads 2 < "${INPUT:-/dev/null}" > "$T/$name.out" 2> "$T/$name.err"
  echo $? > "$T/$name.rc"
}

F=$T/enc
case $CASE in
main_fails)
  # no library named: the main model does not load and the engine stops
  make_folder "$F" "$MEL" "$POS"
  OSTREL_ENCODER=$F run r --model "$SMALL"
  expect_eq "$(cat "$T/r.rc")" 1 "exit status"
  expect_eq "$(cat "$T/r.out")" "{\"type\":\"error\",\"message\":\"Could not load model: $SMALL\"}" "stdout"
  expect_eq "$(cat "$T/r.err")" "ostrel: set OSTREL_DYLIB to libnuvek_dispatch.dylib
whisper_init_state: failed to load Ostrel encoder from '$F'" "stderr"
  [[ ! -e $T/calls.log ]] || fail "a library was loaded"
  ;;
two_records)
  make_folder "$F" "$MEL" "$POS" 2
  OSTREL_ENCODER=$F OSTREL_DYLIB=$STANDIN run r --model "$SMALL"
  expect_eq "$(cat "$T/r.rc")" 1 "exit status"
  expect_has "$T/r.out" "Could not load model: $SMALL"
  expect_eq "$(cat "$T/r.err")" "whisper_init_state: failed to load Ostrel encoder from '$F'" "stderr"
  expect_eq "$(cat "$T/calls.log")" "load
unload" "calls"
  ;;
missing_symbols)
  make_folder "$F" "$MEL" "$POS"
  OSTREL_ENCODER=$F OSTREL_DYLIB=$NOEXEC run r --model "$SMALL"
  expect_eq "$(cat "$T/r.rc")" 1 "exit status"
  expect_has "$T/r.out" "Could not load model: $SMALL"
  expect_has "$T/r.err" "ostrel: missing dispatch symbols"
  ;;
pos_short)
  make_folder "$F" "$MEL" $((POS - 1))
  OSTREL_ENCODER=$F OSTREL_DYLIB=$STANDIN run r --model "$SMALL"
  expect_eq "$(cat "$T/r.rc")" 1 "exit status"
  expect_has "$T/r.out" "Could not load model: $SMALL"
  expect_eq "$(cat "$T/r.err")" "ostrel: pos.f16 read failed
whisper_init_state: failed to load Ostrel encoder from '$F'" "stderr"
  expect_eq "$(calls_count '^release 1$')" 1 "releases of the compiled program"
  ;;
live_fallback)
  # the live model's compile fails: one lane with the main model
  make_folder "$F" "$MEL" "$POS"
  audio || exit 1
  INPUT=$T/in.raw OSTREL_ENCODER=$F OSTREL_DYLIB=$STANDIN NUVEK_STANDIN_FAIL_COMPILE=2 \
    run r --model "$SMALL" --live-model "$LIVE" --vad-model "$VAD"
  expect_eq "$(cat "$T/r.rc")" 0 "exit status"
  expect_eq "$(head -n 1 "$T/r.out")" '{"type":"ready","engine":"whisper","model":"ggml-test-small.bin","gpu":false,"sampleRate":16000,"mode":"fast"}' "ready line"
  expect_has "$T/r.err" "ostrel: compile failed"
  expect_has "$T/r.err" "whisper_init_state: failed to load Ostrel encoder from '$F'"
  expect_has "$T/r.err" "[tolvan-whisper] live model failed to load, using a single lane"
  expect_has "$T/r.out" '"type":"final"'
  expect_lacks "$T/r.out" '"type":"revise"'
  expect_eq "$(calls_count '^compile ')" 2 "compiles"
  expect_eq "$(calls_count '^execute 1$')" "$(calls_count '^execute ')" "executes outside program 1"
  [[ $(calls_count '^execute 1$') -ge 1 ]] || fail "program 1 never executed"
  expect_eq "$(grep -E '^(release|unload)' "$T/calls.log" | tr '\n' ' ')" "release 1 unload " "shutdown calls"
  ;;
two_models)
  # each model has its own compiled program; both are released at shutdown
  make_folder "$F" "$MEL" "$POS"
  audio || exit 1
  INPUT=$T/in.raw OSTREL_ENCODER=$F OSTREL_DYLIB=$STANDIN \
    run r --model "$SMALL" --live-model "$LIVE" --vad-model "$VAD"
  expect_eq "$(cat "$T/r.rc")" 0 "exit status"
  expect_eq "$(head -n 1 "$T/r.out")" '{"type":"ready","engine":"whisper","model":"ggml-test-live.bin + ggml-test-small.bin","gpu":false,"sampleRate":16000,"mode":"fast"}' "ready line"
  expect_eq "$(grep -c '^ostrel: encoder ready (mel=mel_in pos=pos_in out=enc_out)$' "$T/r.err")" 2 "ready messages"
  expect_lacks "$T/r.err" "Ostrel encoder loaded" # information level: dropped by the engine
  expect_has "$T/r.out" '"type":"final"'
  expect_has "$T/r.out" '"type":"revise"'
  expect_eq "$(grep '^compile ' "$T/calls.log" | sed 's/.* -> //' | tr '\n' ' ')" "1 2 " "program handles"
  [[ $(calls_count '^execute 1$') -ge 1 ]] || fail "the main model's program never executed"
  [[ $(calls_count '^execute 2$') -ge 1 ]] || fail "the live model's program never executed"
  expect_eq "$(grep -E '^(release|unload)' "$T/calls.log" | tr '\n' ' ')" "release 2 release 1 unload " "shutdown calls"
  ;;
mel_mismatch)
  # loads; every encoder pass reports the size and leaves the library alone
  make_folder "$F" $((MEL - 80)) "$POS"
  audio || exit 1
  INPUT=$T/in.raw OSTREL_ENCODER=$F OSTREL_DYLIB=$STANDIN run r --model "$SMALL" --vad-model "$VAD"
  expect_eq "$(cat "$T/r.rc")" 0 "exit status"
  passes=$(grep -c "^ostrel: mel size $MEL != $((MEL - 80))$" "$T/r.err")
  [[ $passes -ge 1 ]] || fail "no size message"
  expect_eq "$(grep -c '^ostrel: mel size' "$T/r.err")" "$passes" "size messages"
  expect_has "$T/r.out" '"type":"final"'
  expect_eq "$(calls_count '^execute')" 0 "executes"
  expect_eq "$(calls_count '^get')" 0 "outputs read"
  ;;
hook_off)
  # without OSTREL_ENCODER nothing of the hook shows, whatever else is set;
  # bit-exactness against an unpatched whisper.cpp is checked by the probe test
  audio || exit 1
  INPUT=$T/in.raw OSTREL_DYLIB=$STANDIN run off --model "$SMALL" --live-model "$LIVE" --vad-model "$VAD"
  expect_eq "$(cat "$T/off.rc")" 0 "exit status"
  expect_lacks "$T/off.err" "ostrel"
  expect_lacks "$T/off.err" "Ostrel"
  [[ ! -e $T/calls.log ]] || fail "a library was loaded"
  expect_has "$T/off.out" '"type":"final"'
  expect_has "$T/off.out" '"type":"revise"'
  ;;
*)
  echo "unknown case $CASE" >&2
  exit 2
  ;;
esac

if ((failures)); then
  for f in "$T"/*.out "$T"/*.err "$T"/calls.log; do
    [[ -f $f ]] && { echo "--- $(basename "$f")"; head -c 3000 "$f"; echo; } >&2
  done
  exit 1
fi
echo "ok $CASE"
