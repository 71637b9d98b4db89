#!/usr/bin/env python3
"""Runs the built tolvan-whisper as the hub does: PCM on stdin, JSON lines on
stdout, exit status. Models come from TOLVAN_TEST_MODELS_DIR; the speech is
made with espeak-ng and sox.

Usage: engine_process_test.py <TestCaseName> [unittest options]
"""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("TOLVAN_WHISPER_BIN", "")
MODELS = os.environ.get("TOLVAN_TEST_MODELS_DIR", "")
SMALL = os.path.join(MODELS, "ggml-test-small.bin")
LIVE = os.path.join(MODELS, "ggml-test-live.bin")
SILERO = os.path.join(MODELS, "ggml-silero-vad.bin")
RATE = 16000
BPS = 2 * RATE  # bytes per second of PCM
THREADS = ["--threads", "2"]

TMP = tempfile.mkdtemp(prefix="tw-proc-")


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


# ---------------------------------------------------------------------------
# Audio

_speech_cache = {}


def speech(text):
    """16 kHz mono s16le speech with the leading and trailing silence cut."""
    if text not in _speech_cache:
        wav = subprocess.run(["espeak-ng", "--stdout", text], check=True, capture_output=True).stdout
        raw = subprocess.run(
            ["sox", "-t", "wav", "-", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", "-",
             "silence", "1", "0.02", "0.5%", "reverse", "silence", "1", "0.02", "0.5%", "reverse"],
            input=wav, check=True, capture_output=True).stdout
        _speech_cache[text] = raw
    return _speech_cache[text]


def silence(seconds):
    return bytes(2 * int(seconds * RATE))


SENTENCES = ["Good morning everyone.", "Let us begin the meeting now.", "Thank you very much."]


def three_sentences(gap=1.0):
    """Three sentences with `gap` seconds of silence after each; returns the
    audio and each sentence's (start, end) in seconds."""
    audio = bytearray(silence(0.5))
    spans = []
    for s in SENTENCES:
        pcm = speech(s)
        start = len(audio) / BPS
        audio += pcm
        spans.append((start, len(audio) / BPS))
        audio += silence(gap)
    return bytes(audio), spans


# ---------------------------------------------------------------------------
# Running the engine

class Run:
    def __init__(self, rc, out, err, events=True):
        self.rc = rc
        self.raw = out
        self.err = err.decode("utf-8", "replace")
        self.lines = []
        self.events = []
        if out:
            assert out.endswith(b"\n"), "stdout does not end with a line feed: %r" % out[-80:]
            self.lines = out[:-1].split(b"\n")
        for line in self.lines if events else []:
            text = line.decode("utf-8", "surrogateescape")
            assert text.startswith('{"type":"'), "not an event line: %r" % line
            obj = json.loads(text)
            assert isinstance(obj, dict) and isinstance(obj.get("type"), str), line
            self.events.append(obj)

    def of(self, kind):
        return [e for e in self.events if e["type"] == kind]


def run_engine(args, data=b"", pieces=None, pace=0.0, timeout=180, events=True, prefix=(), env=None):
    """Starts the engine (behind the command `prefix`, with `env` added to
    the environment), writes `data` (in `pieces`-sized writes when given,
    sleeping `pace` seconds between them), closes stdin and waits."""
    proc = subprocess.Popen(list(prefix) + [BIN] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, **(env or {})))
    out_chunks, err_chunks = [], []
    t_out = threading.Thread(target=lambda: out_chunks.append(proc.stdout.read()))
    t_err = threading.Thread(target=lambda: err_chunks.append(proc.stderr.read()))
    t_out.start()
    t_err.start()
    try:
        fd = proc.stdin.fileno()
        i = 0
        while i < len(data):
            n = len(data) - i if not pieces else pieces(i)
            i += os.write(fd, data[i:i + n])
            if pace:
                time.sleep(pace)
    except BrokenPipeError:
        pass
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    try:
        rc = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("engine did not exit within %ss" % timeout)
    t_out.join()
    t_err.join()
    proc.stdout.close()
    proc.stderr.close()
    return Run(rc, out_chunks[0], err_chunks[0], events)


def realtime_pieces(speed=4.0):
    """3200-byte blocks written at `speed` times real time."""
    return dict(pieces=lambda i: 3200, pace=0.1 / speed)


def long_path(length, name):
    """A path of exactly `length` characters under TMP ending in `name`,
    through folders of at most 200 characters."""
    base = os.path.join(TMP, "long-%d" % length)
    path = base
    while length - len(path) > 201 + len(name) + 1:
        path = os.path.join(path, "d" * 200)
    os.makedirs(path, exist_ok=True)
    path = os.path.join(path, name + "-")
    path += "x" * (length - len(path))
    assert len(path) == length
    return path


class EngineCase(unittest.TestCase):
    def assertProtocol(self, run, two_models=False):
        """The order rules every run must keep."""
        self.assertEqual(run.rc, 0, run.err)
        self.assertGreaterEqual(len(run.events), 1)
        ready = run.events[0]
        self.assertEqual(ready["type"], "ready")
        self.assertEqual(list(ready.keys())[:4], ["type", "engine", "model", "gpu"])
        self.assertEqual(ready["engine"], "whisper")
        self.assertIs(ready["gpu"], False)
        self.assertNotIn("gpuName", ready)
        self.assertEqual(ready["sampleRate"], 16000)
        self.assertEqual(list(ready.keys())[-2:], ["sampleRate", "mode"])
        self.assertEqual(len(run.of("ready")), 1)
        finals, revised = [], []
        for e in run.events[1:]:
            t = e["type"]
            self.assertIn(t, ("partial", "final", "revise", "error"))
            if t == "partial":
                self.assertEqual(list(e.keys()), ["type", "text"])
            elif t == "final":
                self.assertEqual(list(e.keys()), ["type", "id", "text", "start", "end"])
                self.assertIsInstance(e["id"], int)
                self.assertTrue(e["text"].strip())
                if finals:
                    self.assertGreater(e["id"], finals[-1]["id"])
                    self.assertGreaterEqual(e["start"], finals[-1]["end"] - 1e-3)
                self.assertLess(e["start"], e["end"])
                finals.append(e)
            elif t == "revise":
                self.assertTrue(two_models, "revise line with one model")
                self.assertEqual(list(e.keys()), ["type", "id", "text"])
                self.assertIn(e["id"], [f["id"] for f in finals], "revise before its final")
                if revised:
                    self.assertGreater(e["id"], revised[-1])
                revised.append(e["id"])
            else:
                self.assertEqual(e["message"], "whisper_full failed")
        self.assertIn("[tolvan-whisper] finished", run.err)
        return finals, revised


# ---------------------------------------------------------------------------

class ProbesTest(EngineCase):
    def test_cpu_check_wins_anywhere(self):
        for args in (["--cpu-check"], ["--model", "/nonexistent.bin", "--cpu-check"],
                     ["--vocab", "--cpu-check"], ["--gpu-check", "--cpu-check"], ["--cpu-check", "--gpu-check"]):
            r = run_engine(args, events=False)
            self.assertEqual((r.rc, r.raw), (0, b"full\n"), args)
            self.assertNotIn("Could not load", r.err)

    def test_gpu_check_finds_none(self):
        for args in (["--gpu-check"], ["--model", "/nonexistent.bin", "--gpu-check"], ["--mode", "--gpu-check"]):
            r = run_engine(args, events=False)
            self.assertEqual((r.rc, r.raw), (3, b"none\n"), args)


class ErrorsTest(EngineCase):
    def test_no_model(self):
        for args in ([], ["--model"], ["--live-model", LIVE], ["--threads", "2", "--model"], ["--model", ""]):
            r = run_engine(args, silence(0.5))
            self.assertEqual(r.rc, 2, args)
            self.assertEqual(r.raw, b'{"type":"error","message":"No model given. Pass --model <path to ggml-*.bin>."}\n')

    def test_model_that_does_not_load(self):
        empty = os.path.join(TMP, "empty.bin")
        open(empty, "wb").close()
        junk = os.path.join(TMP, "junk.bin")
        with open(junk, "wb") as f:
            f.write(os.urandom(4096))
        paths = ["/nonexistent/ggml-x.bin", TMP, empty, junk, os.path.join(TMP, 'we"ird\\name.bin')]
        with open(SMALL, "rb") as src:
            head = src.read(5000000)
        # Cut inside the vocabulary, before the tensors, and inside the tensors.
        for n in (1000, 300000, 5000000):
            paths.append(os.path.join(TMP, "truncated-%d.bin" % n))
            with open(paths[-1], "wb") as f:
                f.write(head[:n])
        for path in paths:
            r = run_engine(["--model", path, "--live-model", LIVE, "--vad-model", SILERO], silence(0.5))
            self.assertEqual(r.rc, 1, path)
            self.assertEqual(len(r.events), 1, r.raw)
            self.assertEqual(r.events[0], {"type": "error", "message": "Could not load model: " + path})
            if path == paths[0]:
                self.assertIn("failed to ", r.err, "whisper.cpp's error messages are passed to stderr")
            if path == TMP:
                self.assertIn("[tolvan-whisper] model file %s: not a regular file\n" % TMP, r.err)
            self.assertNotIn("[tolvan-whisper] ready", r.err)

    def test_corrupt_model_keeps_stdout_clean(self):
        # A file with the right magic and random content fails inside
        # whisper.cpp; whatever happens, stdout carries only JSON lines.
        junk = os.path.join(TMP, "magic-junk.bin")
        with open(junk, "wb") as f:
            f.write(b"lmgg" + os.urandom(4096))
        r = run_engine(["--model", junk], silence(0.5))
        self.assertNotEqual(r.rc, 0)
        self.assertTrue(all(e["type"] == "error" for e in r.events), r.raw)

    def test_paths_up_to_the_system_limit(self):
        # whisper.cpp logs each model path it opens; a message longer than
        # its first buffer must be written whole, at every legal length.
        limit = os.pathconf(TMP, "PC_PATH_MAX") - 1
        for length in (990, 1023, 1024, 1500, 2048, limit):
            paths = [long_path(length, kind) for kind in ("model", "live", "vad", "missing")]
            for path, target in zip(paths, (SMALL, LIVE, SILERO)):
                os.symlink(target, path)
            r = run_engine(["--model", paths[0], "--live-model", paths[1], "--vad-model", paths[2]] + THREADS,
                           silence(0.5))
            self.assertProtocol(r, two_models=True)
            self.assertIn(", Silero VAD\n", r.err, length)
            r = run_engine(["--model", paths[3]], silence(0.5))
            self.assertEqual((r.rc, r.events), (1, [{"type": "error", "message": "Could not load model: " + paths[3]}]),
                             length)

    def test_files_that_are_not_regular(self):
        # A FIFO without a writer blocks whoever opens it; a device, a
        # directory or a link to a FIFO is no model or term file either.
        fifo = os.path.join(TMP, "fifo.bin")
        os.mkfifo(fifo)
        link = os.path.join(TMP, "fifo-link.bin")
        os.symlink(fifo, link)
        for path in (fifo, link, "/dev/null", TMP):
            r = run_engine(["--model", path] + THREADS, silence(0.5), timeout=30)
            self.assertEqual((r.rc, r.events), (1, [{"type": "error", "message": "Could not load model: " + path}]))
            self.assertIn("[tolvan-whisper] model file %s: not a regular file\n" % path, r.err)
            for option, line in (("--live-model", "live model failed to load, using a single lane"),
                                 ("--vad-model", "VAD model failed to load, using the energy detector"),
                                 ("--vocab", None), ("--prompt-terms", None)):
                r = run_engine(["--model", SMALL, option, path] + THREADS, silence(0.5), timeout=30)
                self.assertProtocol(r)
                self.assertEqual(len(r.events), 1, (option, path))
                self.assertEqual(r.events[0]["model"], "ggml-test-small.bin")
                if line:
                    self.assertIn("[tolvan-whisper] %s\n" % line, r.err)
                self.assertNotIn("vocabulary prompt", r.err, (option, path))

    def test_live_and_vad_fallbacks(self):
        junk = os.path.join(TMP, "junk-vad.bin")
        with open(junk, "wb") as f:
            f.write(os.urandom(1000))
        for vad in ("/nonexistent/vad.bin", TMP, junk):
            r = run_engine(["--model", SMALL, "--live-model", "/nonexistent/live.bin", "--vad-model", vad] + THREADS,
                           silence(1))
            self.assertProtocol(r)
            self.assertEqual(len(r.events), 1)
            self.assertEqual(r.events[0]["model"], "ggml-test-small.bin")
            self.assertIn("[tolvan-whisper] live model failed to load, using a single lane\n", r.err)
            self.assertIn("[tolvan-whisper] VAD model failed to load, using the energy detector\n", r.err)
            self.assertRegex(r.err, r"\[tolvan-whisper\] ready, ggml-test-small.bin, mode fast, threads 2, "
                                    r"CPU ONLY, energy VAD\n")



# ---------------------------------------------------------------------------
# Corrupt model files

AS_LIMIT = 1536 * 1024 * 1024


def _limit_memory():
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (AS_LIMIT, AS_LIMIT))


def run_limited(args, data, timeout=120):
    """Runs the engine under a 1.5 GB address-space limit."""
    proc = subprocess.run([BIN] + args, input=data, capture_output=True, timeout=timeout, preexec_fn=_limit_memory)
    return Run(proc.returncode, proc.stdout, proc.stderr)


def tensor_records(data, pos):
    """(offset, n_dims, name length, data bytes) of each tensor record."""
    import struct
    sizes = {0: (1, 4), 1: (1, 2)}
    out = []
    while pos < len(data):
        n_dims, length, ttype = struct.unpack_from("<iii", data, pos)
        ne = struct.unpack_from("<%di" % n_dims, data, pos + 12)
        count = 1
        for v in ne:
            count *= v
        nbytes = count * sizes[ttype][1]
        out.append((pos, n_dims, length, nbytes))
        pos += 12 + 4 * n_dims + length + nbytes
    assert pos == len(data)
    return out


def whisper_layout(data):
    import struct
    n_mel, n_fft = struct.unpack_from("<ii", data, 48)
    pos = 56 + 4 * n_mel * n_fft
    vocab_at = pos
    (n_tokens,) = struct.unpack_from("<i", data, pos)
    pos += 4
    tokens = []
    for _ in range(n_tokens):
        tokens.append(pos)
        pos += 4 + struct.unpack_from("<I", data, pos)[0]
    return vocab_at, tokens, tensor_records(data, pos)


def vad_layout(data):
    import struct
    (type_len,) = struct.unpack_from("<i", data, 4)
    header = 8 + type_len  # version (3), window, context, layer count, 4 x 3 conv, 4 lstm/final
    fields = [header + 4 * i for i in range(3 + 2 + 1 + 12 + 4)]
    return fields, tensor_records(data, fields[-1] + 4)


def flipped(data, offset, bit):
    """A bit flip, made when the case runs (the table holds no copies)."""
    def make():
        b = bytearray(data)
        b[offset + bit // 8] ^= 1 << (bit % 8)
        return b
    return make


def cut(data, n):
    return lambda: data[:n]


def whisper_corruptions(data):
    """(label, maker of the file's bytes) pairs, each a file that must not load."""
    vocab_at, tokens, tensors = whisper_layout(data)
    cases = []
    fields = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
              "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype"]
    for i, name in enumerate(fields):
        for bit in range(32):
            cases.append(("%s bit %d" % (name, bit), flipped(data, 4 + 4 * i, bit)))
    for name, off in (("filter n_mel", 48), ("filter n_fft", 52), ("token count", vocab_at)):
        for bit in (0, 1, 4, 7, 12, 20, 30, 31):
            cases.append(("%s bit %d" % (name, bit), flipped(data, off, bit)))
    for k in (0, 1, 1000, len(tokens) - 1):
        for bit in (0, 2, 10, 20, 27, 31):
            cases.append(("token %d length bit %d" % (k, bit), flipped(data, tokens[k], bit)))
    # The decoder suppresses the blank token by name: a vocabulary without a
    # token that is one blank cannot be used.
    import struct
    blank = next(k for k, off in enumerate(tokens) if struct.unpack_from("<I", data, off)[0] == 1
                 and data[off + 4:off + 5] == b" ")
    for bit in (0, 5, 6, 7):
        cases.append(("blank token byte bit %d" % bit, flipped(data, tokens[blank] + 4, bit)))
    for k in (0, len(tensors) // 2, len(tensors) - 1):
        off, n_dims, length, _ = tensors[k]
        for label, field_off, bits in (("n_dims", 0, (0, 1, 2, 31)), ("name length", 4, (0, 3, 20, 31)),
                                       ("type", 8, (0, 1, 2, 4, 31)), ("ne0", 12, (0, 5, 20, 31)),
                                       ("name", 12 + 4 * n_dims, (0, 6))):
            for bit in bits:
                cases.append(("tensor %d %s bit %d" % (k, label, bit), flipped(data, off + field_off, bit)))
    first, last = tensors[0], tensors[-1]
    cuts = [2, 4, 20, 48, 52, 56, 1000, vocab_at, vocab_at + 2, vocab_at + 6, tokens[len(tokens) // 2] + 2,
            first[0], first[0] + 8, first[0] + 14, first[0] + 100, last[0], last[0] + 20, len(data) - 1]
    for n in cuts:
        cases.append(("cut at %d" % n, cut(data, n)))
    return cases


def vad_corruptions(data):
    fields, tensors = vad_layout(data)
    cases = []
    for bit in (0, 1, 2, 8, 20, 31):
        cases.append(("type length bit %d" % bit, flipped(data, 4, bit)))
    names = ["window", "context", "layers"] + ["conv %d %s" % (i, w) for i in range(4) for w in ("in", "out", "kernel")]
    names += ["lstm input", "lstm hidden", "final in", "final out"]
    harmless = {"context", "final out"}  # nothing is sized by these
    for name, off in zip(names, fields[3:]):
        if name in harmless:
            continue
        bits = (0, 1, 2, 3, 20, 30, 31)
        for bit in bits:
            cases.append(("%s bit %d" % (name, bit), flipped(data, off, bit)))
    for k in (0, len(tensors) - 1):
        off, n_dims, _, _ = tensors[k]
        for label, field_off, bits in (("n_dims", 0, (0, 1, 31)), ("name length", 4, (0, 20, 31)),
                                       ("type", 8, (1, 2, 31)), ("ne0", 12, (0, 20, 31))):
            for bit in bits:
                cases.append(("tensor %d %s bit %d" % (k, label, bit), flipped(data, off + field_off, bit)))
    for n in (4, 8, 20, fields[5], fields[6] + 2, tensors[0][0] + 6, tensors[0][0] + 40, len(data) - 1):
        cases.append(("cut at %d" % n, cut(data, n)))
    return cases


def run_table(cases, run_one):
    """Runs every case on a few threads; returns the failures' descriptions."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=4) as pool:
        return [f for f in pool.map(run_one, cases) if f]


def run_on_corrupt_copies(source, corruptions, prefix, check):
    """Writes each corrupt copy of `source` to a file of its own and runs
    check(label, path) on it; returns the failures and the number of cases."""
    with open(source, "rb") as f:
        data = f.read()
    cases = corruptions(data)
    folder = tempfile.mkdtemp(prefix=prefix, dir=TMP)

    def run_one(case):
        label, make = case
        path = os.path.join(folder, label.replace(" ", "-") + ".bin")
        with open(path, "wb") as f:
            f.write(make())
        try:
            return check(label, path)
        finally:
            os.unlink(path)

    return run_table(cases, run_one), len(cases)


class CorruptModelTest(EngineCase):
    def test_corrupt_whisper_models_fail_cleanly(self):
        def check(label, path):
            try:
                r = run_limited(["--model", path] + THREADS, silence(0.2))
            except AssertionError as e:
                return "%s: %s" % (label, e)
            except subprocess.TimeoutExpired:
                return "%s: no exit" % label
            expected = [{"type": "error", "message": "Could not load model: " + path}]
            if r.rc != 1 or r.events != expected:
                return "%s: status %d, stdout %r, stderr tail %r" % (label, r.rc, r.raw[:200], r.err[-300:])
            return None

        failures, count = run_on_corrupt_copies(SMALL, whisper_corruptions, "corrupt-", check)
        self.assertEqual(failures, [], "%d of %d corrupt models" % (len(failures), count))

    def test_corrupt_vad_models_fall_back(self):
        def check(label, path):
            try:
                r = run_limited(["--model", SMALL, "--vad-model", path] + THREADS, silence(0.5))
                self.assertProtocol(r)
                self.assertEqual(len(r.events), 1)
                self.assertIn("[tolvan-whisper] VAD model failed to load, using the energy detector\n", r.err)
            except (AssertionError, subprocess.TimeoutExpired) as e:
                return "%s: %s" % (label, str(e)[-400:])
            return None

        failures, count = run_on_corrupt_copies(SILERO, vad_corruptions, "corrupt-vad-", check)
        self.assertEqual(failures, [], "%d of %d corrupt VAD models" % (len(failures), count))

    def test_a_scalar_tensor_without_dimensions_loads(self):
        # Some converters write a one-element bias with no dimensions at all;
        # whisper.cpp's loader reads that as one element.
        import struct
        with open(SILERO, "rb") as f:
            data = f.read()
        _, tensors = vad_layout(data)
        scalars = []
        for off, n_dims, length, nbytes in tensors:
            dims = struct.unpack_from("<%di" % n_dims, data, off + 12)
            if n_dims == 1 and dims[0] == 1:
                scalars.append(off)
        self.assertTrue(scalars, "the Silero model has a one-element tensor")
        off = scalars[0]
        out = bytearray(data[:off]) + struct.pack("<i", 0) + data[off + 4:off + 12] + data[off + 16:]
        path = os.path.join(tempfile.mkdtemp(prefix="scalar-vad-", dir=TMP), "ggml-silero-vad.bin")
        with open(path, "wb") as f:
            f.write(out)
        r = run_limited(["--model", SMALL, "--vad-model", path] + THREADS, silence(0.5))
        self.assertProtocol(r)
        self.assertNotIn("VAD model failed to load", r.err)
        self.assertIn(", Silero VAD\n", r.err)

    def test_intact_models_load_under_the_limit(self):
        r = run_limited(["--model", SMALL, "--live-model", LIVE, "--vad-model", SILERO] + THREADS, silence(0.5))
        self.assertProtocol(r, two_models=True)
        self.assertIn("Silero VAD", r.err)

class SilenceTest(EngineCase):
    def test_no_speech_gives_only_ready(self):
        noise = bytearray()
        rnd = random.Random(5)
        for _ in range(RATE * 2):
            noise += int(rnd.gauss(0, 20)).to_bytes(2, "little", signed=True)
        for data in (b"", b"\x01", silence(0.03), silence(3), bytes(noise)):
            r = run_engine(["--model", SMALL] + THREADS, data)
            self.assertProtocol(r)
            self.assertEqual(len(r.lines), 1, (len(data), r.raw))

    def test_mode_is_echoed(self):
        for mode_args, mode in (([], "fast"), (["--mode", ""], "fast"), (["--mode", "dictation"], "dictation"),
                                (["--mode", "Accurate"], "Accurate"), (["--mode", "a\"b"], "a\"b")):
            r = run_engine(["--model", SMALL] + THREADS + mode_args)
            self.assertProtocol(r)
            self.assertEqual(r.events[0]["mode"], mode)
            self.assertIn(", mode %s, " % mode, r.err)

    def test_thread_count(self):
        r = run_engine(["--model", SMALL, "--threads", "3x"])
        self.assertIn(", threads 3, ", r.err)
        for bad in ("0", "-3", "abc"):
            r = run_engine(["--model", SMALL, "--threads", bad])
            self.assertProtocol(r)
            self.assertRegex(r.err, r", threads [1-9][0-9]*, ")
            self.assertNotIn(", threads %s, " % bad, r.err)


    def test_thread_count_is_bounded(self):
        # More threads than the machine can start are never asked of it.
        bound = 2 * os.cpu_count()
        audio = silence(0.3) + speech(SENTENCES[0]) + silence(0.6)
        for asked in ("513", "1000", "100000", "2147483647"):
            r = run_engine(["--model", SMALL, "--threads", asked], audio)
            finals, _ = self.assertProtocol(r)
            self.assertEqual(len(finals), 1, asked)
            used = int(re.search(r", threads ([0-9]+), ", r.err).group(1))
            self.assertGreaterEqual(used, 1)
            self.assertLessEqual(used, bound)
            self.assertIn("[tolvan-whisper] --threads %s is more than this machine runs; using %d\n" % (asked, used),
                          r.err)


    def test_thread_count_follows_the_usable_cores(self):
        # Restricted to some cores, the automatic count is their number less
        # one but at least 2, and --threads is capped at twice their number.
        def core_of(cpu):
            base = "/sys/devices/system/cpu/cpu%d/topology/" % cpu
            with open(base + "physical_package_id") as p, open(base + "core_id") as c:
                return p.read().strip(), c.read().strip()

        allowed = sorted(os.sched_getaffinity(0))
        distinct = {}
        for cpu in allowed:
            distinct.setdefault(core_of(cpu), cpu)
        cases = [(allowed[:1], 2)]
        if len(allowed) >= 2:
            cases.append((allowed[:2], 2))
        if len(distinct) >= 4:
            cases.append((sorted(distinct.values())[:4], 3))
        for cpus, expected in cases:
            taskset = ["taskset", "-c", ",".join(str(c) for c in cpus)]
            r = run_engine(["--model", SMALL], prefix=taskset)
            self.assertProtocol(r)
            self.assertIn(", threads %d, " % expected, r.err, cpus)
            r = run_engine(["--model", SMALL, "--threads", "1000"], prefix=taskset)
            self.assertProtocol(r)
            self.assertIn("[tolvan-whisper] --threads 1000 is more than this machine runs; using %d\n" % (2 * len(cpus)),
                          r.err)
            self.assertIn(", threads %d, " % (2 * len(cpus)), r.err, cpus)


    def test_decoding_threads_wait_passively(self):
        # Spinning OpenMP workers starve the one with work when another
        # program holds a core; a policy from the environment still wins.
        for env, spins in (({}, "0"), ({"OMP_WAIT_POLICY": "active"}, "30000000000")):
            r = run_engine(["--model", SMALL] + THREADS, env=dict(env, OMP_DISPLAY_ENV="verbose"), events=False)
            self.assertEqual(r.rc, 0, r.err)
            self.assertIn("GOMP_SPINCOUNT = '%s'" % spins, r.err, env)


class ChunkingTest(EngineCase):
    def finals(self, run):
        self.assertProtocol(run)
        return [(e["id"], e["text"], e["start"], e["end"]) for e in run.of("final")]

    def test_piece_sizes_give_the_same_finals(self):
        audio = silence(0.4) + speech(SENTENCES[1]) + silence(0.8) + speech(SENTENCES[2]) + silence(0.2)
        args = ["--model", SMALL] + THREADS
        whole = self.finals(run_engine(args, audio))
        self.assertEqual(len(whole), 2)
        for pieces in (lambda i: 1, lambda i: 3, lambda i: 1001 if (i // 1001) % 2 else 3199):
            self.assertEqual(self.finals(run_engine(args, audio, pieces=pieces)), whole)
        # An odd trailing byte is discarded.
        self.assertEqual(self.finals(run_engine(args, audio + b"\x7f")), whole)


class SpeechTest(EngineCase):
    def check_spans(self, finals, spans):
        self.assertEqual([f["id"] for f in finals], [1, 2, 3])
        for f, (s, e) in zip(finals, spans):
            # Pre-roll before the onset, up to the end silence after the speech.
            self.assertLessEqual(f["start"], s + 0.1)
            self.assertGreaterEqual(f["start"], s - 0.4)
            self.assertGreaterEqual(f["end"], e)
            self.assertLessEqual(f["end"], e + 0.8)

    def test_energy_detector_finds_sentences(self):
        audio, spans = three_sentences()
        r = run_engine(["--model", SMALL] + THREADS, audio, **realtime_pieces(speed=2))
        finals, _ = self.assertProtocol(r)
        self.check_spans(finals, spans)
        # Partials depend on timing and on what the random model says; their
        # shape is checked by assertProtocol.

    def test_end_silence_depends_on_mode(self):
        # A 0.55 s pause ends an utterance in fast mode but not in accurate mode.
        audio = silence(0.5) + speech(SENTENCES[0]) + silence(0.55) + speech(SENTENCES[2]) + silence(1)
        fast, _ = self.assertProtocol(run_engine(["--model", SMALL, "--mode", "fast"] + THREADS, audio))
        accurate, _ = self.assertProtocol(run_engine(["--model", SMALL, "--mode", "accurate"] + THREADS, audio))
        self.assertEqual(len(fast), 2)
        self.assertEqual(len(accurate), 1)
        self.assertAlmostEqual(accurate[0]["start"], fast[0]["start"], places=3)
        self.assertGreater(accurate[0]["end"], fast[1]["start"])

    def test_input_ending_mid_speech(self):
        pcm = speech(SENTENCES[1])
        audio = silence(0.5) + pcm[: (len(pcm) // 4) * 2]
        r = run_engine(["--model", SMALL] + THREADS, audio)
        finals, _ = self.assertProtocol(r)
        self.assertEqual(len(finals), 1)
        # Closed at once: it ends at the last whole frame of the input.
        total = len(audio) / BPS
        self.assertLessEqual(finals[0]["end"], total + 1e-6)
        self.assertGreater(finals[0]["end"], total - 0.033)

    def test_long_speech_is_split(self):
        # 20 s of loud tone: one forced split at 15 s, the rest follows on.
        tone = subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                               "-", "synth", "20", "sine", "300", "vol", "0.3"], check=True,
                              capture_output=True).stdout
        r = run_engine(["--model", SMALL] + THREADS, tone)
        finals, _ = self.assertProtocol(r)
        self.assertEqual([f["id"] for f in finals], [1, 2])
        # Split when 469 frames are in; all frames score alike, so the last
        # 61 frames carry over into the next utterance.
        self.assertEqual(finals[0]["start"], 0)
        self.assertAlmostEqual(finals[0]["end"], (469 - 61) * 512 / 16000, places=5)
        self.assertEqual(finals[1]["start"], finals[0]["end"])
        self.assertAlmostEqual(finals[1]["end"], 20.0, places=5)


class SileroTest(EngineCase):
    def test_silero_finds_sentences(self):
        audio, spans = three_sentences()
        r = run_engine(["--model", SMALL, "--vad-model", SILERO] + THREADS, audio, **realtime_pieces())
        self.assertIn(", Silero VAD\n", r.err)
        finals, _ = self.assertProtocol(r)
        SpeechTest.check_spans(self, finals, spans)

    def test_silero_on_silence(self):
        r = run_engine(["--model", SMALL, "--vad-model", SILERO] + THREADS, silence(3))
        self.assertProtocol(r)
        self.assertEqual(len(r.lines), 1)


class TwoModelsTest(EngineCase):
    def test_one_revise_per_final(self):
        audio, spans = three_sentences()
        for mode in ("fast", "accurate"):
            r = run_engine(["--model", SMALL, "--live-model", LIVE, "--mode", mode] + THREADS, audio,
                           **realtime_pieces())
            finals, revised = self.assertProtocol(r, two_models=True)
            self.assertEqual(r.events[0]["model"], "ggml-test-live.bin + ggml-test-small.bin")
            self.assertIn("[tolvan-whisper] ready, ggml-test-live.bin + ggml-test-small.bin, mode %s" % mode, r.err)
            self.assertEqual(len(finals), 3)
            self.assertEqual(revised, [f["id"] for f in finals])

    def test_same_path_is_one_model(self):
        audio, _ = three_sentences()
        r = run_engine(["--model", SMALL, "--live-model", SMALL] + THREADS, audio)
        finals, revised = self.assertProtocol(r)
        self.assertEqual(r.events[0]["model"], "ggml-test-small.bin")
        self.assertEqual(len(finals), 3)
        self.assertEqual(revised, [])


class DrainTest(EngineCase):
    def test_queued_finals_are_written_before_exit(self):
        audio, _ = three_sentences(gap=0.6)
        r = run_engine(["--model", SMALL, "--live-model", LIVE, "--vad-model", SILERO] + THREADS, audio)
        finals, revised = self.assertProtocol(r, two_models=True)
        self.assertEqual([f["id"] for f in finals], [1, 2, 3])
        self.assertEqual(revised, [1, 2, 3])
        last_final = max(i for i, e in enumerate(r.events) if e["type"] == "final")
        self.assertEqual(r.events[-1]["type"], "revise")
        self.assertGreater(len(r.events) - 1, last_final)
        self.assertTrue(r.err.rstrip().endswith("[tolvan-whisper] finished"))


class BadInputTest(EngineCase):
    def test_garbage_bytes(self):
        rnd = random.Random(11)
        garbage = bytes(rnd.getrandbits(8) for _ in range(BPS + 1))
        r = run_engine(["--model", SMALL] + THREADS, garbage, pieces=lambda i: 777)
        finals, _ = self.assertProtocol(r)
        self.assertLessEqual(len(finals), 1)

    def test_term_files(self):
        empty = os.path.join(TMP, "empty.txt")
        open(empty, "wb").close()
        big = os.path.join(TMP, "big.txt")
        with open(big, "wb") as f:
            f.write((b"abcdefghij" * (1024 * 1024))[: 10 * 1024 * 1024])
        odd = os.path.join(TMP, "odd.txt")
        with open(odd, "wb") as f:
            f.write(b'say "hi"\\\n\x01\x1b[31m\n\xff\xfe\n')
        audio = silence(0.3) + speech(SENTENCES[0]) + silence(0.6)
        cases = (
            ([empty, empty], None),
            ([TMP, "/nonexistent"], None),
            ([big, empty], 10 + 511 + 1),
            ([odd, big], None),
        )
        for (terms, vocab), length in cases:
            r = run_engine(["--model", SMALL, "--prompt-terms", terms, "--vocab", vocab] + THREADS, audio)
            finals, _ = self.assertProtocol(r)
            self.assertEqual(len(finals), 1)
            if length is None and terms != odd:
                self.assertNotIn("vocabulary prompt", r.err)
            elif length is not None:
                self.assertIn("[tolvan-whisper] vocabulary prompt: %d chars\n" % length, r.err)
            else:
                self.assertIn("[tolvan-whisper] vocabulary prompt: ", r.err)

    def test_endless_term_files(self):
        # A device that never ends is no term file, and of a file of 64 GiB
        # (sparse) the engine reads only the beginning: it is ready at once.
        huge = os.path.join(TMP, "huge.txt")
        with open(huge, "wb") as f:
            f.truncate(64 << 30)
        with open(os.path.join(TMP, "tail.txt"), "wb") as f:
            f.write(b"\n" * (17 << 20) + b"late term\n")
        for terms, vocab, length in (("/dev/zero", "", None), ("", "/dev/zero", None),
                                     (huge, "/dev/zero", 10 + 511 + 1),
                                     (os.path.join(TMP, "tail.txt"), "", None)):
            r = run_engine(["--model", SMALL, "--prompt-terms", terms, "--vocab", vocab] + THREADS, silence(0.5),
                           timeout=60)
            self.assertProtocol(r)
            self.assertEqual(len(r.events), 1)
            if length is None:
                self.assertNotIn("vocabulary prompt", r.err)
            else:
                self.assertIn("[tolvan-whisper] vocabulary prompt: %d chars\n" % length, r.err)


if __name__ == "__main__":
    if not BIN or not os.path.exists(BIN):
        sys.exit("TOLVAN_WHISPER_BIN does not name the engine")
    for m in (SMALL, LIVE, SILERO):
        if not os.path.exists(m):
            sys.exit("missing test model %s (build the test_models target)" % m)
    unittest.main(verbosity=2)
