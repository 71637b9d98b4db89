#!/usr/bin/env python3
"""Convert the Silero voice-activity ONNX model (16 kHz) to whisper.cpp's ggml VAD file.

Layout: magic, model type, version, window and context sizes, the encoder and
LSTM hyper-parameters, then each tensor as (n_dims, name length, type, ne...,
name, data) with ne in ggml order (the reverse of the ONNX shape).
"""

import argparse
import os
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

GGML_FILE_MAGIC = 0x67676D6C
MODEL_TYPE = b"silero-16k"
VERSION = (5, 1, 0)
N_WINDOW = 512
N_CONTEXT = 64

# (name, f16, ggml shape). Convolution weights and the STFT basis are f16.
TENSORS = [
    ("stft.forward_basis_buffer", True, None),
    ("encoder.0.reparam_conv.weight", True, None),
    ("encoder.0.reparam_conv.bias", False, None),
    ("encoder.1.reparam_conv.weight", True, None),
    ("encoder.1.reparam_conv.bias", False, None),
    ("encoder.2.reparam_conv.weight", True, None),
    ("encoder.2.reparam_conv.bias", False, None),
    ("encoder.3.reparam_conv.weight", True, None),
    ("encoder.3.reparam_conv.bias", False, None),
    ("decoder.rnn.weight_ih", False, None),
    ("decoder.rnn.weight_hh", False, None),
    ("decoder.rnn.bias_ih", False, None),
    ("decoder.rnn.bias_hh", False, None),
    # The final 1x1 convolution is read as a 2-d [in, out] tensor.
    ("decoder.decoder.2.weight", True, "squeeze_kernel"),
    ("decoder.decoder.2.bias", False, None),
]


def load_initializers(path):
    model = onnx.load(path)
    found = {}

    def collect(graph):
        for t in graph.initializer:
            found[t.name] = numpy_helper.to_array(t)
        for node in graph.node:
            if node.op_type == "Constant" and node.output:
                for a in node.attribute:
                    if a.name == "value":
                        found.setdefault(node.output[0], numpy_helper.to_array(a.t))
            for a in node.attribute:
                if a.type == onnx.AttributeProto.GRAPH:
                    collect(a.g)

    collect(model.graph)
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--onnx", required=True, help="silero_vad_16k_op15.onnx")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    init = load_initializers(args.onnx)
    arrays = []
    for name, f16, fix in TENSORS:
        key = "model." + name
        if key not in init:
            sys.exit(f"{args.onnx}: no tensor {key}")
        a = np.asarray(init[key], dtype=np.float32)
        if fix == "squeeze_kernel":
            a = a.reshape(a.shape[0], a.shape[1])  # (out, in, 1) -> (out, in)
        arrays.append(("_model." + name, f16, a))

    enc = [a for n, _, a in arrays if n.endswith("reparam_conv.weight")]
    w_ih = dict((n, a) for n, _, a in arrays)["_model.decoder.rnn.weight_ih"]
    w_hh = dict((n, a) for n, _, a in arrays)["_model.decoder.rnn.weight_hh"]
    final_w = dict((n, a) for n, _, a in arrays)["_model.decoder.decoder.2.weight"]
    hidden = w_hh.shape[1]
    if w_ih.shape != (4 * hidden, hidden) or w_hh.shape != (4 * hidden, hidden):
        sys.exit(f"unexpected LSTM shapes {w_ih.shape} {w_hh.shape}")

    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        def i32(*v):
            f.write(struct.pack(f"<{len(v)}i", *v))

        f.write(struct.pack("<I", GGML_FILE_MAGIC))
        i32(len(MODEL_TYPE))
        f.write(MODEL_TYPE)
        i32(*VERSION)
        i32(N_WINDOW, N_CONTEXT)
        i32(len(enc))
        for w in enc:
            out_ch, in_ch, kernel = w.shape
            i32(in_ch, out_ch, kernel)
        i32(w_ih.shape[1], hidden)
        i32(final_w.shape[1], final_w.shape[0])

        for name, f16, a in arrays:
            data = np.ascontiguousarray(a, dtype=np.float16 if f16 else np.float32)
            ne = list(reversed(data.shape))
            nb = name.encode()
            i32(len(ne), len(nb), 1 if f16 else 0, *ne)
            f.write(nb)
            f.write(data.astype(data.dtype.newbyteorder("<")).tobytes())
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
