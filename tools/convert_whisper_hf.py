#!/usr/bin/env python3
"""Convert a model hub whisper checkpoint into a ggml model for whisper.cpp.

Input: a folder with config.json, model.safetensors, vocab.json and
added_tokens.json (the files of a model hub whisper repository).
Output: the legacy ggml layout whisper.cpp 1.9.1 loads, written to a
temporary name beside --out and renamed into place once complete.

Matrices and convolution kernels are stored as f16 (or f32 with --f32);
biases, norms and positional embeddings stay f32, as whisper.cpp allocates
them. Every check that whisper.cpp would otherwise pass silently (vocabulary
size, tensor count, shapes, finite values) stops the conversion with a
message instead.
"""

import argparse
import json
import os
import struct
import sys

import numpy as np

from ggml_whisper import Writer, bytes_to_unicode, write_preamble

SAFETENSORS_DTYPES = {"F32": np.float32, "F16": np.float16, "BF16": None, "F64": np.float64}
N_AUDIO_CTX = 1500


class ConversionError(Exception):
    pass


def fail(message):
    raise ConversionError(message)


def load_json(folder, name):
    path = os.path.join(folder, name)
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")
    except ValueError as e:
        fail(f"{path} is not valid JSON: {e}")


def read_safetensors(path):
    """name -> array (float32, float16 or BF16Tensor); the file is mapped, not read whole."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            raw = f.read(8)
            if len(raw) != 8:
                fail(f"{path}: truncated header")
            (header_len,) = struct.unpack("<Q", raw)
            if header_len > min(size - 8, 100 << 20):
                fail(f"{path}: bad header length")
            header = json.loads(f.read(header_len))
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")
    except ValueError as e:
        fail(f"{path}: bad header: {e}")
    data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + header_len)
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        dtype = info.get("dtype")
        if dtype not in SAFETENSORS_DTYPES:
            fail(f"{path}: tensor {name} has unsupported type {dtype}")
        begin, end = info["data_offsets"]
        shape = tuple(info["shape"])
        count = int(np.prod(shape)) if shape else 1
        width = 2 if dtype in ("F16", "BF16") else np.dtype(SAFETENSORS_DTYPES[dtype]).itemsize
        if not 0 <= begin <= end <= data.size or end - begin != count * width:
            fail(f"{path}: tensor {name} lies outside the file or has the wrong length")
        chunk = data[begin:end]
        if dtype == "BF16":
            tensors[name] = BF16Tensor(chunk, shape)
        else:
            tensors[name] = chunk.view(np.dtype(SAFETENSORS_DTYPES[dtype]).newbyteorder("<")).reshape(shape)
    return tensors


class BF16Tensor:
    """A bfloat16 tensor of the mapped file, widened to float32 only when used."""

    def __init__(self, raw, shape):
        self.raw, self.shape = raw, shape

    def __array__(self, dtype=None, copy=None):
        arr = (self.raw.view("<u2").astype(np.uint32) << 16).view(np.float32).reshape(self.shape)
        return arr if dtype is None else arr.astype(dtype, copy=False)


def hyper_parameters(config):
    if config.get("model_type") != "whisper":
        fail(f"config.json: model_type is {config.get('model_type')!r}, not 'whisper'")
    keys = ["vocab_size", "max_source_positions", "d_model", "encoder_attention_heads", "encoder_layers",
            "max_target_positions", "decoder_attention_heads", "decoder_layers", "num_mel_bins"]
    for k in keys:
        if not isinstance(config.get(k), int) or config[k] < 1:
            fail(f"config.json: {k} missing or not a positive integer")
    d = config["d_model"]
    if config["max_source_positions"] != N_AUDIO_CTX:
        fail(f"config.json: max_source_positions {config['max_source_positions']}, whisper.cpp needs {N_AUDIO_CTX}")
    for k in ("encoder_ffn_dim", "decoder_ffn_dim"):
        if config.get(k, 4 * d) != 4 * d:
            fail(f"config.json: {k} is {config[k]}; whisper.cpp needs 4 x d_model ({4 * d})")
    for k in ("encoder_attention_heads", "decoder_attention_heads"):
        if d % config[k]:
            fail(f"config.json: d_model {d} is not divisible by {k} {config[k]}")
    return dict(n_vocab=config["vocab_size"], n_audio_ctx=N_AUDIO_CTX, n_state=d,
                n_audio_head=config["encoder_attention_heads"], n_audio_layer=config["encoder_layers"],
                n_text_ctx=config["max_target_positions"], n_text_head=config["decoder_attention_heads"],
                n_text_layer=config["decoder_layers"], n_mels=config["num_mel_bins"])


def text_tokens(vocab, added, n_vocab):
    """Token bytes for the ids below <|endoftext|>, in id order.

    The multilingual vocabulary has one empty token right below it; whisper.cpp
    names the special tokens above it itself.
    """
    if "<|endoftext|>" not in vocab:
        fail("vocab.json has no <|endoftext|>")
    eot = vocab["<|endoftext|>"]
    if eot not in (50256, 50257):
        fail(f"vocab.json: <|endoftext|> is token {eot}, not 50256 (English) or 50257 (multilingual)")
    if (eot == 50257) != (n_vocab >= 51865):
        fail(f"vocab.json ({'multilingual' if eot == 50257 else 'English'}) does not fit vocab_size {n_vocab}")
    ids = {}
    for text, i in list(vocab.items()) + list(added.items()):
        if not isinstance(i, int) or not 0 <= i < n_vocab:
            fail(f"token {text!r} has id {i}, outside the vocabulary of {n_vocab}")
        if i in ids and ids[i] != text:
            fail(f"token id {i} is given twice ({ids[i]!r}, {text!r})")
        ids[i] = text
    if len(ids) != n_vocab:
        missing = sorted(set(range(n_vocab)) - set(ids))
        fail(f"the tokenizer files name {len(ids)} tokens, vocab_size is {n_vocab} (first missing id {missing[0]})")
    byte_of = {c: b for b, c in bytes_to_unicode().items()}
    tokens = []
    for i in range(eot):
        text = ids[i]
        if i == 50256 and eot == 50257 and text == "":
            tokens.append(b"")
            continue
        try:
            tokens.append(bytes(byte_of[c] for c in text))
        except KeyError as e:
            fail(f"token {i} {text!r} has a character outside the byte-level alphabet: {e}")
        if not tokens[-1]:
            fail(f"token {i} is empty")
    return tokens


def tensor_plan(hp):
    """(whisper.cpp name, model hub name, numpy shape, f16 allowed), in file order."""
    d, n_mels = hp["n_state"], hp["n_mels"]
    plan = [
        ("encoder.positional_embedding", "model.encoder.embed_positions.weight", (hp["n_audio_ctx"], d), False),
        ("encoder.conv1.weight", "model.encoder.conv1.weight", (d, n_mels, 3), True),
        ("encoder.conv1.bias", "model.encoder.conv1.bias", (d, 1), False),
        ("encoder.conv2.weight", "model.encoder.conv2.weight", (d, d, 3), True),
        ("encoder.conv2.bias", "model.encoder.conv2.bias", (d, 1), False),
    ]

    def block(ours, theirs, cross):
        attns = [("attn", "self_attn")] + ([("cross_attn", "encoder_attn")] if cross else [])
        for a, b in attns:
            plan.extend([
                (f"{ours}.{a}_ln.weight", f"{theirs}.{b}_layer_norm.weight", (d,), False),
                (f"{ours}.{a}_ln.bias", f"{theirs}.{b}_layer_norm.bias", (d,), False),
                (f"{ours}.{a}.query.weight", f"{theirs}.{b}.q_proj.weight", (d, d), True),
                (f"{ours}.{a}.query.bias", f"{theirs}.{b}.q_proj.bias", (d,), False),
                (f"{ours}.{a}.key.weight", f"{theirs}.{b}.k_proj.weight", (d, d), True),
                (f"{ours}.{a}.value.weight", f"{theirs}.{b}.v_proj.weight", (d, d), True),
                (f"{ours}.{a}.value.bias", f"{theirs}.{b}.v_proj.bias", (d,), False),
                (f"{ours}.{a}.out.weight", f"{theirs}.{b}.out_proj.weight", (d, d), True),
                (f"{ours}.{a}.out.bias", f"{theirs}.{b}.out_proj.bias", (d,), False),
            ])
        plan.extend([
            (f"{ours}.mlp_ln.weight", f"{theirs}.final_layer_norm.weight", (d,), False),
            (f"{ours}.mlp_ln.bias", f"{theirs}.final_layer_norm.bias", (d,), False),
            (f"{ours}.mlp.0.weight", f"{theirs}.fc1.weight", (4 * d, d), True),
            (f"{ours}.mlp.0.bias", f"{theirs}.fc1.bias", (4 * d,), False),
            (f"{ours}.mlp.2.weight", f"{theirs}.fc2.weight", (d, 4 * d), True),
            (f"{ours}.mlp.2.bias", f"{theirs}.fc2.bias", (d,), False),
        ])

    for i in range(hp["n_audio_layer"]):
        block(f"encoder.blocks.{i}", f"model.encoder.layers.{i}", cross=False)
    plan.extend([
        ("encoder.ln_post.weight", "model.encoder.layer_norm.weight", (d,), False),
        ("encoder.ln_post.bias", "model.encoder.layer_norm.bias", (d,), False),
        ("decoder.positional_embedding", "model.decoder.embed_positions.weight", (hp["n_text_ctx"], d), False),
        ("decoder.token_embedding.weight", "model.decoder.embed_tokens.weight", (hp["n_vocab"], d), True),
    ])
    for i in range(hp["n_text_layer"]):
        block(f"decoder.blocks.{i}", f"model.decoder.layers.{i}", cross=True)
    plan.extend([
        ("decoder.ln.weight", "model.decoder.layer_norm.weight", (d,), False),
        ("decoder.ln.bias", "model.decoder.layer_norm.bias", (d,), False),
    ])
    return plan


def check_tensors(plan, tensors):
    """Every planned tensor with its shape; nothing left over but the tied output projection."""
    for ours, theirs, shape, _ in plan:
        if theirs not in tensors:
            fail(f"model.safetensors lacks {theirs} (for {ours})")
        got = tensors[theirs].shape
        # the conv biases are stored flat
        want = shape[:1] if ours.endswith("conv1.bias") or ours.endswith("conv2.bias") else shape
        if tuple(got) != tuple(want):
            fail(f"{theirs} has shape {list(got)}, expected {list(want)}")
    used = {theirs for _, theirs, _, _ in plan}
    extra = sorted(set(tensors) - used)
    if "proj_out.weight" in extra:
        if not np.array_equal(tensors["proj_out.weight"], tensors["model.decoder.embed_tokens.weight"]):
            fail("proj_out.weight differs from the token embedding; whisper.cpp ties the two")
        extra.remove("proj_out.weight")
    if extra:
        fail(f"model.safetensors has {len(extra)} tensors whisper.cpp would not load, first {extra[0]}")


def convert(folder, out_path, f32=False):
    config = load_json(folder, "config.json")
    vocab = load_json(folder, "vocab.json")
    added = load_json(folder, "added_tokens.json")
    hp = hyper_parameters(config)
    tokens = text_tokens(vocab, added, hp["n_vocab"])
    tensors = read_safetensors(os.path.join(folder, "model.safetensors"))
    plan = tensor_plan(hp)
    check_tensors(plan, tensors)

    d = hp["n_state"]
    hparams = (hp["n_vocab"], hp["n_audio_ctx"], d, hp["n_audio_head"], hp["n_audio_layer"],
               hp["n_text_ctx"], d, hp["n_text_head"], hp["n_text_layer"], hp["n_mels"], 0 if f32 else 1)
    tmp = f"{out_path}.{os.getpid()}.tmp"
    try:
        with open(tmp, "wb") as f:
            w = Writer(f)
            write_preamble(w, hparams, tokens)
            for ours, theirs, shape, may_f16 in plan:
                arr = np.asarray(tensors[theirs], dtype=np.float32).reshape(shape)
                if not np.all(np.isfinite(arr)):
                    fail(f"{theirs} has non-finite values")
                w.tensor(ours, arr, may_f16 and not f32)
            if w.count != len(plan):
                fail(f"wrote {w.count} tensors, expected {len(plan)}")
        os.replace(tmp, out_path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    return hp, len(plan)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder", help="folder with config.json, model.safetensors, vocab.json, added_tokens.json")
    ap.add_argument("--out", required=True, help="ggml model file to write")
    ap.add_argument("--f32", action="store_true", help="keep every tensor in f32")
    args = ap.parse_args()
    try:
        hp, n = convert(args.folder, args.out, args.f32)
    except ConversionError as e:
        sys.exit(f"convert_whisper_hf: {args.folder}: {e}")
    print(f"{args.out}: {hp['n_audio_layer']}+{hp['n_text_layer']} layers, width {hp['n_state']}, "
          f"{hp['n_vocab']} tokens, {n} tensors")


if __name__ == "__main__":
    main()
