#!/usr/bin/env python3
"""tolvan-whisper on real speech with the trained models the set-up fetches:
the main model decodes corrections, the live model finals and partials, as
the hub runs them. The speech is espeak-ng in several voices and speeds.

Usage: real_speech_test.py <TestCaseName> [unittest options]
Needs TOLVAN_WHISPER_BIN, TOLVAN_TEST_MODELS_DIR (the Silero model) and
TOLVAN_REAL_MODELS_DIR (ggml-base.en.bin, ggml-tiny.en.bin).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_process_test as engine  # noqa: E402
import speech_corpus as corpus  # noqa: E402

REAL = os.environ.get("TOLVAN_REAL_MODELS_DIR", "")
MAIN = os.path.join(REAL, "ggml-base.en.bin")
LIVE = os.path.join(REAL, "ggml-tiny.en.bin")
BOTH = ["--model", MAIN, "--live-model", LIVE, "--vad-model", engine.SILERO] + engine.THREADS

# PocketSphinx's word error rate on this kind of speech is about 0.6; the
# trained models measured 0.08 (live) and 0.04 (main) on the whole corpus.
LIVE_WER_BOUND = 0.20
MAIN_WER_BOUND = 0.12
# A final's times span the audio it decodes: up to 0.3 s of pre-roll before
# the speech and the 0.45 s of silence that closes it ("fast") after.
SLACK = 0.5
END_SILENCE = 0.45


def tearDownModule():
    engine.tearDownModule()


def revised_texts(run):
    """id -> text after its revise line, if any."""
    texts = {f["id"]: f["text"] for f in run.of("final")}
    for r in run.of("revise"):
        texts[r["id"]] = r["text"]
    return texts


class AccuracyTest(engine.EngineCase):
    def test_sentences_in_several_voices(self):
        items = corpus.corpus_items(corpus.SENTENCES[:12])
        pcm, spans = corpus.recording(items)
        run = engine.run_engine(BOTH + ["--mode", "fast"], pcm, timeout=400)
        finals, revised = self.assertProtocol(run, two_models=True)
        refs = [text for text, _, _ in items]
        self.assertEqual(len(finals), len(items), [f["text"] for f in finals])
        for f, (start, end), ref in zip(finals, spans, refs):
            self.assertLess(start - SLACK, f["start"], (f, start, ref))
            self.assertLess(f["start"], start + 0.1, (f, start, ref))
            self.assertLess(end - 0.1, f["end"], (f, end, ref))
            self.assertLess(f["end"], end + END_SILENCE + SLACK, (f, end, ref))
        self.assertEqual(revised, [f["id"] for f in finals])

        live_wer = corpus.word_error_rate(refs, [f["text"] for f in finals])
        texts = revised_texts(run)
        main_wer = corpus.word_error_rate(refs, [texts[f["id"]] for f in finals])
        print(f"word error rate: finals {live_wer:.3f}, after revision {main_wer:.3f}")
        self.assertLess(live_wer, LIVE_WER_BOUND)
        self.assertLess(main_wer, MAIN_WER_BOUND)
        self.assertNotIn("dropped a repeat loop", run.err)

        # What the models' figures rest on: the corrections are better than
        # the finals, and they are the main model's own text. Decoding is
        # deterministic and the utterances do not depend on the models, so
        # the main model alone on the same speech writes the revise lines'
        # texts as its finals.
        self.assertLess(main_wer, live_wer)
        alone = engine.run_engine(["--model", MAIN, "--vad-model", engine.SILERO, "--mode", "fast"] + engine.THREADS,
                                  pcm, timeout=400)
        main_finals, _ = self.assertProtocol(alone)
        main_texts = [f["text"] for f in main_finals]
        self.assertEqual([texts[f["id"]] for f in finals], main_texts)
        self.assertNotEqual([f["text"] for f in finals], main_texts, "the two models wrote the same finals")

    def test_one_model_decodes_finals_itself(self):
        items = corpus.corpus_items(corpus.SENTENCES[12:16])
        pcm, _ = corpus.recording(items)
        run = engine.run_engine(["--model", MAIN, "--vad-model", engine.SILERO] + engine.THREADS, pcm, timeout=300)
        finals, _ = self.assertProtocol(run)
        self.assertEqual(len(finals), len(items))
        wer = corpus.word_error_rate([t for t, _, _ in items], [f["text"] for f in finals])
        self.assertLess(wer, MAIN_WER_BOUND)


class GlossaryTest(engine.EngineCase):
    NAME = "Zentrivo"
    SENTENCES = ["The Zentrivo team fixed the login problem yesterday.",
                 "Customers who use Zentrivo asked for a dark mode."]

    def test_prompt_terms_spell_a_made_up_name(self):
        items = [(s, v, 160) for s in self.SENTENCES for v in ("en-us", "en")]
        pcm, _ = corpus.recording(items)
        terms = os.path.join(engine.TMP, "terms.txt")
        with open(terms, "w") as f:
            f.write("# product names\n%s\n" % self.NAME)

        plain = engine.run_engine(BOTH, pcm, timeout=300)
        prompted = engine.run_engine(BOTH + ["--prompt-terms", terms], pcm, timeout=300)
        for run in (plain, prompted):
            finals, _ = self.assertProtocol(run, two_models=True)
            self.assertEqual(len(finals), len(items))
        self.assertIn("vocabulary prompt: %d chars" % len("Glossary: %s." % self.NAME), prompted.err)

        with_terms = revised_texts(prompted)
        for i, text in with_terms.items():
            self.assertIn(self.NAME, text, i)
        for e in plain.events:
            self.assertNotIn(self.NAME.lower(), e.get("text", "").lower(), e)
        # The rest of each sentence is still heard.
        refs = [s for s, _, _ in items]
        self.assertLess(corpus.word_error_rate(refs, [with_terms[k] for k in sorted(with_terms)]), 0.15)


class RepeatsTest(engine.EngineCase):
    # Real speech that repeats itself within the loop thresholds' reach.
    SENTENCES = [
        "We need more time, more people and more money.",
        "No, no, no, that is not what I meant.",
        "It is very, very important that we get this right.",
        "Thank you, thank you so much for your help.",
    ]
    REPEATED = [("more", 3), ("no", 3), ("very", 2), ("thank", 2)]

    def test_repetitions_in_speech_are_kept(self):
        items = [(s, "en-us", 160) for s in self.SENTENCES]
        pcm, _ = corpus.recording(items)
        run = engine.run_engine(BOTH, pcm, timeout=300)
        finals, _ = self.assertProtocol(run, two_models=True)
        self.assertEqual(len(finals), len(items))
        self.assertNotIn("dropped a repeat loop", run.err)
        texts = revised_texts(run)
        for f, ref, (word, times) in zip(finals, self.SENTENCES, self.REPEATED):
            for text in (f["text"], texts[f["id"]]):
                self.assertLess(corpus.word_error_rate([ref], [text]), 0.4, (ref, text))
            self.assertEqual(corpus.words(texts[f["id"]]).count(word), times, texts[f["id"]])


if __name__ == "__main__":
    if not engine.BIN or not os.path.exists(engine.BIN):
        sys.exit("TOLVAN_WHISPER_BIN does not name the engine")
    for m in (MAIN, LIVE, engine.SILERO):
        if not os.path.exists(m):
            sys.exit("missing model %s (run scripts/fetch-models.sh)" % m)
    unittest.main(verbosity=2)
