#!/usr/bin/env python3
"""Writes the real-speech benchmark audio: every test sentence once, the
voices in turn, pauses of 0.6 to 1.4 s, as 16 kHz mono s16le (argv[1]) and
one "<start> <end> <text>" line per sentence (argv[2])."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "whisper"))
import speech_corpus as corpus  # noqa: E402

audio = bytearray(corpus.silence(0.5))
lines = []
for i, (text, voice, speed) in enumerate(corpus.corpus_items()):
    pcm = corpus.espeak_pcm(text, voice, speed)
    start = len(audio) / corpus.BPS
    audio += pcm
    lines.append("%.3f %.3f %s" % (start, len(audio) / corpus.BPS, text))
    audio += corpus.silence(0.6 + 0.2 * (i % 5))
audio += corpus.silence(1.0)
with open(sys.argv[1], "wb") as f:
    f.write(audio)
with open(sys.argv[2], "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
