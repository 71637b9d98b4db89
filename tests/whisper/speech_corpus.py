"""Spoken test sentences and word error rate, shared by the real-speech tests
and the benchmarks.

The sentences are meeting talk written for these tests; espeak-ng speaks them
in several voices and speeds, sox makes 16 kHz mono s16le of them. Numbers
and hyphenated words are left out so that the reference has one spelling.
"""

import re
import subprocess

RATE = 16000
BPS = 2 * RATE

SENTENCES = [
    "Good morning everyone and thank you for joining the call today.",
    "Let us start with a quick review of the action items from last week.",
    "The new release went out on Monday and the feedback has been positive.",
    "We still need a decision on the budget for the marketing campaign.",
    "Could you share your screen so that everybody can see the slides?",
    "I think the main risk is the delay in the hardware delivery.",
    "The customer asked whether we can support single sign on by the summer.",
    "Our support team closed most of the open tickets over the weekend.",
    "Please send me the updated contract before the end of the day.",
    "What is the timeline for moving the database to the new servers?",
    "The design review is scheduled for Thursday afternoon in the large room.",
    "Sales were lower than expected in the northern region this quarter.",
    "We should hire two more engineers to keep up with the roadmap.",
    "Does anyone have questions about the travel policy before we move on?",
    "The test results look good but the battery life is still too short.",
    "I will follow up with the legal team about the privacy statement.",
    "Let us take a short break and come back in ten minutes.",
    "The mobile app crashes when the user rotates the phone during login.",
    "Our goal for next month is to reduce the response time by half.",
    "Thank you all for a productive meeting and have a great weekend.",
]

# (espeak-ng voice, words per minute)
VOICES = [("en-us", 165), ("en", 150), ("en-us+f3", 180), ("en-gb-x-rp", 140)]


def espeak_pcm(text, voice="en-us", speed=165):
    """The text spoken by espeak-ng as 16 kHz mono s16le, silence cut at both ends."""
    wav = subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "--stdout", text],
                         check=True, capture_output=True).stdout
    return subprocess.run(
        ["sox", "-t", "wav", "-", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", "-L", "-t", "raw",
         "-", "silence", "1", "0.02", "0.5%", "reverse", "silence", "1", "0.02", "0.5%", "reverse"],
        input=wav, check=True, capture_output=True).stdout


def silence(seconds):
    return bytes(2 * int(seconds * RATE))


def recording(items, lead=0.5, gap=1.5):
    """items: (text, voice, speed). The sentences in turn with `gap` seconds
    of silence after each; returns the PCM and each sentence's (start, end)."""
    audio = bytearray(silence(lead))
    spans = []
    for text, voice, speed in items:
        pcm = espeak_pcm(text, voice, speed)
        start = len(audio) / BPS
        audio += pcm
        spans.append((start, len(audio) / BPS))
        audio += silence(gap)
    return bytes(audio), spans


def corpus_items(sentences=SENTENCES, voices=VOICES):
    """Every sentence once, the voices taken in turn."""
    return [(s, voices[i % len(voices)][0], voices[i % len(voices)][1]) for i, s in enumerate(sentences)]


_NUMBER_WORDS = {"ten": "10", "two": "2"}


def words(text):
    """Lower-case words without punctuation; number words and digits compare equal."""
    out = []
    for w in re.sub(r"[^a-z0-9' ]+", " ", text.lower().replace("-", " ")).split():
        w = w.strip("'")
        if w:
            out.append(_NUMBER_WORDS.get(w, w))
    return out


def edit_distance(ref, hyp):
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i]
        for j, h in enumerate(hyp, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h)))
        prev = cur
    return prev[-1]


def word_error_rate(refs, hyps):
    """Total word edits over total reference words."""
    errors = sum(edit_distance(words(r), words(h)) for r, h in zip(refs, hyps))
    total = sum(len(words(r)) for r in refs)
    return errors / total if total else 0.0

