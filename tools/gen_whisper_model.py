#!/usr/bin/env python3
"""Write a ggml whisper model file with random weights.

The file has the legacy ggml layout whisper.cpp loads: magic, hyper-parameters,
mel filters, vocabulary, then the tensors by name. The vocabulary is GPT-2's
(English-only, 51864 logits); the mel filters follow the Slaney mel scale.

The weights are random, but shaped so that greedy decoding behaves like a
speech model: the token embedding (shared with the output projection) carries
a few control dimensions on top of a random part, and the block outputs are
small, so the decoder acts as a random Markov chain over word tokens.
  <|startoftranscript|> -> <|0.00|> -> words ... -> end word -> <|t|> -> <|endoftext|>
A share of the word tokens (--end-word-fraction, a quarter by default) ends a
segment, whatever the prompt before it; the closing timestamp falls
between 1 and 8 seconds; only space-prefixed lower-case words are ever chosen.
Without timestamps an end word leads straight to <|endoftext|>.
"""

import argparse
import json
import os
import re
import sys

import numpy as np

from ggml_whisper import Writer, bytes_to_unicode, write_preamble

# English-only special tokens (whisper.cpp's numbering for n_vocab 51864).
TOKEN_EOT = 50256
TOKEN_SOT = 50257
TOKEN_BEG = 50363
N_TEXT_TOKENS = 50256

# Closing timestamps are drawn from this range of timestamp indices (20 ms each).
CLOSE_TS_FIRST = 50
CLOSE_TS_LAST = 400


def load_vocab(encoder_json):
    with open(encoder_json, encoding="utf-8") as f:
        encoder = json.load(f)
    byte_decoder = {c: b for b, c in bytes_to_unicode().items()}
    tokens = [None] * N_TEXT_TOKENS
    for text, idx in encoder.items():
        if idx < N_TEXT_TOKENS:
            tokens[idx] = bytes(byte_decoder[c] for c in text)
    missing = [i for i, t in enumerate(tokens) if t is None]
    if missing:
        sys.exit(f"encoder.json lacks token ids, first {missing[0]}")
    return tokens


def build_token_embedding(rng, tokens, n_vocab, d, end_word_fraction):
    """Token embedding with a random part and four control dimensions.

    Control dimensions (the last four): S marks <|startoftranscript|> and
    <|0.00|>, E marks segment ends, T marks timestamps, W penalises tokens that
    are never to be chosen (its output gain is 0 and bias 1, so every such
    candidate gets a constant large negative logit).
    """
    n_rand = d - 4
    S, E, T, W = d - 4, d - 3, d - 2, d - 1
    # Controls grow with d so they keep their share of the layer norm's scale.
    c = np.sqrt(d / 64.0)

    te = np.zeros((n_vocab, d), dtype=np.float32)
    te[:, :n_rand] = rng.standard_normal((n_vocab, n_rand), dtype=np.float32)

    # Special tokens past <|endoftext|> are suppressed by the decoder itself and
    # some of them end the prompt (<|notimestamps|>), so they stay unmarked.
    word_re = re.compile(rb"^ [a-z]+$")
    is_word = np.array([bool(word_re.match(t)) for t in tokens])
    te[:N_TEXT_TOKENS][~is_word, W] = -200.0 * c

    words = np.nonzero(is_word)[0]
    ends = rng.choice(words, size=int(len(words) * end_word_fraction), replace=False)
    te[ends, E] = 5.0 * c

    te[TOKEN_EOT, :] = 0.0
    te[TOKEN_EOT, E] = 18.0 * c

    te[TOKEN_SOT, S] = 10.0 * c

    ts = np.arange(TOKEN_BEG, n_vocab)
    te[ts, :n_rand] *= 0.3
    te[ts, T] = 20.0 * c
    close = ts[CLOSE_TS_FIRST:CLOSE_TS_LAST + 1]
    te[close, E] = 20.0 * c
    # <|0.00|> opens every segment and never closes one.
    te[TOKEN_BEG, T] = 0.0
    te[TOKEN_BEG, S] = 12.0 * c

    ln_w = np.zeros(d, dtype=np.float32)
    ln_b = np.zeros(d, dtype=np.float32)
    # Mostly negative gains on the random part make a token score low against
    # itself, so words rarely repeat.
    ln_w[:n_rand] = rng.choice([-1.0, 1.0], size=n_rand, p=[0.65, 0.35]) * 2.5 * np.sqrt(60.0 / n_rand)
    ln_w[S] = 1.5
    ln_w[E] = 3.0
    ln_w[T] = -3.0
    ln_w[W] = 0.0
    ln_b[W] = 1.0
    return te, ln_w, ln_b


def sinusoids(length, channels):
    log_inc = np.log(10000) / (channels // 2 - 1)
    inv = np.exp(-log_inc * np.arange(channels // 2))
    t = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1).astype(np.float32)


def write_model(args, tokens, out):
    rng = np.random.default_rng(args.seed)
    d = args.n_state
    n_mels = args.n_mels
    n_vocab = args.n_vocab

    def normal(shape, std):
        return rng.standard_normal(shape, dtype=np.float32) * np.float32(std)

    small = 0.05 / np.sqrt(d)  # block output projections: keep the residual stream on course

    w = Writer(out)
    write_preamble(w, (n_vocab, args.n_audio_ctx, d, args.n_audio_head, args.n_audio_layer,
                       args.n_text_ctx, d, args.n_text_head, args.n_text_layer, n_mels, 1), tokens)

    # encoder
    w.tensor("encoder.positional_embedding", sinusoids(args.n_audio_ctx, d), False)
    w.tensor("encoder.conv1.weight", normal((d, n_mels, 3), 1 / np.sqrt(3 * n_mels)), True)
    w.tensor("encoder.conv1.bias", np.zeros((d, 1)), False)
    w.tensor("encoder.conv2.weight", normal((d, d, 3), 1 / np.sqrt(3 * d)), True)
    w.tensor("encoder.conv2.bias", np.zeros((d, 1)), False)
    for i in range(args.n_audio_layer):
        p = f"encoder.blocks.{i}."
        write_block(w, p, d, normal, small, cross=False)
    w.tensor("encoder.ln_post.weight", np.ones(d), False)
    w.tensor("encoder.ln_post.bias", np.zeros(d), False)

    # decoder
    te, ln_w, ln_b = build_token_embedding(rng, tokens, n_vocab, d, args.end_word_fraction)
    # A random positional part as large as the token's own makes each step's
    # successor depend on the position, which breaks the symmetry of the tied
    # embedding (greedy decoding would otherwise bounce between two words).
    pe = normal((args.n_text_ctx, d), 1.0)
    pe[:, d - 4:] = 0.0
    w.tensor("decoder.positional_embedding", pe, False)
    w.tensor("decoder.token_embedding.weight", te, True)
    for i in range(args.n_text_layer):
        p = f"decoder.blocks.{i}."
        write_block(w, p, d, normal, small, cross=True)
    w.tensor("decoder.ln.weight", ln_w, False)
    w.tensor("decoder.ln.bias", ln_b, False)
    return w.count


def write_block(w, p, d, normal, small, cross):
    std = 1 / np.sqrt(d)
    attns = ["attn", "cross_attn"] if cross else ["attn"]
    for a in attns:
        w.tensor(p + a + "_ln.weight", np.ones(d), False)
        w.tensor(p + a + "_ln.bias", np.zeros(d), False)
        w.tensor(p + a + ".query.weight", normal((d, d), std), True)
        w.tensor(p + a + ".query.bias", np.zeros(d), False)
        w.tensor(p + a + ".key.weight", normal((d, d), std), True)
        w.tensor(p + a + ".value.weight", normal((d, d), std), True)
        w.tensor(p + a + ".value.bias", np.zeros(d), False)
        w.tensor(p + a + ".out.weight", normal((d, d), small if cross else std * 0.5), True)
        w.tensor(p + a + ".out.bias", np.zeros(d), False)
    w.tensor(p + "mlp_ln.weight", np.ones(d), False)
    w.tensor(p + "mlp_ln.bias", np.zeros(d), False)
    w.tensor(p + "mlp.0.weight", normal((4 * d, d), std), True)
    w.tensor(p + "mlp.0.bias", np.zeros(4 * d), False)
    w.tensor(p + "mlp.2.weight", normal((d, 4 * d), small if cross else std * 0.5), True)
    w.tensor(p + "mlp.2.bias", np.zeros(d), False)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--encoder-json", required=True, help="GPT-2 encoder.json")
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--n-state", type=int, default=64)
    ap.add_argument("--n-audio-layer", type=int, default=1)
    ap.add_argument("--n-text-layer", type=int, default=1)
    ap.add_argument("--n-audio-head", type=int, default=2)
    ap.add_argument("--n-text-head", type=int, default=2)
    ap.add_argument("--n-audio-ctx", type=int, default=1500)
    ap.add_argument("--n-text-ctx", type=int, default=64)
    ap.add_argument("--n-mels", type=int, default=80)
    ap.add_argument("--n-vocab", type=int, default=51864)
    ap.add_argument("--end-word-fraction", type=float, default=0.25,
                    help="share of the words that end a segment; segments average 1/fraction words")
    args = ap.parse_args()

    if args.n_vocab != 51864:
        sys.exit("only the English-only vocabulary (n_vocab 51864) is supported")
    if args.n_text_layer == 2:
        sys.exit("2 decoder layers would be taken for a distilled model; pick another count")
    if not 0.0 < args.end_word_fraction <= 1.0:
        sys.exit("--end-word-fraction must be in (0, 1]")
    if args.n_state < 16 or args.n_state % args.n_audio_head or args.n_state % args.n_text_head:
        sys.exit("n_state must be at least 16 and divisible by the head counts")

    tokens = load_vocab(args.encoder_json)
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        write_model(args, tokens, f)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
