#!/usr/bin/env python3
"""scripts/fetch-models.sh in a build folder of its own: checkpoint folders
are converted once and put into the app, with roles.json naming each role's
file; a change of model removes what it put there before but nothing placed
by hand; a model that cannot be had is named with the way to place one by
hand, and leaves the working models and no half-written file. Model hub names
are fetched from a loopback server speaking the hub's file API: into an empty
cache, then nothing downloaded the second time, converted again when the
revision changes.

Needs FETCH_SCRIPT, HUB_VENV (the build's virtual environment with the
model hub client and gguf) and what convert_test.py needs.
"""

import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import convert_llm_test  # noqa: E402
import convert_test  # noqa: E402

SCRIPT = os.environ.get("FETCH_SCRIPT", "")
VENV = os.environ.get("HUB_VENV", "")


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class LoopbackHub:
    """The model hub's file API on 127.0.0.1: a repository's revision and file
    list, each file's metadata (HEAD) and content (GET). repos maps a name to
    (commit, {file: bytes}); downloads lists the (name, file) of each GET."""

    def __init__(self):
        self.repos, self.downloads = {}, []
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                hub.answer(self, True)

            def do_HEAD(self):
                hub.answer(self, False)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_port

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def answer(self, req, with_body):
        path = req.path.split("?")[0]
        info = re.match(r"^/api/models/([^/]+/[^/]+?)(?:/revision/([^/]+))?$", path)
        resolve = re.match(r"^/([^/]+/[^/]+)/resolve/([^/]+)/(.+)$", path)
        repo = (info or resolve).group(1) if info or resolve else None
        if repo not in self.repos:
            return self.send(req, 404, b'{"error": "Repository not found"}', {"X-Error-Code": "RepoNotFound"})
        commit, files = self.repos[repo]
        if info:
            body = json.dumps({"id": repo, "modelId": repo, "sha": commit,
                               "siblings": [{"rfilename": f} for f in files]}).encode()
            return self.send(req, 200, body, {"Content-Type": "application/json"}, with_body)
        name = resolve.group(3)
        if resolve.group(2) not in (commit, "main") or name not in files:
            return self.send(req, 404, b"{}", {"X-Error-Code": "EntryNotFound"})
        if with_body:
            self.downloads.append((repo, name))
        self.send(req, 200, files[name], {"X-Repo-Commit": commit,
                                          "ETag": '"%s"' % hashlib.sha256(files[name]).hexdigest()}, with_body)

    @staticmethod
    def send(req, status, body, headers, with_body=True):
        req.send_response(status)
        for k, v in headers.items():
            req.send_header(k, v)
        req.send_header("Content-Length", str(len(body)))
        req.end_headers()
        if with_body:
            req.wfile.write(body)


def folder_files(folder):
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class FetchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fetch-test-")
        self.build = os.path.join(self.tmp, "build")
        os.makedirs(self.build)
        os.symlink(VENV, os.path.join(self.build, "venv"))
        self.install = os.path.join(self.build, "Parlora.app", "Contents", "Resources", "models")
        self.models = os.path.join(self.build, "models")
        # A model hub nobody answers at, and an empty cache.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PARLORA_")}
        self.env.update(BUILD_DIR=self.build, HF_HOME=os.path.join(self.tmp, "hf"),
                        HF_ENDPOINT="http://127.0.0.1:%d" % closed_port(), HF_HUB_ETAG_TIMEOUT="5",
                        HF_HUB_DOWNLOAD_TIMEOUT="5", HF_HUB_OFFLINE="0", HF_HUB_DISABLE_IMPLICIT_TOKEN="1")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def fetch(self, main, live="none", ai="none"):
        env = dict(self.env, PARLORA_WHISPER_MODEL=main, PARLORA_LIVE_MODEL=live, PARLORA_AI_MODEL=ai)
        return subprocess.run(["sh", SCRIPT], env=env, capture_output=True, text=True, timeout=300,
                              cwd=os.path.dirname(os.path.dirname(SCRIPT)))

    def installed(self):
        return sorted(f for f in os.listdir(self.install) if not f.startswith(".") and f != "roles.json")

    def roles(self):
        with open(os.path.join(self.install, "roles.json"), encoding="utf-8") as f:
            return json.load(f)

    def temp_files(self):
        return [f for d in (self.install, self.models) if os.path.isdir(d) for f in os.listdir(d)
                if f.endswith(".tmp")]

    def checkpoint(self, name, layers, **kwargs):
        folder = os.path.join(self.tmp, name)
        convert_test.make_checkpoint(folder, layers=layers, **kwargs)
        return folder

    def language_model(self, name):
        folder = os.path.join(self.tmp, name)
        convert_llm_test.make_checkpoint(folder, convert_llm_test.hub_tensors(np.random.default_rng(3)))
        return folder

    def test_folders_convert_once_and_a_change_of_model_tidies_up(self):
        first = self.checkpoint("whisper-first", 3)
        second = self.checkpoint("whisper-second", 1)
        lm = self.language_model("TinyLM-Instruct")
        os.makedirs(self.install)
        with open(os.path.join(self.install, "ggml-mine.bin"), "wb") as f:
            f.write(b"placed by hand")

        r = self.fetch(first, second, lm)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.installed(), ["TinyLM-Instruct.gguf", "ggml-first.bin", "ggml-mine.bin",
                                            "ggml-second.bin"])
        self.assertEqual(self.roles(), {"main": "ggml-first.bin", "live": "ggml-second.bin",
                                        "ai": "TinyLM-Instruct.gguf"})
        converted = os.path.join(self.models, "ggml-first.bin")
        ok, err = convert_test.engine_loads(os.path.join(self.install, "ggml-first.bin"))
        self.assertTrue(ok, err)
        with open(os.path.join(self.install, "TinyLM-Instruct.gguf"), "rb") as f:
            self.assertEqual(f.read(4), b"GGUF")

        # Unchanged checkpoints are not converted again.
        stamp = os.stat(converted).st_mtime_ns
        r = self.fetch(first, second, lm)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("converted", r.stdout)
        self.assertEqual(os.stat(converted).st_mtime_ns, stamp)

        # A change to any checkpoint file is, whatever the weights' size and time.
        weights = os.stat(os.path.join(first, "model.safetensors"))
        with open(os.path.join(first, "config.json"), "r+", encoding="utf-8") as f:
            config = json.load(f)
            config["max_target_positions"] = 447
            f.seek(0)
            f.truncate()
            json.dump(config, f)
        r = self.fetch(first, second, lm)
        self.assertEqual(r.returncode, 1)
        self.assertIn("model.decoder.embed_positions.weight has shape [448, 64], expected [447, 64]", r.stderr)
        self.assertEqual(os.stat(os.path.join(first, "model.safetensors")).st_mtime_ns, weights.st_mtime_ns)

        # Without a live model and a language model the ones fetched before go; the hand-placed file stays,
        # and so does a file outside the folder that the listing names.
        self.checkpoint("whisper-first", 3)
        outside = os.path.join(self.build, "outside.bin")
        open(outside, "w").close()
        with open(os.path.join(self.install, ".fetched"), "a") as f:
            f.write("../../../../outside.bin\n")
        r = self.fetch(first)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("converted", r.stdout)
        self.assertEqual(self.installed(), ["ggml-first.bin", "ggml-mine.bin"])
        self.assertTrue(os.path.exists(outside))
        self.assertEqual(self.roles(), {"main": "ggml-first.bin"})

    def test_a_model_that_cannot_be_had_keeps_the_working_ones(self):
        first = self.checkpoint("whisper-first", 3)
        lm = self.language_model("TinyLM")
        self.assertEqual(self.fetch(first, ai=lm).returncode, 0)
        no_vocab = self.checkpoint("whisper-no-vocab", 3)
        os.unlink(os.path.join(no_vocab, "vocab.json"))
        # Non-finite values are found while the model is being written, after its temporary file exists.
        tensors = {n: np.zeros(s, np.float32) for n, s in convert_test.hub_names(3).items()}
        tensors["model.decoder.layer_norm.bias"][-1] = np.nan
        late_nan = self.checkpoint("whisper-late-nan", 3, tensors=tensors)
        unwritable = self.checkpoint("whisper-unwritable", 1)
        os.makedirs(os.path.join(self.models, "ggml-unwritable.bin"))
        broken_lm = self.language_model("BrokenLM")
        os.unlink(os.path.join(broken_lm, "tokenizer.json"))
        whisper_advice = ("put a ggml whisper model", self.install)
        lm_advice = ("put a GGUF language model", self.install)
        cases = [
            ("not on the hub", "openai/whisper-not-on-this-hub.en", lm,
             "could not download openai/whisper-not-on-this-hub.en from the model hub", whisper_advice),
            ("no vocabulary", no_vocab, lm, "the checkpoint cannot be converted", whisper_advice),
            ("fails mid-write", late_nan, lm, "has non-finite values", whisper_advice),
            ("cannot be written", unwritable, lm, "could not write", whisper_advice),
            ("language model not on the hub", first, "HuggingFaceTB/not-on-this-hub",
             "could not download HuggingFaceTB/not-on-this-hub from the model hub", lm_advice),
            ("language model without tokenizer", first, broken_lm, "BrokenLM: the checkpoint cannot be converted",
             lm_advice),
        ]
        for label, main, ai, message, advice in cases:
            with self.subTest(label):
                r = self.fetch(main, ai=ai)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                for text in advice:
                    self.assertIn(text, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(self.installed(), ["TinyLM.gguf", "ggml-first.bin"])
                self.assertEqual(self.roles(), {"main": "ggml-first.bin", "ai": "TinyLM.gguf"})
                self.assertEqual(self.temp_files(), [])

    def test_choices_reach_the_fetcher_as_they_are(self):
        spaced = self.checkpoint(os.path.join("two words", "whisper-spaced"), 1)
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "ggml-victim.bin"), "w") as f:
            f.write("x")
        with open(os.path.join(elsewhere, ".fetched"), "w") as f:
            f.write("ggml-victim.bin\n")
        r = self.fetch(spaced)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.installed(), ["ggml-spaced.bin"])
        for label, live in (("a star", "*"), ("an option", "--install-dir=" + elsewhere)):
            with self.subTest(label):
                r = self.fetch(spaced, live)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("could not download %s from the model hub" % live, r.stderr)
                self.assertEqual(r.stderr.count("could not download"), 1, r.stderr)
                self.assertEqual(self.installed(), ["ggml-spaced.bin"])
                self.assertEqual(sorted(os.listdir(elsewhere)), [".fetched", "ggml-victim.bin"])

    def test_two_models_under_one_file_name_are_refused(self):
        tiny = self.checkpoint("whisper-tiny.en", 1)
        a = self.checkpoint(os.path.join("a", "whisper-same"), 1)
        b = self.checkpoint(os.path.join("b", "whisper-same"), 1)
        for main, live, name in ((tiny, "openai/whisper-tiny.en", "ggml-tiny.en.bin"), (a, b, "ggml-same.bin")):
            with self.subTest(name):
                r = self.fetch(main, live)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("main (%s) and live (%s) would both be installed as %s" % (main, live, name), r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.models, name)))
        # One model in both roles is no clash.
        r = self.fetch(a, a)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.roles(), {"main": "ggml-same.bin", "live": "ggml-same.bin"})

    def test_temporary_files_of_a_stopped_run_are_cleared(self):
        first = self.checkpoint("whisper-first", 1)
        gone, alive = dead_pid(), os.getpid()
        os.makedirs(self.install)
        os.makedirs(self.models)
        stale = [(self.models, "ggml-first.bin.%d.tmp" % gone), (self.models, "ggml-first.bin.source.%d.tmp" % gone),
                 (self.models, "TinyLM.gguf.%d.tmp" % gone), (self.install, "ggml-base.en.bin.%d.tmp" % gone),
                 (self.install, "roles.json.%d.tmp" % gone), (self.install, ".fetched.%d.tmp" % gone)]
        kept = [(self.models, "ggml-first.bin.%d.tmp" % alive), (self.install, "notes.%d.tmp" % gone),
                (self.install, "ggml-mine.bin")]
        for folder, name in stale + kept:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"partial")
        r = self.fetch(first)
        self.assertEqual(r.returncode, 0, r.stderr)
        for folder, name in stale:
            self.assertFalse(os.path.exists(os.path.join(folder, name)), name)
        for folder, name in kept:
            self.assertTrue(os.path.exists(os.path.join(folder, name)), name)

    def test_model_hub_names_download_once_and_follow_the_revision(self):
        hub = LoopbackHub()
        self.addCleanup(hub.close)
        self.env["HF_ENDPOINT"] = hub.url
        whisper = folder_files(self.checkpoint("whisper-loop.en", 1, dtype="F16"))
        lm = folder_files(self.language_model("TinyLM"))
        hub.repos["test-org/whisper-loop.en"] = ("a" * 40, whisper)
        hub.repos["test-org/TinyLM"] = ("b" * 40, lm)
        names = ("test-org/whisper-loop.en", "none", "test-org/TinyLM")
        stamp = os.path.join(self.models, "ggml-loop.en.bin.source")

        r = self.fetch(*names)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(hub.downloads), sorted([("test-org/whisper-loop.en", f) for f in whisper] +
                                                       [("test-org/TinyLM", f) for f in lm]))
        self.assertEqual(self.roles(), {"main": "ggml-loop.en.bin", "ai": "TinyLM.gguf"})
        ok, err = convert_test.engine_loads(os.path.join(self.install, "ggml-loop.en.bin"))
        self.assertTrue(ok, err)
        with open(stamp, encoding="utf-8") as f:
            self.assertEqual(f.read(), "test-org/whisper-loop.en@%s\n" % ("a" * 40))

        hub.downloads.clear()
        r = self.fetch(*names)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(hub.downloads, [])
        self.assertNotIn("converted", r.stdout)

        # A new revision of the whisper model only.
        config = json.loads(whisper["config.json"])
        config["begin_suppress_tokens"] = [220]
        hub.repos["test-org/whisper-loop.en"] = ("c" * 40, dict(whisper, **{"config.json": json.dumps(config).encode()}))
        r = self.fetch(*names)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(hub.downloads, [("test-org/whisper-loop.en", "config.json")])
        self.assertIn("converted test-org/whisper-loop.en (cccccccccccc)", r.stdout)
        self.assertNotIn("TinyLM", r.stdout)
        with open(stamp, encoding="utf-8") as f:
            self.assertEqual(f.read(), "test-org/whisper-loop.en@%s\n" % ("c" * 40))


if __name__ == "__main__":
    for what, value in (("FETCH_SCRIPT", SCRIPT), ("HUB_VENV", VENV)):
        if not value or not os.path.exists(value):
            sys.exit("%s does not name a file" % what)
    unittest.main(verbosity=2)
