#!/usr/bin/env python3
"""The model hub checkpoint converter: a small checkpoint in the model hub's
layout (config, safetensors, tokenizer files) converts into a model the engine
loads; a checkpoint that is wrong in any way stops the conversion with a
message and leaves no file behind.

Needs CONVERTER (tools/convert_whisper_hf.py), TOLVAN_WHISPER_BIN,
GPT2_ENCODER_JSON (GPT-2's vocabulary) and, for the real-model case,
TOLVAN_REAL_MODELS_DIR.
"""

import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

CONVERTER = os.environ.get("CONVERTER", "")
ENGINE = os.environ.get("TOLVAN_WHISPER_BIN", "")
ENCODER_JSON = os.environ.get("GPT2_ENCODER_JSON", "")
PYTHON = os.environ.get("MODELS_PYTHON", sys.executable)

D = 64
N_VOCAB = 51864
SPECIALS = ["<|startoftranscript|>"] + ["<|lang%d|>" % i for i in range(99)] + \
    ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>", "<|notimestamps|>"]


def hub_names(layers):
    """name -> shape of a model hub whisper checkpoint of width D."""
    t = {
        "model.encoder.conv1.weight": (D, 80, 3), "model.encoder.conv1.bias": (D,),
        "model.encoder.conv2.weight": (D, D, 3), "model.encoder.conv2.bias": (D,),
        "model.encoder.embed_positions.weight": (1500, D),
        "model.encoder.layer_norm.weight": (D,), "model.encoder.layer_norm.bias": (D,),
        "model.decoder.embed_tokens.weight": (N_VOCAB, D), "model.decoder.embed_positions.weight": (448, D),
        "model.decoder.layer_norm.weight": (D,), "model.decoder.layer_norm.bias": (D,),
    }
    for side, cross in (("encoder", False), ("decoder", True)):
        for i in range(layers):
            p = f"model.{side}.layers.{i}."
            for a in ["self_attn"] + (["encoder_attn"] if cross else []):
                t[p + a + "_layer_norm.weight"] = t[p + a + "_layer_norm.bias"] = (D,)
                for proj in ("q_proj", "v_proj", "out_proj"):
                    t[f"{p}{a}.{proj}.weight"] = (D, D)
                    t[f"{p}{a}.{proj}.bias"] = (D,)
                t[f"{p}{a}.k_proj.weight"] = (D, D)
            t[p + "final_layer_norm.weight"] = t[p + "final_layer_norm.bias"] = (D,)
            t[p + "fc1.weight"], t[p + "fc1.bias"] = (4 * D, D), (4 * D,)
            t[p + "fc2.weight"], t[p + "fc2.bias"] = (D, 4 * D), (D,)
    return t


def write_safetensors(path, tensors, dtype="F32"):
    header, blobs, offset = {}, [], 0
    for name, arr in tensors.items():
        data = np.ascontiguousarray(arr, dtype=np.float16 if dtype == "F16" else np.float32).tobytes()
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    raw = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)))
        f.write(raw)
        for b in blobs:
            f.write(b)


def make_checkpoint(folder, layers=3, dtype="F32", tensors=None, vocab=None, added=None, config=None):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(7)
    if tensors is None:
        tensors = {n: rng.standard_normal(s).astype(np.float32) * 0.02 for n, s in hub_names(layers).items()}
    if vocab is None:
        with open(ENCODER_JSON, encoding="utf-8") as f:
            vocab = {t: i for t, i in json.load(f).items() if i < 50256}
        vocab["<|endoftext|>"] = 50256
    if added is None:
        added = {t: 50257 + i for i, t in enumerate(SPECIALS)}
        for i in range(50257 + len(SPECIALS), N_VOCAB):
            added["<|%.2f|>" % ((i - 50257 - len(SPECIALS)) * 0.02)] = i
    cfg = {"model_type": "whisper", "vocab_size": N_VOCAB, "max_source_positions": 1500, "d_model": D,
           "encoder_attention_heads": 2, "encoder_layers": layers, "decoder_attention_heads": 2,
           "decoder_layers": layers, "max_target_positions": 448, "num_mel_bins": 80,
           "encoder_ffn_dim": 4 * D, "decoder_ffn_dim": 4 * D}
    cfg.update(config or {})
    for name, obj in (("config.json", cfg), ("vocab.json", vocab), ("added_tokens.json", added)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(obj, f)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors, dtype)
    return tensors


def bounded():
    # A converter that builds something huge fails fast here instead of taking the machine's memory.
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


def convert(folder, out):
    return subprocess.run([PYTHON, CONVERTER, folder, "--out", out], capture_output=True, text=True, timeout=120,
                          preexec_fn=bounded, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))


def edit_header(path, edit):
    """Rewrites the JSON header of a safetensors file with edit(header), keeping its data."""
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(n))
        data = f.read()
    raw = edit(header)
    raw = raw if isinstance(raw, bytes) else json.dumps(raw).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)) + raw + data)


def engine_loads(model):
    """The engine's ready line on a second of silence."""
    r = subprocess.run([ENGINE, "--model", model, "--threads", "1"], input=bytes(32000), capture_output=True,
                       timeout=120)
    return r.returncode == 0 and r.stdout.startswith(b'{"type":"ready"'), r.stderr.decode(errors="replace")


def ggml_tensors(path):
    """name -> (type, ne) of every tensor record of a ggml whisper file, and its token count."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 4 + 11 * 4
    n_mel, n_fft = struct.unpack_from("<2i", data, pos)
    pos += 8 + n_mel * n_fft * 4
    (n_tokens,) = struct.unpack_from("<i", data, pos)
    pos += 4
    tokens = []
    for _ in range(n_tokens):
        (n,) = struct.unpack_from("<I", data, pos)
        tokens.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    out = {}
    while pos < len(data):
        n_dims, length, ttype = struct.unpack_from("<3i", data, pos)
        pos += 12
        ne = struct.unpack_from("<%di" % n_dims, data, pos)
        pos += 4 * n_dims
        name = data[pos:pos + length].decode()
        pos += length
        count = int(np.prod(ne))
        pos += count * (2 if ttype == 1 else 4)
        out[name] = (ttype, ne)
    return out, tokens


class ConvertTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="convert-test-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assertRefused(self, src, message):
        """The conversion stops with `message` and leaves no output, not even a temporary one."""
        out = os.path.join(self.tmp, "out.bin")
        r = convert(src, out)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(message, r.stderr)
        self.assertNotIn("Traceback", r.stderr)
        self.assertEqual([f for f in os.listdir(self.tmp) if "out.bin" in f], [])

    def test_small_checkpoint_converts_and_loads(self):
        for dtype in ("F32", "F16"):
            src = os.path.join(self.tmp, dtype)
            make_checkpoint(src, dtype=dtype)
            out = os.path.join(self.tmp, "ggml-%s.bin" % dtype)
            r = convert(src, out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("3+3 layers, width 64, 51864 tokens, 128 tensors", r.stdout)
            ok, err = engine_loads(out)
            self.assertTrue(ok, err)
            tensors, tokens = ggml_tensors(out)
            self.assertEqual(len(tensors), 7 + 15 * 3 + 4 + 24 * 3)
            # Matrices f16, vectors and positions f32; conv biases as [1, D].
            self.assertEqual(tensors["encoder.blocks.2.attn.query.weight"], (1, (D, D)))
            self.assertEqual(tensors["decoder.blocks.0.cross_attn.key.weight"], (1, (D, D)))
            self.assertEqual(tensors["encoder.conv1.weight"], (1, (3, 80, D)))
            self.assertEqual(tensors["encoder.conv1.bias"], (0, (1, D)))
            self.assertEqual(tensors["decoder.positional_embedding"], (0, (D, 448)))
            self.assertEqual(tensors["decoder.ln.bias"], (0, (D,)))
            # Byte-level tokens come back as their bytes.
            self.assertEqual(len(tokens), 50256)
            self.assertEqual(tokens[220], b" ")
            self.assertEqual(tokens[198], b"\n")
            self.assertEqual(tokens[464], b"The")
            self.assertFalse([f for f in os.listdir(self.tmp) if f.endswith(".tmp")])

    def test_wrong_checkpoints_fail_loudly(self):
        names = hub_names(3)
        rng = np.random.default_rng(1)
        base = {n: rng.standard_normal(s).astype(np.float32) * 0.02 for n, s in names.items()}

        def without(name):
            t = dict(base)
            del t[name]
            return t

        def reshaped(name, shape):
            t = dict(base)
            t[name] = np.zeros(shape, np.float32)
            return t

        def nan_in(name):
            t = dict(base)
            t[name] = base[name].copy()
            t[name].flat[3] = np.nan
            return t

        with open(ENCODER_JSON, encoding="utf-8") as f:
            gpt2 = {t: i for t, i in json.load(f).items() if i < 50256}
        short_vocab = {t: i for t, i in gpt2.items() if i != 1000}
        short_vocab["<|endoftext|>"] = 50256
        foreign = dict(gpt2)
        foreign["<|endoftext|>"] = 50256
        foreign[next(t for t, i in gpt2.items() if i == 1000) + "\u4e00"] = foreign.pop(
            next(t for t, i in gpt2.items() if i == 1000))
        cases = [
            ("missing tensor", dict(tensors=without("model.decoder.layers.2.fc2.bias")),
             "lacks model.decoder.layers.2.fc2.bias"),
            ("wrong shape", dict(tensors=reshaped("model.encoder.layers.0.self_attn.q_proj.weight", (D, D + 1))),
             "has shape [64, 65], expected [64, 64]"),
            ("extra layer", dict(tensors={**base, "model.encoder.layers.3.fc1.bias": np.zeros(4 * D, np.float32)}),
             "tensors whisper.cpp would not load"),
            ("layer count above the tensors", dict(tensors=base, config={"encoder_layers": 4}),
             "lacks model.encoder.layers.3"),
            ("a hundred million layers", dict(tensors=base, config={"decoder_layers": 100000000}),
             "lacks model.decoder.layers.3."),
            ("layer count not a number", dict(config={"decoder_layers": True}), "decoder_layers missing"),
            ("value beyond f16", dict(tensors={**base, "model.encoder.layers.1.fc1.weight":
                                               np.full((4 * D, D), 1e5, np.float32)}), "beyond f16's range"),
            ("non-finite value", dict(tensors=nan_in("model.decoder.layers.0.fc1.weight")), "non-finite"),
            ("token embedding of another vocabulary",
             dict(tensors=reshaped("model.decoder.embed_tokens.weight", (N_VOCAB - 1, D))), "embed_tokens"),
            ("vocabulary with a hole", dict(vocab=short_vocab), "first missing id 1000"),
            ("vocabulary size", dict(config={"vocab_size": N_VOCAB + 1}), "does not fit vocab_size"),
            ("token outside the byte alphabet", dict(vocab=foreign), "outside the byte-level alphabet"),
            ("feed-forward width", dict(config={"encoder_ffn_dim": 3 * D}), "encoder_ffn_dim"),
            ("another model type", dict(config={"model_type": "wav2vec2"}), "model_type"),
        ]
        for label, kwargs, message in cases:
            with self.subTest(label):
                src = os.path.join(self.tmp, label.replace(" ", "-"))
                make_checkpoint(src, **kwargs)
                self.assertRefused(src, message)

    def test_damaged_files_fail_loudly(self):
        make_checkpoint(os.path.join(self.tmp, "ok"))
        size = os.path.getsize(os.path.join(self.tmp, "ok", "model.safetensors"))

        def overwrite(name, data, mode="w"):
            return lambda src: open(os.path.join(src, name), mode).write(data)

        def endless(name):
            return lambda src: (os.unlink(os.path.join(src, name)), os.symlink("/dev/zero", os.path.join(src, name)))

        first = "model.encoder.conv1.weight"

        def entry(**fields):
            def edit(h):
                h[first].update(fields)
                for k in [k for k, v in fields.items() if v is None]:
                    del h[first][k]
                return h
            return edit

        def at_zero(shape, nbytes):
            return entry(shape=shape, data_offsets=[0, nbytes])

        headers = [
            ("header a list", lambda h: list(h), "bad header: not a JSON object"),
            ("header nested deeply", lambda h: b"[" * 100000, "bad header"),
            ("tensor entry a string", lambda h: {**h, first: "F32"}, f"tensor {first} is not described by an object"),
            ("type a list", entry(dtype=["F32"]), "unsupported type"),
            ("data_offsets a number", entry(data_offsets=5), "data_offsets 5, not two byte offsets"),
            ("data_offsets missing", entry(data_offsets=None), "data_offsets None"),
            ("data_offsets negative", entry(data_offsets=[-4, 0]), "data_offsets [-4, 0]"),
            ("shape product wraps", at_zero([2 ** 32, 2 ** 32], 0), "wrong length"),
            ("shape negative", at_zero([-2, -2], 16), "shape [-2, -2], not a list of sizes"),
            ("shape fractional", at_zero([1.5], 4), "shape [1.5], not a list of sizes"),
            ("shape missing", entry(shape=None), "shape None"),
        ]
        cases = [
            ("truncated weights", lambda src: os.truncate(os.path.join(src, "model.safetensors"), size - 100),
             "outside the file"),
            ("weights header garbage", overwrite("model.safetensors", b"\xff" * 16, "r+b"), "bad header"),
            ("weights a pipe", lambda src: (os.unlink(os.path.join(src, "model.safetensors")),
                                            os.mkfifo(os.path.join(src, "model.safetensors"))), "not a regular file"),
            ("vocabulary not JSON", overwrite("vocab.json", "{"), "not valid JSON"),
            ("vocabulary endless", endless("vocab.json"), "vocab.json is not a regular file"),
            ("no tokenizer", lambda src: os.unlink(os.path.join(src, "added_tokens.json")), "cannot read"),
            ("config endless", endless("config.json"), "config.json is not a regular file"),
            ("config a list", overwrite("config.json", "[1]"), "config.json does not hold a JSON object"),
            ("config nested deeply", overwrite("config.json", "[" * 100000), "not valid JSON"),
            ("config too long", overwrite("config.json", " " * (17 << 20) + "{}"), "config.json is larger than 16 MB"),
        ] + [(label, lambda src, e=edit: edit_header(os.path.join(src, "model.safetensors"), e), message)
             for label, edit, message in headers]
        for label, damage, message in cases:
            with self.subTest(label):
                src = os.path.join(self.tmp, label.replace(" ", "-"))
                make_checkpoint(src)
                damage(src)
                self.assertRefused(src, message)

    def test_fetched_models_match_their_checkpoints(self):
        real = os.environ.get("TOLVAN_REAL_MODELS_DIR", "")
        for name, layers, width in (("ggml-tiny.en.bin", 4, 384), ("ggml-base.en.bin", 6, 512)):
            path = os.path.join(real, name)
            with self.subTest(name):
                self.assertTrue(os.path.isfile(path), "run scripts/fetch-models.sh")
                with open(path, "rb") as f:
                    header = struct.unpack("<I11i", f.read(48))
                self.assertEqual(header[0], 0x67676D6C)
                self.assertEqual(header[1:], (N_VOCAB, 1500, width, width // 64, layers, 448, width, width // 64,
                                              layers, 80, 1))
                tensors, tokens = ggml_tensors(path)
                self.assertEqual(len(tensors), 7 + 15 * layers + 4 + 24 * layers)
                self.assertEqual(len(tokens), 50256)
                with open(path + ".source", encoding="utf-8") as f:
                    self.assertTrue(f.read().startswith("openai/whisper-%s@" % name[5:-4]))


if __name__ == "__main__":
    for what, value in (("CONVERTER", CONVERTER), ("TOLVAN_WHISPER_BIN", ENGINE), ("GPT2_ENCODER_JSON", ENCODER_JSON)):
        if not value or not os.path.exists(value):
            sys.exit("%s does not name a file" % what)
    unittest.main(verbosity=2)
