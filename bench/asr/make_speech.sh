#!/bin/sh
# Writes 60 s of 16 kHz mono s16le espeak-ng speech with pauses to $1.
set -eu
out="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -R -n -r 16000 -c 1 -b 16 -e signed-integer -t raw "$tmp/gap.raw" trim 0 0.8
: > "$tmp/all.raw"
i=0
while [ "$(stat -c %s "$tmp/all.raw")" -lt 1920000 ]; do
  for s in \
    "Good morning everyone, thanks for joining the weekly planning meeting." \
    "Let us start with a quick review of what we shipped last week." \
    "The new release went out on Tuesday and the feedback has been positive." \
    "We still need to fix the login problem that some customers reported." \
    "Can you share the numbers from the sales team before Friday?" \
    "I think we should move the design review to next Monday afternoon." \
    "Please send me the report before the end of the week." \
    "The budget for next year will be discussed in the afternoon session."; do
    espeak-ng -v en-us+f2 -s 150 -w "$tmp/s.wav" "$s"
    sox -R "$tmp/s.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$tmp/s.raw"
    cat "$tmp/s.raw" "$tmp/gap.raw" >> "$tmp/all.raw"
    i=$((i + 1))
  done
done
head -c 1920000 "$tmp/all.raw" > "$out"
