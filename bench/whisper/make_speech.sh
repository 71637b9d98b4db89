#!/bin/sh
# Writes 60 s of espeak-ng speech (16 kHz mono s16le), sentences apart by
# pauses of 0.4 to 1.2 s, to the file named by $1.
set -eu
out="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
i=0
while read -r sentence; do
  i=$((i + 1))
  espeak-ng -w "$tmp/s$i.wav" "$sentence"
  pause=$(echo "0.4 0.6 0.8 1.0 1.2" | cut -d' ' -f$((1 + i % 5)))
  sox "$tmp/s$i.wav" -r 16000 -c 1 -b 16 -e signed-integer "$tmp/p$i.wav" \
    silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse pad 0 "$pause"
done <<'TEXT'
Good morning everyone, and thank you for joining the call today.
We have three items on the agenda, so let us get started right away.
First, the quarterly numbers came in a little above what we expected.
Sales in the northern region grew by about twelve percent.
The southern region was flat, mostly because of the delayed product launch.
Second, we need to decide on the budget for the next marketing campaign.
I would like to hear from the team before we make a final call.
Maria, could you walk us through the proposal you sent on Monday?
Sure, the idea is to focus on online channels and reduce print advertising.
We think this will reach younger customers at a lower cost per contact.
That sounds reasonable, but what about our existing customers?
Most of them already use the website, so we do not expect to lose them.
Third, the new office will open in March, a few weeks later than planned.
Please send me your questions by Friday so that we can prepare the answers.
Does anyone have anything else to add before we close the meeting?
Then thank you all, and have a great rest of the week.
TEXT
sox $(ls "$tmp"/p*.wav | sort -V) "$tmp/all.wav"
sox "$tmp/all.wav" "$tmp/loop.wav" repeat 3
sox "$tmp/loop.wav" -t raw -r 16000 -c 1 -b 16 -e signed-integer "$out" trim 0 60
