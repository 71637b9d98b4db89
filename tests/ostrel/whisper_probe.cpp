// Prints what whisper.cpp computes for a model and a raw PCM file, exactly
// (hex floats), so two builds of whisper.cpp can be compared bit for bit.
// usage: whisper_probe <model> <pcm s16le 16 kHz mono>

#include "whisper.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

// Drops the library's log lines, which may differ between builds, so that they do not mix with the
// results.
static void quiet(ggml_log_level, const char *, void *) {}

// Returns 2 for wrong usage and 1 when a step fails. Failures are printed to standard output, so
// they become part of the text that is compared.
int main(int argc, char ** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <model> <pcm>\n", argv[0]);
        return 2;
    }
    whisper_log_set(quiet, nullptr);

    std::ifstream in(argv[2], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> pcm(bytes.size()/2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        // The low byte comes first. The uint8_t casts prevent sign extension before the bytes are
        // joined, and the int16_t cast restores the sign: bytes 00 80 give -32768 and so -1.0. An
        // odd last byte is ignored.
        pcm[i] = (int16_t) ((uint8_t) bytes[2*i] | ((uint8_t) bytes[2*i + 1] << 8)) / 32768.0f;
    }

    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    whisper_context * ctx = whisper_init_from_file_with_params(argv[1], cp);
    if (ctx == nullptr) {
        printf("load failed\n");
        return 1;
    }

    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = 2;
    p.language = "en";
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    if (whisper_full(ctx, p, pcm.data(), (int) pcm.size()) != 0) {
        printf("whisper_full failed\n");
        return 1;
    }
    for (int s = 0; s < whisper_full_n_segments(ctx); ++s) {
        printf("segment %d [%s]\n", s, whisper_full_get_segment_text(ctx, s));
        for (int t = 0; t < whisper_full_n_tokens(ctx, s); ++t) {
            const whisper_token_data d = whisper_full_get_token_data(ctx, s, t);
            printf("  token %d p=%a plog=%a t0=%lld t1=%lld\n", d.id, d.p, d.plog, (long long) d.t0, (long long) d.t1);
        }
    }

    // logits of the first decoder step after the last encoder pass
    const whisper_token sot = whisper_token_sot(ctx);
    // One token at position 0 starts a fresh decoder sequence on the encoder output left by
    // whisper_full.
    if (whisper_decode(ctx, &sot, 1, 0, 2) != 0) {
        printf("decode failed\n");
        return 1;
    }
    const float * logits = whisper_get_logits(ctx);
    // The sums take in every logit, so a difference can show without printing the whole
    // vocabulary.
    double sum = 0, sq = 0;
    for (int i = 0; i < whisper_n_vocab(ctx); ++i) {
        sum += logits[i];
        sq += (double) logits[i]*logits[i];
    }
    printf("logits sum=%a sq=%a first=%a last=%a\n", sum, sq, logits[0], logits[whisper_n_vocab(ctx) - 1]);

    whisper_free(ctx);
    return 0;
}
