#!/usr/bin/env python3
"""The language model converter: a tiny LLaMA checkpoint in the model hub's
layout converts into a GGUF file that node-llama-cpp loads and runs exactly as
the checkpoint computes (checked against a reference forward pass); a
checkpoint that is wrong in any way stops the conversion with a message and
leaves no file behind.

Needs CONVERTER (tools/convert_llm_hf.py), CONVERTER_PYTHON (a python3 with
numpy and gguf), NODE_LLAMA_CPP_MODULES (a node_modules folder holding
node-llama-cpp) and LLM_LOAD_SCRIPT (llm_load.mjs).
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

CONVERTER = os.environ.get("CONVERTER", "")
PYTHON = os.environ.get("CONVERTER_PYTHON", "")
MODULES = os.environ.get("NODE_LLAMA_CPP_MODULES", "")
LOADER = os.environ.get("LLM_LOAD_SCRIPT", "")

D, HEADS, KV, FFN, LAYERS = 64, 4, 2, 128, 2
HD = D // HEADS
THETA, EPS = 10000.0, 1e-5
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
MERGES = [("Ġ", "t"), ("h", "e"), ("Ġt", "he"), ("i", "n"), ("Ġ", "a"), ("o", "n"), ("Ġ", "w"), ("e", "r"), ("2", "0"), ("2", "4")]
TEMPLATE = ("{% for message in messages %}{% if loop.first and messages[0]['role'] != 'system' %}"
            "{{ '<|im_start|>system\\nYou are a helpful assistant.<|im_end|>\\n' }}{% endif %}"
            "{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n'}}"
            "{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}")
PRE_TOKENIZER = {"type": "Sequence", "pretokenizers": [
    {"type": "Digits", "individual_digits": True},
    {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}]}


def byte_alphabet():
    """GPT-2's printable stand-ins for the 256 byte values, in byte order."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs, n = bs[:], 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return [chr(c) for _, c in sorted(zip(bs, cs))]


VOCAB = SPECIALS + byte_alphabet() + [a + b for a, b in MERGES]
N_VOCAB = len(VOCAB)


def hub_tensors(rng, layers=LAYERS):
    """A random checkpoint, scaled so attention and logits are far from uniform."""
    def r(*shape, scale):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    t = {"model.embed_tokens.weight": r(N_VOCAB, D, scale=1.0),
         "model.norm.weight": 1 + r(D, scale=0.1)}
    for i in range(layers):
        p = f"model.layers.{i}."
        t.update({p + "input_layernorm.weight": 1 + r(D, scale=0.1),
                  p + "post_attention_layernorm.weight": 1 + r(D, scale=0.1),
                  p + "self_attn.q_proj.weight": r(HEADS * HD, D, scale=0.4),
                  p + "self_attn.k_proj.weight": r(KV * HD, D, scale=0.4),
                  p + "self_attn.v_proj.weight": r(KV * HD, D, scale=0.2),
                  p + "self_attn.o_proj.weight": r(D, HEADS * HD, scale=0.2),
                  p + "mlp.gate_proj.weight": r(FFN, D, scale=0.2),
                  p + "mlp.up_proj.weight": r(FFN, D, scale=0.2),
                  p + "mlp.down_proj.weight": r(D, FFN, scale=0.2)})
    return t


def reference_probabilities(t, tokens):
    """Next-token probabilities after each token, computed as the checkpoint's own code does."""
    def norm(x, w):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + EPS) * w

    def rope(x):  # x: (heads, n, HD), rotating the two halves of each head
        pos = np.arange(x.shape[1])[:, None]
        freqs = pos * THETA ** (-np.arange(0, HD, 2) / HD)
        cos, sin = np.cos(np.concatenate([freqs] * 2, -1)), np.sin(np.concatenate([freqs] * 2, -1))
        half = np.concatenate([-x[..., HD // 2:], x[..., :HD // 2]], -1)
        return x * cos + half * sin

    x = t["model.embed_tokens.weight"][tokens].astype(np.float64)
    n = len(tokens)
    mask = np.triu(np.full((n, n), -np.inf), 1)
    for i in range(LAYERS):
        p = f"model.layers.{i}."
        h = norm(x, t[p + "input_layernorm.weight"])
        q = rope((h @ t[p + "self_attn.q_proj.weight"].T).reshape(n, HEADS, HD).transpose(1, 0, 2))
        k = rope((h @ t[p + "self_attn.k_proj.weight"].T).reshape(n, KV, HD).transpose(1, 0, 2))
        v = (h @ t[p + "self_attn.v_proj.weight"].T).reshape(n, KV, HD).transpose(1, 0, 2)
        k, v = np.repeat(k, HEADS // KV, 0), np.repeat(v, HEADS // KV, 0)
        a = q @ k.transpose(0, 2, 1) / np.sqrt(HD) + mask
        a = np.exp(a - a.max(-1, keepdims=True))
        a /= a.sum(-1, keepdims=True)
        x = x + (a @ v).transpose(1, 0, 2).reshape(n, D) @ t[p + "self_attn.o_proj.weight"].T
        h = norm(x, t[p + "post_attention_layernorm.weight"])
        g = h @ t[p + "mlp.gate_proj.weight"].T
        x = x + (g / (1 + np.exp(-g)) * (h @ t[p + "mlp.up_proj.weight"].T)) @ t[p + "mlp.down_proj.weight"].T
    logits = norm(x, t["model.norm.weight"]) @ t["model.embed_tokens.weight"].T
    e = np.exp(logits - logits.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def write_safetensors(path, tensors, dtype="F32"):
    header, blobs, offset = {}, [], 0
    for name, arr in tensors.items():
        if dtype == "BF16":
            data = (np.ascontiguousarray(arr, np.float32).view(np.uint32) >> 16).astype("<u2").tobytes()
        else:
            data = np.ascontiguousarray(arr, np.float16 if dtype == "F16" else np.float32).tobytes()
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    raw = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)) + raw + b"".join(blobs))


def make_checkpoint(folder, tensors, dtype="F32", config=None, tokenizer=None, tok_config=None):
    """A checkpoint in the model hub's layout; the dicts given replace or extend the defaults."""
    os.makedirs(folder, exist_ok=True)
    cfg = {"architectures": ["LlamaForCausalLM"], "model_type": "llama", "vocab_size": N_VOCAB, "hidden_size": D,
           "intermediate_size": FFN, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
           "num_key_value_heads": KV, "max_position_embeddings": 512, "rms_norm_eps": EPS, "rope_theta": THETA,
           "hidden_act": "silu", "tie_word_embeddings": True, "rope_scaling": None, "bos_token_id": 1,
           "eos_token_id": 2}
    cfg.update(config or {})
    tok = {"version": "1.0", "added_tokens": [
        {"id": i, "content": s, "special": True, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False} for i, s in enumerate(SPECIALS)],
        "normalizer": None, "pre_tokenizer": PRE_TOKENIZER, "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "byte_fallback": False,
                  "vocab": {s: i for i, s in enumerate(VOCAB)}, "merges": [f"{a} {b}" for a, b in MERGES]}}
    tok.update(tokenizer or {})
    tcfg = {"add_prefix_space": False, "bos_token": "<|im_start|>", "eos_token": "<|im_end|>",
            "pad_token": "<|im_end|>", "unk_token": "<|endoftext|>", "chat_template": TEMPLATE,
            "tokenizer_class": "GPT2Tokenizer"}
    tcfg.update(tok_config or {})
    files = {"config.json": cfg, "tokenizer.json": tok, "tokenizer_config.json": tcfg,
             "generation_config.json": {"bos_token_id": 1, "eos_token_id": 2}}
    for name, obj in files.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(obj, f)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors, dtype)


def convert(folder, out, *options):
    return subprocess.run([PYTHON, CONVERTER, folder, out, *options], capture_output=True, text=True, timeout=120)


def load(model, tokens, texts):
    r = subprocess.run(["node", LOADER, MODULES, model, json.dumps(tokens), json.dumps(texts)],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"node-llama-cpp did not load {model}: {r.stderr[-2000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


class ConvertLlmTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="convert-llm-test-")
        self.tensors = hub_tensors(np.random.default_rng(5))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_checkpoint_runs_in_node_llama_cpp_as_it_computes(self):
        tokens = [1, 3 + ord("T"), N_VOCAB - 6, 3 + ord("q"), 3 + ord("7"), N_VOCAB - 3, 3 + ord("?"), 3 + ord("x")]
        want = reference_probabilities(self.tensors, tokens)
        # f32 matches but for the f16 cache; f16 (here from bf16 weights) and Q8_0 stay
        # close. Rows in the wrong rotary order are off by about 1.
        for dtype, qtype, tolerance in (("F32", "f32", 0.02), ("BF16", "f16", 0.1), ("F32", "q8_0", 0.25)):
            with self.subTest(qtype):
                src = os.path.join(self.tmp, dtype)
                make_checkpoint(src, self.tensors, dtype)
                out = os.path.join(self.tmp, f"tiny-{qtype}.gguf")
                r = convert(src, out, "--type", qtype)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"2 layers, width 64, {N_VOCAB} tokens, 20 tensors, {qtype}", r.stdout)
                got = load(out, tokens, ["Then 2024 the winner?", "<|im_end|>"])
                err = np.abs(np.array(got["probabilities"]) - want).max()
                self.assertLess(err, tolerance)
                self.assertEqual(np.array(got["probabilities"]).argmax(-1).tolist(), want.argmax(-1).tolist())
                if qtype == "f32":
                    text, special = got["texts"]
                    self.assertEqual(text["back"], "Then 2024 the winner?")
                    # Digits one by one (never merged into "20" or "24"); other merges
                    # applied; the special token as one id.
                    self.assertIn([3 + ord("2"), 3 + ord("0"), 3 + ord("2"), 3 + ord("4")], [
                        text["ids"][i:i + 4] for i in range(len(text["ids"]))])
                    self.assertIn(VOCAB.index("Ġthe"), text["ids"])
                    self.assertEqual(special["ids"], [2])
                    self.assertEqual(got["template"], TEMPLATE)
                    self.assertEqual(got["wrapper"], "ChatML")
                    self.assertEqual((got["bos"], got["eos"]), (1, 2))
                self.assertFalse([f for f in os.listdir(self.tmp) if f.endswith(".tmp")])

    def assertRefused(self, src, message):
        """The conversion stops with `message` and leaves no output, not even a temporary one."""
        out = os.path.join(self.tmp, "out.gguf")
        r = convert(src, out)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(message, r.stderr)
        self.assertNotIn("Traceback", r.stderr)
        self.assertEqual([f for f in os.listdir(self.tmp) if "out.gguf" in f], [])

    def test_wrong_checkpoints_are_refused(self):
        base = self.tensors

        def changed(name, value=None):
            t = dict(base)
            if value is None:
                del t[name]
            else:
                t[name] = value
            return t

        nan = base["model.layers.1.mlp.up_proj.weight"].copy()
        nan.flat[7] = np.inf
        hole = {s: i for i, s in enumerate(VOCAB) if i != 40}
        vocab = lambda v, merges=None: {"model": {"type": "BPE", "byte_fallback": False, "vocab": v,
                                                  "merges": merges or [f"{a} {b}" for a, b in MERGES]}}
        cases = [
            ("another model type", dict(config={"model_type": "mistral"}), "model_type is 'mistral'"),
            ("missing tensor", dict(tensors=changed("model.layers.1.self_attn.k_proj.weight")),
             "lacks model.layers.1.self_attn.k_proj.weight"),
            ("wrong shape", dict(tensors=changed("model.layers.0.mlp.down_proj.weight", np.zeros((D, FFN + 1),
                                                                                               np.float32))),
             f"has shape [{D}, {FFN + 1}], expected [{D}, {FFN}]"),
            ("left-over tensor", dict(tensors=changed("model.layers.2.input_layernorm.weight", np.ones(D, np.float32))),
             "tensors this layout does not use, first model.layers.2.input_layernorm.weight"),
            ("untied output that differs", dict(tensors=changed("lm_head.weight", np.zeros((N_VOCAB, D), np.float32))),
             "lm_head.weight differs from the token embedding"),
            ("untied config without output", dict(config={"tie_word_embeddings": False}), "lacks lm_head.weight"),
            ("layer count above the tensors", dict(config={"num_hidden_layers": 3}), "too few for 3 layers"),
            ("absurd layer count", dict(config={"num_hidden_layers": 10 ** 8}), "is more than 1024"),
            ("heads that don't divide", dict(config={"num_key_value_heads": 3}), "not a multiple"),
            ("scaled rotary", dict(config={"rope_scaling": {"type": "linear", "factor": 2.0}}), "rope_scaling"),
            ("non-finite value", dict(tensors=changed("model.layers.1.mlp.up_proj.weight", nan)),
             "model.layers.1.mlp.up_proj.weight has non-finite values"),
            ("vocabulary with a hole", dict(tokenizer=vocab(hole)), "first missing id 40"),
            ("vocabulary size against the embedding", dict(config={"vocab_size": N_VOCAB + 1}),
             f"vocab_size is {N_VOCAB + 1}"),
            ("merge of unknown tokens", dict(tokenizer=vocab({s: i for i, s in enumerate(VOCAB)}, ["Ġ zz"])),
             "names a token outside the vocabulary"),
            ("token outside the byte alphabet",
             dict(tokenizer=vocab({(s + " " if i == 50 else s): i for i, s in enumerate(VOCAB)})),
             "outside the byte-level alphabet"),
            ("another pre-tokenizer", dict(tokenizer={"pre_tokenizer": {"type": "Metaspace"}}), "pre-tokenizer"),
            ("no chat template", dict(tok_config={"chat_template": None}), "no chat_template"),
            ("end token not in the vocabulary", dict(tok_config={"eos_token": "</s>"}), "eos_token '</s>'"),
        ]
        for label, kwargs, message in cases:
            with self.subTest(label):
                src = os.path.join(self.tmp, label.replace(" ", "-"))
                make_checkpoint(src, kwargs.pop("tensors", base), **kwargs)
                self.assertRefused(src, message)

    def test_damaged_files_are_refused(self):
        src = os.path.join(self.tmp, "ok")
        weights = os.path.join(src, "model.safetensors")
        config = os.path.join(src, "config.json")

        def overwrite(path, data):
            with open(path, "r+b") as f:
                f.write(data)

        def write(path, data):
            with open(path, "wb") as f:
                f.write(data)

        def replace_with(path, make):
            os.unlink(path)
            make(path)

        cases = [
            ("truncated weights", lambda: os.truncate(weights, os.path.getsize(weights) - 100), "outside the file"),
            ("weights header garbage", lambda: overwrite(weights, b"\xff" * 16), "bad header"),
            ("weights a folder", lambda: replace_with(weights, os.mkdir), "is not a regular file"),
            ("config not JSON", lambda: overwrite(config, b"{{"), "config.json is not valid JSON"),
            ("config a list", lambda: replace_with(config, lambda p: write(p, b"[1]")),
             "does not hold a JSON object"),
            ("config a FIFO", lambda: replace_with(config, os.mkfifo), "config.json is not a regular file"),
            ("config a device", lambda: replace_with(config, lambda p: os.symlink("/dev/zero", p)),
             "config.json is not a regular file"),
            ("tokenizer too large", lambda: os.truncate(os.path.join(src, "tokenizer.json"), (64 << 20) + 1),
             "tokenizer.json is larger than 64 MB"),
            ("no tokenizer config", lambda: os.unlink(os.path.join(src, "tokenizer_config.json")), "cannot read"),
        ]
        for label, damage, message in cases:
            with self.subTest(label):
                shutil.rmtree(src, ignore_errors=True)
                make_checkpoint(src, self.tensors)
                damage()
                self.assertRefused(src, message)


if __name__ == "__main__":
    for what, value in (("CONVERTER", CONVERTER), ("CONVERTER_PYTHON", PYTHON), ("LLM_LOAD_SCRIPT", LOADER)):
        if not value or not os.path.exists(value):
            sys.exit(f"{what} does not name a file (CONVERTER_PYTHON comes with scripts/fetch-models.sh)")
    if not os.path.isdir(os.path.join(MODULES, "node-llama-cpp")):
        sys.exit(f"NODE_LLAMA_CPP_MODULES ({MODULES!r}) holds no node-llama-cpp")
    unittest.main(verbosity=2)
