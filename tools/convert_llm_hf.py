#!/usr/bin/env python3
"""Convert a model hub LLaMA checkpoint into a GGUF model for llama.cpp.

Input: a folder with config.json, model.safetensors, tokenizer.json (a
byte-level BPE with its merges) and tokenizer_config.json (with the chat
template); generation_config.json and special_tokens_map.json are read when
present. Output: a GGUF file in llama.cpp's LLaMA layout, written to a
temporary name beside the output and renamed into place once complete.

The query and key projections are reordered into the rotary layout
llama.cpp's LLaMA graph expects. Matrices are stored as Q8_0 (or f16 / f32
with --type); norms stay f32. Anything llama.cpp would load wrongly or not at
all (model type, shapes, missing or left-over tensors, vocabulary, tokenizer
kind, non-finite values) stops the conversion with a message instead.
"""

import argparse
import os
import sys

import numpy as np

import gguf
from convert_whisper_hf import ConversionError, fail, is_count, read_safetensors, written_in_place
from convert_whisper_hf import load_json as load_json_file
from ggml_whisper import bytes_to_unicode

__all__ = ["ConversionError", "convert"]

TYPES = {"f32": gguf.GGMLQuantizationType.F32, "f16": gguf.GGMLQuantizationType.F16,
         "q8_0": gguf.GGMLQuantizationType.Q8_0}
FILE_TYPES = {"f32": gguf.LlamaFileType.ALL_F32, "f16": gguf.LlamaFileType.MOSTLY_F16,
              "q8_0": gguf.LlamaFileType.MOSTLY_Q8_0}
DEFAULT_TYPE = "q8_0"

# Largest size read for each JSON file of a checkpoint.
JSON_LIMITS = {"config.json": 1 << 20, "generation_config.json": 1 << 20, "special_tokens_map.json": 1 << 20,
               "tokenizer_config.json": 16 << 20, "tokenizer.json": 64 << 20}
MAX_LAYERS = 1024
TENSORS_PER_LAYER = 9


def load_json(folder, name, optional=False):
    """The JSON object in folder/name, read as a bounded regular file; {} for an absent optional file."""
    if optional and not os.path.lexists(os.path.join(folder, name)):
        return {}
    return load_json_file(folder, name, JSON_LIMITS[name])


def positive(config, key, default=None):
    value = config.get(key, default)
    if not is_count(value) or value < 1:
        fail(f"config.json: {key} missing or not a positive integer")
    return value


def hyper_parameters(config):
    if config.get("model_type") != "llama":
        fail(f"config.json: model_type is {config.get('model_type')!r}, not 'llama'")
    hp = {k: positive(config, k) for k in ("vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers",
                                           "num_attention_heads", "max_position_embeddings")}
    hp["num_key_value_heads"] = positive(config, "num_key_value_heads", hp["num_attention_heads"])
    if hp["num_hidden_layers"] > MAX_LAYERS:
        fail(f"config.json: num_hidden_layers {hp['num_hidden_layers']} is more than {MAX_LAYERS}")
    d, heads, kv = hp["hidden_size"], hp["num_attention_heads"], hp["num_key_value_heads"]
    if d % heads or (d // heads) % 2:
        fail(f"config.json: hidden_size {d} does not split into {heads} heads of an even width")
    if heads % kv:
        fail(f"config.json: num_attention_heads {heads} is not a multiple of num_key_value_heads {kv}")
    hp["head_dim"] = d // heads
    if config.get("head_dim", hp["head_dim"]) != hp["head_dim"]:
        fail(f"config.json: head_dim {config['head_dim']} is not hidden_size / num_attention_heads ({hp['head_dim']})")
    for key, want in (("hidden_act", "silu"), ("rope_scaling", None), ("attention_bias", False),
                      ("mlp_bias", False), ("rope_interleaved", False)):
        if config.get(key, want) != want:
            fail(f"config.json: {key} {config[key]!r} is not supported (only {want!r})")
    for key, default in (("rms_norm_eps", 1e-6), ("rope_theta", 10000.0)):
        value = config.get(key, default)
        if not isinstance(value, (int, float)) or isinstance(value, bool) or not 0 < value < float("inf"):
            fail(f"config.json: {key} is not a positive number")
        hp[key] = float(value)
    tied = config.get("tie_word_embeddings", False)
    if not isinstance(tied, bool):
        fail("config.json: tie_word_embeddings is not true or false")
    hp["tied"] = tied
    return hp


def tensor_plan(hp):
    """(GGUF name, model hub name, shape, rotary heads or 0, matrix?), in file order."""
    d, ffn, hd = hp["hidden_size"], hp["intermediate_size"], hp["head_dim"]
    heads, kv = hp["num_attention_heads"], hp["num_key_value_heads"]
    T, N = gguf.MODEL_TENSOR, gguf.TENSOR_NAMES
    plan = [(N[T.TOKEN_EMBD] + ".weight", "model.embed_tokens.weight", (hp["vocab_size"], d), 0, True)]
    for i in range(hp["num_hidden_layers"]):
        p = f"model.layers.{i}."
        for ours, theirs, shape, rotary, matrix in (
                (T.ATTN_NORM, "input_layernorm", (d,), 0, False),
                (T.ATTN_Q, "self_attn.q_proj", (heads * hd, d), heads, True),
                (T.ATTN_K, "self_attn.k_proj", (kv * hd, d), kv, True),
                (T.ATTN_V, "self_attn.v_proj", (kv * hd, d), 0, True),
                (T.ATTN_OUT, "self_attn.o_proj", (d, heads * hd), 0, True),
                (T.FFN_NORM, "post_attention_layernorm", (d,), 0, False),
                (T.FFN_GATE, "mlp.gate_proj", (ffn, d), 0, True),
                (T.FFN_UP, "mlp.up_proj", (ffn, d), 0, True),
                (T.FFN_DOWN, "mlp.down_proj", (d, ffn), 0, True)):
            plan.append((N[ours].format(bid=i) + ".weight", p + theirs + ".weight", shape, rotary, matrix))
    plan.append((N[T.OUTPUT_NORM] + ".weight", "model.norm.weight", (d,), 0, False))
    if not hp["tied"]:
        plan.append((N[T.OUTPUT] + ".weight", "lm_head.weight", (hp["vocab_size"], d), 0, True))
    return plan


def check_tensors(plan, tensors, tied):
    for ours, theirs, shape, _, _ in plan:
        if theirs not in tensors:
            fail(f"model.safetensors lacks {theirs} (for {ours})")
        got = tuple(tensors[theirs].shape)
        if got != shape:
            fail(f"{theirs} has shape {list(got)}, expected {list(shape)}")
    extra = sorted(set(tensors) - {theirs for _, theirs, _, _, _ in plan})
    if tied and "lm_head.weight" in extra:
        if not np.array_equal(tensors["lm_head.weight"], tensors["model.embed_tokens.weight"]):
            fail("lm_head.weight differs from the token embedding, but config.json ties the two")
        extra.remove("lm_head.weight")
    if extra:
        fail(f"model.safetensors has {len(extra)} tensors this layout does not use, first {extra[0]}")


def rotary_order(w, n_head):
    """Rows of a query/key projection from halves-per-head into interleaved pairs."""
    return w.reshape(n_head, 2, w.shape[0] // n_head // 2, *w.shape[1:]).swapaxes(1, 2).reshape(w.shape)


def token_text(entry):
    """The text of a special-token entry, written either as a string or as {"content": ...}."""
    if isinstance(entry, dict):
        entry = entry.get("content")
    return entry if isinstance(entry, str) else None


def tokenizer(tok, tok_config, special_map, config, generation, n_vocab):
    """Tokens, token types, merges, special ids and the chat template for the GGUF file."""
    model = tok.get("model")
    if not isinstance(model, dict) or model.get("type") != "BPE":
        fail("tokenizer.json: the tokenizer is not a BPE model")
    if model.get("byte_fallback") or tok.get("normalizer") is not None:
        fail("tokenizer.json: only a byte-level BPE without normalizer is supported")
    pre = tok.get("pre_tokenizer")
    smollm = {"type": "Sequence", "pretokenizers": [
        {"type": "Digits", "individual_digits": True},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}]}
    if pre != smollm:
        fail("tokenizer.json: the pre-tokenizer is not the one of SmolLM (digits split, then byte-level)")
    vocab, merges, added = model.get("vocab"), model.get("merges"), tok.get("added_tokens", [])
    if not isinstance(vocab, dict) or not isinstance(merges, list) or not isinstance(added, list):
        fail("tokenizer.json: model.vocab, model.merges or added_tokens is missing")

    texts, types = [None] * n_vocab, [gguf.TokenType.NORMAL] * n_vocab
    alphabet = set(bytes_to_unicode().values())

    def place(text, i, kind):
        if not isinstance(text, str) or not text or not isinstance(i, int) or isinstance(i, bool):
            fail(f"tokenizer.json: token {text!r} with id {i!r} is not a text with an integer id")
        if not 0 <= i < n_vocab:
            fail(f"tokenizer.json: token {text!r} has id {i}, outside the vocabulary of {n_vocab}")
        if texts[i] is not None and texts[i] != text:
            fail(f"tokenizer.json: token id {i} is given twice ({texts[i]!r}, {text!r})")
        texts[i], types[i] = text, kind

    for text, i in vocab.items():
        place(text, i, gguf.TokenType.NORMAL)
    for entry in added:
        if not isinstance(entry, dict):
            fail("tokenizer.json: an added token is not an object")
        place(entry.get("content"), entry.get("id"),
              gguf.TokenType.CONTROL if entry.get("special") else gguf.TokenType.USER_DEFINED)
    for i, text in enumerate(texts):
        if text is None:
            fail(f"tokenizer.json names {n_vocab - texts.count(None)} tokens, vocab_size is {n_vocab} "
                 f"(first missing id {i})")
        if types[i] == gguf.TokenType.NORMAL and not set(text) <= alphabet:
            fail(f"tokenizer.json: token {i} {text!r} has a character outside the byte-level alphabet")

    known = set(texts)
    pairs = []
    for n, m in enumerate(merges):
        parts = m.split(" ") if isinstance(m, str) else m
        if not isinstance(parts, list) or len(parts) != 2 or not all(isinstance(p, str) and p for p in parts) \
                or " " in parts[0] + parts[1]:
            fail(f"tokenizer.json: merge {n} {m!r} is not a pair of tokens")
        if parts[0] not in known or parts[1] not in known or parts[0] + parts[1] not in known:
            fail(f"tokenizer.json: merge {n} {m!r} names a token outside the vocabulary")
        pairs.append(" ".join(parts))

    ids = {t: i for i, t in enumerate(texts)}
    special = {}
    for role in ("bos", "eos", "unk", "pad"):
        key = role + "_token"
        text = token_text(tok_config.get(key)) or token_text(special_map.get(key))
        if text is not None:
            if text not in ids:
                fail(f"tokenizer_config.json: {key} {text!r} is not a token of tokenizer.json")
            special[role] = ids[text]
        elif isinstance(config.get(key + "_id"), int) and 0 <= config[key + "_id"] < n_vocab:
            special[role] = config[key + "_id"]
    if "eos" not in special:
        fail("tokenizer_config.json names no eos_token; the model would not stop")
    eot = generation.get("eos_token_id")
    eot = [eot] if isinstance(eot, int) else eot if isinstance(eot, list) else []
    if not all(isinstance(i, int) and 0 <= i < n_vocab for i in eot):
        fail(f"generation_config.json: eos_token_id {eot!r} lies outside the vocabulary")

    template = tok_config.get("chat_template")
    if isinstance(template, list):
        template = next((t.get("template") for t in template if isinstance(t, dict) and t.get("name") == "default"),
                        None)
    if not isinstance(template, str) or not template.strip():
        fail("tokenizer_config.json has no chat_template; an instruction-tuned model needs one")
    add_bos = tok_config.get("add_bos_token", False)
    if not isinstance(add_bos, bool):
        fail("tokenizer_config.json: add_bos_token is not true or false")
    return texts, [int(t) for t in types], pairs, special, template, add_bos


def write_metadata(w, hp, name, qtype, tokens):
    texts, types, merges, special, template, add_bos = tokens
    w.add_name(name)
    w.add_file_type(FILE_TYPES[qtype])
    if qtype == "q8_0":
        w.add_quantization_version(gguf.GGML_QUANT_VERSION)
    w.add_vocab_size(hp["vocab_size"])
    w.add_context_length(hp["max_position_embeddings"])
    w.add_embedding_length(hp["hidden_size"])
    w.add_block_count(hp["num_hidden_layers"])
    w.add_feed_forward_length(hp["intermediate_size"])
    w.add_head_count(hp["num_attention_heads"])
    w.add_head_count_kv(hp["num_key_value_heads"])
    w.add_rope_dimension_count(hp["head_dim"])
    w.add_rope_freq_base(hp["rope_theta"])
    w.add_layer_norm_rms_eps(hp["rms_norm_eps"])
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("smollm")
    w.add_token_list(texts)
    w.add_token_types(types)
    w.add_token_merges(merges)
    setters = {"bos": w.add_bos_token_id, "eos": w.add_eos_token_id, "unk": w.add_unk_token_id,
               "pad": w.add_pad_token_id}
    for role, i in special.items():
        setters[role](i)
    w.add_add_bos_token(add_bos)
    w.add_add_eos_token(False)
    w.add_chat_template(template)


def stored_type(qtype, shape, matrix):
    """The ggml type a tensor is written as: norms f32; rows Q8_0 can't block stay f16."""
    if not matrix:
        return gguf.GGMLQuantizationType.F32
    t = TYPES[qtype]
    if t == gguf.GGMLQuantizationType.Q8_0 and shape[-1] % gguf.GGML_QUANT_SIZES[t][0]:
        return gguf.GGMLQuantizationType.F16
    return t


def convert(folder, out_path, qtype=DEFAULT_TYPE, name=None):
    """Writes the GGUF model of the checkpoint in folder to out_path; raises ConversionError."""
    if qtype not in TYPES:
        fail(f"unknown tensor type {qtype!r} (one of {', '.join(TYPES)})")
    config = load_json(folder, "config.json")
    hp = hyper_parameters(config)
    tokens = tokenizer(load_json(folder, "tokenizer.json"), load_json(folder, "tokenizer_config.json"),
                       load_json(folder, "special_tokens_map.json", optional=True), config,
                       load_json(folder, "generation_config.json", optional=True), hp["vocab_size"])
    tensors = read_safetensors(os.path.join(folder, "model.safetensors"))
    if len(tensors) < TENSORS_PER_LAYER * hp["num_hidden_layers"]:
        fail(f"model.safetensors holds {len(tensors)} tensors, too few for {hp['num_hidden_layers']} layers")
    plan = tensor_plan(hp)
    check_tensors(plan, tensors, hp["tied"])

    if name is None:
        name = os.path.splitext(os.path.basename(out_path))[0]
    with written_in_place(out_path) as tmp:
        w = gguf.GGUFWriter(tmp, gguf.MODEL_ARCH_NAMES[gguf.MODEL_ARCH.LLAMA])
        try:
            write_metadata(w, hp, name, qtype, tokens)
            # Tensor infos go first, then each tensor is converted and written on its own,
            # so memory holds one tensor at a time.
            for ours, _, shape, _, matrix in plan:
                t = stored_type(qtype, shape, matrix)
                block, size = gguf.GGML_QUANT_SIZES[t]
                nbytes = int(np.prod(shape)) // block * size
                raw_shape = gguf.quants.quant_shape_to_byte_shape(shape, t) if t == gguf.GGMLQuantizationType.Q8_0 else shape
                w.add_tensor_info(ours, raw_shape, np.dtype(np.uint8) if t == gguf.GGMLQuantizationType.Q8_0
                                  else np.dtype(np.float16 if t == gguf.GGMLQuantizationType.F16 else np.float32),
                                  nbytes, raw_dtype=t)
            w.write_header_to_file()
            w.write_kv_data_to_file()
            w.write_ti_data_to_file()
            for ours, theirs, shape, rotary, matrix in plan:
                arr = np.asarray(tensors[theirs], dtype=np.float32)
                if not np.all(np.isfinite(arr)):
                    fail(f"{theirs} has non-finite values")
                if rotary:
                    arr = rotary_order(arr, rotary)
                w.write_tensor_data(gguf.quants.quantize(np.ascontiguousarray(arr), stored_type(qtype, shape, matrix)))
        finally:
            w.close()
    return hp, len(plan)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkpoint", help="folder with config.json, model.safetensors, tokenizer.json, "
                                       "tokenizer_config.json")
    ap.add_argument("out", help="GGUF file to write")
    ap.add_argument("--type", choices=sorted(TYPES), default=DEFAULT_TYPE, help="type of the matrices")
    ap.add_argument("--name", help="model name stored in the file (default: the output's file name)")
    args = ap.parse_args()
    try:
        hp, n = convert(args.checkpoint, args.out, args.type, args.name)
    except ConversionError as e:
        sys.exit(f"convert_llm_hf: {args.checkpoint}: {e}")
    print(f"{args.out}: {hp['num_hidden_layers']} layers, width {hp['hidden_size']}, "
          f"{hp['vocab_size']} tokens, {n} tensors, {args.type}")


if __name__ == "__main__":
    main()
