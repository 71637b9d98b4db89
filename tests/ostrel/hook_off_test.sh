#!/usr/bin/env bash
# Without OSTREL_ENCODER the patched whisper.cpp gives bit-identical results
# to the unpatched one, on speech and on silence.
# usage: hook_off_test.sh <probe> <unpatched probe> <model> <stand-in library>
set -u
PROBE=$1 UNPATCHED=$2 MODEL=$3 STANDIN=$4
T=$(mktemp -d /tmp/ostrel-hookoff-XXXXXX)
trap 'rm -rf "$T"' EXIT
unset OSTREL_ENCODER
export NUVEK_STANDIN_LOG=$T/calls.log

espeak-ng -w "$T/speech.wav" "Please send the minutes of this meeting to everyone on the list." &&
  sox -q "$T/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$T/speech.raw" &&
  sox -q -n -r 16000 -c 1 -b 16 -e signed-integer -t raw "$T/silence.raw" trim 0 2 || exit 1

status=0
for audio in speech silence; do
  "$UNPATCHED" "$MODEL" "$T/$audio.raw" > "$T/$audio.unpatched" || { echo "unpatched probe failed"; status=1; }
  OSTREL_DYLIB=$STANDIN "$PROBE" "$MODEL" "$T/$audio.raw" > "$T/$audio.patched" 2> "$T/$audio.err" || { echo "probe failed"; status=1; }
  grep -q '^segment 0' "$T/$audio.patched" || grep -q '^logits' "$T/$audio.patched" || { echo "no result on $audio"; status=1; }
  if ! cmp -s "$T/$audio.unpatched" "$T/$audio.patched"; then
    echo "results differ on $audio:"
    diff "$T/$audio.unpatched" "$T/$audio.patched" | head -20
    status=1
  fi
  if [[ -s $T/$audio.err ]]; then
    echo "unexpected standard error on $audio:"
    cat "$T/$audio.err"
    status=1
  fi
done
[[ ! -e $T/calls.log ]] || { echo "the dispatch library was loaded"; status=1; }
((status == 0)) && echo "ok: $(grep -c token "$T/speech.patched") tokens identical"
exit $status
