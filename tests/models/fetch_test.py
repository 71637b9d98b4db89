#!/usr/bin/env python3
"""scripts/fetch-models.sh in a build folder of its own: checkpoint folders
are converted once and put into the app; a change of model removes what it
put there before but nothing placed by hand; a model that cannot be had is
named with the way to place one by hand, and leaves the working models and
no half-written file.

Needs FETCH_SCRIPT, HUB_VENV (the build's virtual environment with the
model hub client) and what convert_test.py needs.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import convert_test  # noqa: E402

SCRIPT = os.environ.get("FETCH_SCRIPT", "")
VENV = os.environ.get("HUB_VENV", "")


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class FetchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fetch-test-")
        self.build = os.path.join(self.tmp, "build")
        os.makedirs(self.build)
        os.symlink(VENV, os.path.join(self.build, "venv"))
        self.install = os.path.join(self.build, "Parlora.app", "Contents", "Resources", "models")
        # A model hub nobody answers at, and an empty cache.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PARLORA_")}
        self.env.update(BUILD_DIR=self.build, HF_HOME=os.path.join(self.tmp, "hf"),
                        HF_ENDPOINT="http://127.0.0.1:%d" % closed_port(), HF_HUB_ETAG_TIMEOUT="5",
                        HF_HUB_DOWNLOAD_TIMEOUT="5")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def fetch(self, main, live="none"):
        env = dict(self.env, PARLORA_WHISPER_MODEL=main, PARLORA_LIVE_MODEL=live)
        return subprocess.run(["sh", SCRIPT], env=env, capture_output=True, text=True, timeout=300,
                              cwd=os.path.dirname(os.path.dirname(SCRIPT)))

    def installed(self):
        return sorted(f for f in os.listdir(self.install) if not f.startswith("."))

    def checkpoint(self, name, layers):
        folder = os.path.join(self.tmp, name)
        convert_test.make_checkpoint(folder, layers=layers)
        return folder

    def test_folders_convert_once_and_a_change_of_model_tidies_up(self):
        first = self.checkpoint("whisper-first", 3)
        second = self.checkpoint("whisper-second", 1)
        os.makedirs(self.install)
        with open(os.path.join(self.install, "ggml-mine.bin"), "wb") as f:
            f.write(b"placed by hand")

        r = self.fetch(first, second)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.installed(), ["ggml-first.bin", "ggml-mine.bin", "ggml-second.bin"])
        converted = os.path.join(self.build, "models", "ggml-first.bin")
        ok, err = convert_test.engine_loads(os.path.join(self.install, "ggml-first.bin"))
        self.assertTrue(ok, err)

        # Unchanged checkpoints are not converted again.
        stamp = os.stat(converted).st_mtime_ns
        r = self.fetch(first, second)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("converted", r.stdout)
        self.assertEqual(os.stat(converted).st_mtime_ns, stamp)

        # Without a live model the one fetched before goes; the hand-placed file stays.
        r = self.fetch(first)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.installed(), ["ggml-first.bin", "ggml-mine.bin"])

    def test_a_model_that_cannot_be_had_keeps_the_working_ones(self):
        first = self.checkpoint("whisper-first", 3)
        self.assertEqual(self.fetch(first).returncode, 0)
        broken = self.checkpoint("whisper-broken", 3)
        os.unlink(os.path.join(broken, "vocab.json"))
        for model in ("openai/whisper-not-on-this-hub.en", broken):
            with self.subTest(model):
                r = self.fetch(model)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(model, r.stderr)
                self.assertIn("put a ggml whisper model", r.stderr)
                self.assertIn(self.install, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(self.installed(), ["ggml-first.bin"])
                for folder in (self.install, os.path.join(self.build, "models")):
                    self.assertEqual([f for f in os.listdir(folder) if f.endswith(".tmp")], [])


if __name__ == "__main__":
    for what, value in (("FETCH_SCRIPT", SCRIPT), ("HUB_VENV", VENV)):
        if not value or not os.path.exists(value):
            sys.exit("%s does not name a file" % what)
    unittest.main(verbosity=2)
