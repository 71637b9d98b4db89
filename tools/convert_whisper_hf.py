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
import contextlib
import json
import math
import os
import stat
import struct
import sys

import numpy as np

from ggml_whisper import Writer, bytes_to_unicode, write_preamble

SAFETENSORS_DTYPES = {"F32": np.float32, "F16": np.float16, "BF16": None, "F64": np.float64}
N_AUDIO_CTX = 1500
F16_MAX = float(np.finfo(np.float16).max)
JSON_BYTES = 16 << 20  # the largest config or tokenizer file read
HEADER_BYTES = 100 << 20  # the largest safetensors header read


class ConversionError(Exception):
    pass


def fail(message):
    raise ConversionError(message)


def open_regular(path):
    """A binary file object for path, which must be a regular file (never
    waits on a FIFO or device), and its size."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        fail(f"{path} is not a regular file")
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb"), st.st_size


def load_json(folder, name, limit=JSON_BYTES):
    """The JSON object in folder/name, a regular file of at most limit bytes."""
    path = os.path.join(folder, name)
    f, size = open_regular(path)
    with f:
        if size > limit:
            fail(f"{path} is larger than {limit >> 20} MB")
        try:
            raw = f.read(limit + 1)
        except OSError as e:
            fail(f"cannot read {path}: {e.strerror}")
    try:
        obj = json.loads(raw)
    except (ValueError, RecursionError) as e:
        fail(f"{path} is not valid JSON: {e}")
    if not isinstance(obj, dict):
        fail(f"{path} does not hold a JSON object")
    return obj


def is_count(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def read_safetensors(path):
    """name -> array (float32, float16 or BF16Tensor); the file is mapped, not read whole."""
    f, size = open_regular(path)
    with f:
        try:
            raw = f.read(8)
            if len(raw) != 8:
                fail(f"{path}: truncated header")
            (header_len,) = struct.unpack("<Q", raw)
            if header_len > min(size - 8, HEADER_BYTES):
                fail(f"{path}: bad header length")
            header = json.loads(f.read(header_len))
        except OSError as e:
            fail(f"cannot read {path}: {e.strerror}")
        except (ValueError, RecursionError) as e:
            fail(f"{path}: bad header: {e}")
        if not isinstance(header, dict):
            fail(f"{path}: bad header: not a JSON object")
        data_size = size - 8 - header_len
        data = np.memmap(f, dtype=np.uint8, mode="r", offset=8 + header_len) if data_size else np.zeros(0, np.uint8)
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        if not isinstance(info, dict):
            fail(f"{path}: tensor {name} is not described by an object")
        dtype = info.get("dtype")
        if not isinstance(dtype, str) or dtype not in SAFETENSORS_DTYPES:
            fail(f"{path}: tensor {name} has unsupported type {dtype}")
        offsets, shape = info.get("data_offsets"), info.get("shape")
        if not isinstance(offsets, list) or len(offsets) != 2 or not all(map(is_count, offsets)):
            fail(f"{path}: tensor {name} has data_offsets {offsets!r}, not two byte offsets")
        if not isinstance(shape, list) or not all(map(is_count, shape)):
            fail(f"{path}: tensor {name} has shape {shape!r}, not a list of sizes")
        begin, end = offsets
        shape = tuple(shape)
        width = 2 if dtype in ("F16", "BF16") else np.dtype(SAFETENSORS_DTYPES[dtype]).itemsize
        if not begin <= end <= data_size or end - begin != math.prod(shape) * width:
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
        if not is_count(config.get(k)) or config[k] < 1:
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
        missing = next(i for i in range(n_vocab) if i not in ids)
        fail(f"the tokenizer files name {len(ids)} tokens, vocab_size is {n_vocab} (first missing id {missing})")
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


def layer_plan(d, ours, theirs, cross):
    """The entries of one encoder (cross False) or decoder layer."""
    plan = []
    for a, b in [("attn", "self_attn")] + ([("cross_attn", "encoder_attn")] if cross else []):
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
    return plan


def fixed_plan(hp):
    """The entries outside the layers: before the encoder's, between the two stacks, after the decoder's."""
    d = hp["n_state"]
    return ([
        ("encoder.positional_embedding", "model.encoder.embed_positions.weight", (hp["n_audio_ctx"], d), False),
        ("encoder.conv1.weight", "model.encoder.conv1.weight", (d, hp["n_mels"], 3), True),
        ("encoder.conv1.bias", "model.encoder.conv1.bias", (d, 1), False),
        ("encoder.conv2.weight", "model.encoder.conv2.weight", (d, d, 3), True),
        ("encoder.conv2.bias", "model.encoder.conv2.bias", (d, 1), False),
    ], [
        ("encoder.ln_post.weight", "model.encoder.layer_norm.weight", (d,), False),
        ("encoder.ln_post.bias", "model.encoder.layer_norm.bias", (d,), False),
        ("decoder.positional_embedding", "model.decoder.embed_positions.weight", (hp["n_text_ctx"], d), False),
        ("decoder.token_embedding.weight", "model.decoder.embed_tokens.weight", (hp["n_vocab"], d), True),
    ], [
        ("decoder.ln.weight", "model.decoder.layer_norm.weight", (d,), False),
        ("decoder.ln.bias", "model.decoder.layer_norm.bias", (d,), False),
    ])


def tensor_plan(hp):
    """(whisper.cpp name, model hub name, numpy shape, f16 allowed), in file order, one at a time."""
    d = hp["n_state"]
    head, middle, tail = fixed_plan(hp)
    yield from head
    for i in range(hp["n_audio_layer"]):
        yield from layer_plan(d, f"encoder.blocks.{i}", f"model.encoder.layers.{i}", cross=False)
    yield from middle
    for i in range(hp["n_text_layer"]):
        yield from layer_plan(d, f"decoder.blocks.{i}", f"model.decoder.layers.{i}", cross=True)
    yield from tail


def check_tensors(entries, tensors):
    """The plan as a list: every entry's tensor with its shape, nothing left over but the tied output
    projection. The list grows only while the file has the tensors, so a layer count far above what
    the file holds stops at its first missing tensor."""
    plan = []
    for ours, theirs, shape, may_f16 in entries:
        if theirs not in tensors:
            fail(f"model.safetensors lacks {theirs} (for {ours})")
        got = tensors[theirs].shape
        # the conv biases are stored flat
        want = shape[:1] if ours.endswith("conv1.bias") or ours.endswith("conv2.bias") else shape
        if tuple(got) != tuple(want):
            fail(f"{theirs} has shape {list(got)}, expected {list(want)}")
        plan.append((ours, theirs, shape, may_f16))
    used = {theirs for _, theirs, _, _ in plan}
    extra = sorted(set(tensors) - used)
    if "proj_out.weight" in extra:
        if not np.array_equal(tensors["proj_out.weight"], tensors["model.decoder.embed_tokens.weight"]):
            fail("proj_out.weight differs from the token embedding; whisper.cpp ties the two")
        extra.remove("proj_out.weight")
    if extra:
        fail(f"model.safetensors has {len(extra)} tensors whisper.cpp would not load, first {extra[0]}")
    return plan


@contextlib.contextmanager
def written_in_place(out_path):
    """Yields a temporary name beside out_path: renamed onto it when the block
    ends, removed when the block fails, so no half-written file is left."""
    tmp = f"{out_path}.{os.getpid()}.tmp"
    try:
        yield tmp
        os.replace(tmp, out_path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def convert(folder, out_path, f32=False):
    config = load_json(folder, "config.json")
    vocab = load_json(folder, "vocab.json")
    added = load_json(folder, "added_tokens.json")
    hp = hyper_parameters(config)
    tokens = text_tokens(vocab, added, hp["n_vocab"])
    tensors = read_safetensors(os.path.join(folder, "model.safetensors"))
    plan = check_tensors(tensor_plan(hp), tensors)

    d = hp["n_state"]
    hparams = (hp["n_vocab"], hp["n_audio_ctx"], d, hp["n_audio_head"], hp["n_audio_layer"],
               hp["n_text_ctx"], d, hp["n_text_head"], hp["n_text_layer"], hp["n_mels"], 0 if f32 else 1)
    with written_in_place(out_path) as tmp, open(tmp, "wb") as f:
        w = Writer(f)
        write_preamble(w, hparams, tokens)
        for ours, theirs, shape, may_f16 in plan:
            arr = np.asarray(tensors[theirs], dtype=np.float32).reshape(shape)
            if not np.all(np.isfinite(arr)):
                fail(f"{theirs} has non-finite values")
            if may_f16 and not f32 and arr.size and np.abs(arr).max() > F16_MAX:
                fail(f"{theirs} has values beyond f16's range (convert with --f32)")
            w.tensor(ours, arr, may_f16 and not f32)
        if w.count != len(plan):
            fail(f"wrote {w.count} tensors, expected {len(plan)}")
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
