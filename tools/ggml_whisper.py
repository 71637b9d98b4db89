"""The legacy ggml whisper model layout whisper.cpp loads, shared by the model tools.

magic, eleven int32 hyper-parameters, mel filters (n_mel, n_fft, floats),
vocabulary (count, then length-prefixed bytes for each token), then one
record per tensor: n_dims, name length, type, ne[0..n_dims), name, data.
"""

import struct
import sys

import numpy as np

GGML_FILE_MAGIC = 0x67676D6C
SAMPLE_RATE = 16000
N_FFT = 400


def bytes_to_unicode():
    """GPT-2's reversible map from bytes to printable unicode characters."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, (chr(c) for c in cs)))


# Slaney mel scale: linear below 1 kHz, logarithmic above.
SLANEY_F_SP = 200.0 / 3
SLANEY_MIN_LOG_HZ = 1000.0
SLANEY_MIN_LOG_MEL = SLANEY_MIN_LOG_HZ / SLANEY_F_SP
SLANEY_LOGSTEP = np.log(6.4) / 27.0


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f >= SLANEY_MIN_LOG_HZ,
                    SLANEY_MIN_LOG_MEL + np.log(np.maximum(f, 1e-10) / SLANEY_MIN_LOG_HZ) / SLANEY_LOGSTEP,
                    f / SLANEY_F_SP)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= SLANEY_MIN_LOG_MEL,
                    SLANEY_MIN_LOG_HZ * np.exp(SLANEY_LOGSTEP * (m - SLANEY_MIN_LOG_MEL)),
                    SLANEY_F_SP * m)


def mel_filters(n_mels, sr=SAMPLE_RATE, n_fft=N_FFT):
    """Triangular filters on the Slaney mel scale with Slaney area normalisation."""
    n_bins = n_fft // 2 + 1
    fft_freqs = np.linspace(0, sr / 2, n_bins)
    mel_pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fdiff = np.diff(mel_pts)
    ramps = mel_pts[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_pts[2:] - mel_pts[:-2]))[:, None]
    return weights.astype(np.float32)


class Writer:
    def __init__(self, f):
        self.f = f
        self.count = 0

    def i32(self, *vals):
        self.f.write(struct.pack(f"<{len(vals)}i", *vals))

    def tensor(self, name, arr, f16):
        """arr is in numpy (row-major) order; ggml's ne is the reverse of its shape."""
        data = np.ascontiguousarray(arr, dtype=np.float16 if f16 else np.float32)
        if not np.all(np.isfinite(data)):
            sys.exit(f"tensor {name} has non-finite values")
        ne = list(reversed(data.shape))
        name_b = name.encode()
        self.i32(len(ne), len(name_b), 1 if f16 else 0, *ne)
        self.f.write(name_b)
        self.f.write(data.tobytes())
        self.count += 1


def write_preamble(w, hparams, tokens):
    """Magic, hyper-parameters, mel filters and vocabulary.

    hparams: n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype (in
    that order, as whisper.cpp reads them).
    """
    w.i32(GGML_FILE_MAGIC)
    w.i32(*hparams)
    filters = mel_filters(hparams[9])
    w.i32(filters.shape[0], filters.shape[1])
    w.f.write(filters.astype("<f4").tobytes())
    w.i32(len(tokens))
    for t in tokens:
        w.i32(len(t))
        w.f.write(t)

