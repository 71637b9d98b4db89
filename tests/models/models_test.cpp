// The test models load with whisper.cpp, decode into well-formed segments,
// and the converted voice-activity model tells speech from silence.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "whisper.h"

namespace fs = std::filesystem;

namespace {

// Runs whisper.cpp on the CPU against model files in a directory fixed at compile time, and checks
// structure and numbers rather than the wording of a transcript. A global environment synthesises
// one speech clip before any test starts; the decoding and voice-activity tests read that shared
// clip, so they depend on its set-up having succeeded. Contexts are loaded per test or per model
// and freed by owning pointers. Decoded results go through one shared segment checker, while the
// mel filter test bypasses whisper.cpp, reading the model file directly and comparing it with
// weights recomputed from the formula.
const std::string kModels = PARLORA_MODELS_DIR;
constexpr int kSampleRate = 16000;

// unique_ptr calls its deleter only for a non-null pointer, so a failed load never reaches
// whisper_free.
struct CtxFree {
    void operator()(whisper_context *c) const { whisper_free(c); }
};
struct VadFree {
    void operator()(whisper_vad_context *c) const { whisper_vad_free(c); }
};
using Ctx = std::unique_ptr<whisper_context, CtxFree>;
using Vad = std::unique_ptr<whisper_vad_context, VadFree>;

// Discards every message. It is installed process-wide in Audio::SetUp, before any test loads a
// model, so to see whisper.cpp's own load errors, take out that call.
void quiet_log(ggml_log_level, const char *, void *) {}

// A missing or unreadable file gives an empty Ctx rather than an exception, so callers assert on
// the result before using it.
Ctx load_model(const std::string &file) {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    // The joined path is a temporary that lives until the end of this full expression, which is
    // long enough for the load call to read it.
    return Ctx(whisper_init_from_file_with_params((kModels + "/" + file).c_str(), p));
}

Vad load_vad() {
    whisper_vad_context_params p = whisper_vad_default_context_params();
    p.n_threads = 2;
    p.use_gpu = false;
    return Vad(whisper_vad_init_from_file_with_params((kModels + "/ggml-silero-vad.bin").c_str(), p));
}

// Reads headerless 32-bit floats in the host's byte order. A trailing fragment shorter than four
// bytes is dropped, and a file that can't be opened gives an empty vector, which the length check
// in SetUp then catches.
std::vector<float> read_f32(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> out;
    float v;
    while (in.read(reinterpret_cast<char *>(&v), sizeof v)) out.push_back(v);
    return out;
}

// Zero means the shell command ran and succeeded; a missing tool gives a nonzero status, so
// callers compare with 0.
int run(const std::string &cmd) { return std::system(cmd.c_str()); }

// Speech made once for the whole program: espeak-ng, resampled by sox to
// 16 kHz mono float samples.
class Audio : public ::testing::Environment {
public:
    static inline fs::path dir;
    static inline std::vector<float> speech;

    // A fatal failure here makes googletest skip the tests, so none of them runs on missing or
    // short speech.
    void SetUp() override {
        whisper_log_set(quiet_log, nullptr);
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/models-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string wav = (dir / "speech.wav").string();
        const std::string raw = (dir / "speech.f32").string();
        // The shell sees the path and the sentence inside single quotes, so the spoken text must
        // not contain an apostrophe.
        ASSERT_EQ(run("espeak-ng -w '" + wav +
                      "' 'Good morning everyone. Let us look at the "
                      "numbers for this quarter and then talk about the plan for next week.'"),
                  0);
        // Raw output has no header, so the file holds nothing but the samples read_f32 expects.
        // Only sox's messages are hidden; its exit status is still checked.
        ASSERT_EQ(
            run("sox '" + wav + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw + "' 2>/dev/null"),
            0);
        speech = read_f32(raw);
        // More than 48000 samples, so the two-second clips cut from this speech contain no
        // padding.
        ASSERT_GT(speech.size(), size_t(3 * kSampleRate));
    }
    // The error_code overload doesn't throw, so a failed clean-up can't fail the test run.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Registration happens during static initialisation, ahead of RUN_ALL_TESTS. Googletest takes
// ownership of the object, so nothing here deletes it.
const auto *const kAudioEnv = ::testing::AddGlobalTestEnvironment(new Audio);

// Returns exactly seconds * 16000 samples, e.g. 32000 for 2.0. The min keeps the copy inside a
// shorter input, and the resize then fills the remainder with silence.
std::vector<float> first_seconds(const std::vector<float> &s, double seconds) {
    std::vector<float> out(s.begin(), s.begin() + std::min(s.size(), size_t(seconds * kSampleRate)));
    out.resize(size_t(seconds * kSampleRate), 0.0f);
    return out;
}

struct ModelCase {
    const char *file;
    int n_audio_layer;
    int n_text_layer;
};

// The decoding tests loop over this table, so a model added here is covered by them too;
// SmallAndLiveDiffer and the mel filter test name their files themselves.
const ModelCase kTestModels[] = {
    {"ggml-test-small.bin", 3, 3},
    {"ggml-test-live.bin", 1, 1},
};

TEST(WhisperModels, LoadWithExpectedDimensionsAndVocabulary) {
    for (const ModelCase &m : kTestModels) {
        SCOPED_TRACE(m.file);
        Ctx ctx = load_model(m.file);
        ASSERT_TRUE(ctx);
        whisper_context *c = ctx.get();
        EXPECT_EQ(whisper_model_n_vocab(c), 51864);
        EXPECT_EQ(whisper_n_vocab(c), 51864);
        EXPECT_FALSE(whisper_is_multilingual(c));
        EXPECT_EQ(whisper_model_n_audio_ctx(c), 1500);
        EXPECT_EQ(whisper_model_n_audio_state(c), 64);
        EXPECT_EQ(whisper_model_n_text_state(c), 64);
        EXPECT_EQ(whisper_model_n_text_ctx(c), 64);
        EXPECT_EQ(whisper_model_n_mels(c), 80);
        EXPECT_EQ(whisper_model_n_audio_layer(c), m.n_audio_layer);
        EXPECT_EQ(whisper_model_n_text_layer(c), m.n_text_layer);
        EXPECT_NE(whisper_model_n_text_layer(c), 2);  // 2 would mean a distilled model

        // English-only special tokens sit where whisper.cpp expects them.
        EXPECT_EQ(whisper_token_eot(c), 50256);
        EXPECT_EQ(whisper_token_sot(c), 50257);
        EXPECT_EQ(whisper_token_beg(c), 50363);

        // GPT-2 tokens are stored as raw bytes, not in their printable encoding.
        struct Tok {
            int id;
            const char *text;
        };
        // The ids cover punctuation, a newline, a lone space, and words with and without a leading
        // space. The newline and the spaces are the ones that would differ if the printable
        // encoding had been stored.
        for (const Tok &t : {Tok{0, "!"}, Tok{198, "\n"}, Tok{220, " "}, Tok{31373, "hello"},
                             Tok{995, " world"}, Tok{50255, " gazed"}}) {
            EXPECT_STREQ(whisper_token_to_str(c, t.id), t.text) << "token " << t.id;
        }
    }
}

// Checks the results of the latest whisper_full call on the context. The caller says whether
// timestamps were requested, because segment times are checked only then. The ASSERT leaves just
// this helper, so the calling test carries on after it fails.
void expect_well_formed(whisper_context *c, double audio_seconds, bool timestamps) {
    const int n = whisper_full_n_segments(c);
    ASSERT_GE(n, 1);
    // Starting at -1 lets a first segment begin at time 0 and still pass the strictly increasing
    // check.
    int64_t prev_t0 = -1;
    for (int i = 0; i < n; ++i) {
        const std::string text = whisper_full_get_segment_text(c, i);
        EXPECT_FALSE(text.empty()) << "segment " << i;
        const int n_tok = whisper_full_n_tokens(c, i);
        EXPECT_GE(n_tok, 1);
        EXPECT_LE(n_tok, whisper_n_text_ctx(c));
        for (int j = 0; j < n_tok; ++j) {
            const whisper_token id = whisper_full_get_token_id(c, i, j);
            EXPECT_GE(id, 0);
            EXPECT_LT(id, whisper_n_vocab(c));
        }
        if (timestamps) {
            // Times are in 10 ms units and stay inside the 30 s windows that
            // cover the audio.
            const int64_t t0 = whisper_full_get_segment_t0(c, i);
            const int64_t t1 = whisper_full_get_segment_t1(c, i);
            // Rounds the audio up to whole windows of 3000 units: 2 s gives 1 window and 3000, 65
            // s gives 3 windows and 9000. A segment may therefore end in the padding after the
            // audio, but it must start before the audio ends, at under 200 or 6500 units.
            const int64_t windows_end = int64_t(std::ceil(audio_seconds / 30.0)) * 3000;
            EXPECT_GE(t0, 0) << "segment " << i;
            EXPECT_LT(t0, t1) << "segment " << i;
            EXPECT_LE(t1, windows_end) << "segment " << i;
            EXPECT_LT(t0, int64_t(audio_seconds * 100)) << "segment " << i;
            EXPECT_GT(t0, prev_t0) << "segments out of order at " << i;
            prev_t0 = t0;
        }
    }
}

TEST(WhisperModels, DecodeTwoSecondsIntoSegments) {
    for (const ModelCase &m : kTestModels) {
        SCOPED_TRACE(m.file);
        Ctx ctx = load_model(m.file);
        ASSERT_TRUE(ctx);
        const std::vector<float> pcm = first_seconds(Audio::speech, 2.0);

        // A vocabulary prompt ahead of the transcript must not stop the words.
        const char *prompt = "Parlora, Kubernetes, quarterly revenue, Tolvan dashboard.";
        // All four combinations reuse one context. Each whisper_full call replaces the previous
        // segments, so the check has to follow its own decode directly.
        for (auto [timestamps, with_prompt] : {std::pair{true, false}, std::pair{false, false},
                                               std::pair{true, true}, std::pair{false, true}}) {
            SCOPED_TRACE(std::string(timestamps ? "timestamps" : "no timestamps") +
                         (with_prompt ? ", prompt" : ""));
            whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
            p.n_threads = 2;
            p.no_timestamps = !timestamps;
            if (with_prompt) p.initial_prompt = prompt;
            p.print_progress = false;
            p.print_realtime = false;
            ASSERT_EQ(whisper_full(ctx.get(), p, pcm.data(), int(pcm.size())), 0);
            expect_well_formed(ctx.get(), 2.0, timestamps);
        }
    }
}

TEST(WhisperModels, BeamSearchOverLongAudioStaysOrdered) {
    for (const ModelCase &m : kTestModels) {
        SCOPED_TRACE(m.file);
        Ctx ctx = load_model(m.file);
        ASSERT_TRUE(ctx);
        // 65 s: speech at the start of three 30 s windows.
        std::vector<float> pcm(size_t(65 * kSampleRate), 0.0f);
        // The windows start at samples 0, 480000 and 960000 of 1040000. The last has room for only
        // 5 s, so the inner loop's second bound cuts longer speech off at the end of the buffer.
        for (int w = 0; w < 3; ++w) {
            const size_t at = size_t(w * 30 * kSampleRate);
            for (size_t i = 0; i < Audio::speech.size() && at + i < pcm.size(); ++i)
                pcm[at + i] = Audio::speech[i];
        }
        // Timestamps stay on by default here, which is why the checker is called with true.
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
        p.n_threads = 2;
        p.beam_search.beam_size = 2;
        p.print_progress = false;
        ASSERT_EQ(whisper_full(ctx.get(), p, pcm.data(), int(pcm.size())), 0);
        expect_well_formed(ctx.get(), 65.0, true);
        // Speech in three windows should give at least one segment per window; fewer would mean
        // that a window was lost.
        EXPECT_GE(whisper_full_n_segments(ctx.get()), 3);
    }
}

// Guards against both file names holding the same model: identical audio and settings must give
// different text in the first segment. Both counts are asserted first, because segment 0 must
// exist before its text is read.
TEST(WhisperModels, SmallAndLiveDiffer) {
    Ctx a = load_model("ggml-test-small.bin");
    Ctx b = load_model("ggml-test-live.bin");
    ASSERT_TRUE(a && b);
    const std::vector<float> pcm = first_seconds(Audio::speech, 2.0);
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = 2;
    p.print_progress = false;
    ASSERT_EQ(whisper_full(a.get(), p, pcm.data(), int(pcm.size())), 0);
    ASSERT_EQ(whisper_full(b.get(), p, pcm.data(), int(pcm.size())), 0);
    ASSERT_GE(whisper_full_n_segments(a.get()), 1);
    ASSERT_GE(whisper_full_n_segments(b.get()), 1);
    EXPECT_STRNE(whisper_full_get_segment_text(a.get(), 0), whisper_full_get_segment_text(b.get(), 0));
}

// Slaney mel scale, written out per value: linear below 1 kHz (200/3 Hz a
// mel), logarithmic above with 27 mels per factor 6.4.
double slaney_mel(double hz) {
    return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + 27.0 * std::log(hz / 1000.0) / std::log(6.4);
}
// Exact inverse of slaney_mel, switching at the same point: 15 mels gives 1000 Hz and 42 gives
// 6400 Hz.
double slaney_hz(double mel) {
    return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0);
}
// Weight of FFT bin k (of 201, 40 Hz apart) in mel band m (of 80), with the
// band's area normalised to 2 / (width in Hz).
double slaney_weight(int m, int k) {
    const double top = slaney_mel(8000.0);
    // 80 overlapping bands need 82 edges, numbered 0 to 81 and evenly spaced in mels from 0 to
    // 8000 Hz. Band m rises from edge m to m + 1 and falls to m + 2, so its peak is where the next
    // band starts.
    auto edge = [&](int i) { return slaney_hz(top * i / 81.0); };
    const double lo = edge(m), mid = edge(m + 1), hi = edge(m + 2);
    const double f = 40.0 * k;
    double w = 0.0;
    // Bins on or outside the outer edges keep weight 0. The slope reaches 1 at mid, and the final
    // scaling makes the triangle's area 1, so wide high bands get lower peaks.
    if (f > lo && f < hi) w = f <= mid ? (f - lo) / (mid - lo) : (hi - f) / (hi - mid);
    return w * 2.0 / (hi - lo);
}

// Reads the start of a model file in order: twelve 32-bit header words (48 bytes), two dimensions,
// then the weights band by band. For 80 by 201 that is 16080 floats.
std::vector<float> read_filters(const std::string &file, int &n_mel, int &n_fft) {
    std::ifstream in(kModels + "/" + file, std::ios::binary);
    int32_t head[12];
    in.read(reinterpret_cast<char *>(head), sizeof head);
    EXPECT_EQ(uint32_t(head[0]), 0x67676d6cu);
    int32_t dims[2];
    in.read(reinterpret_cast<char *>(dims), sizeof dims);
    n_mel = dims[0];
    n_fft = dims[1];
    std::vector<float> f(size_t(n_mel) * size_t(n_fft));
    in.read(reinterpret_cast<char *>(f.data()), std::streamsize(f.size() * sizeof(float)));
    // A short read leaves the stream failed and later reads do nothing, so this one check covers
    // all three.
    EXPECT_TRUE(in.good());
    return f;
}

TEST(WhisperModels, MelFiltersFollowSlaneyScale) {
    for (const char *file : {"ggml-test-small.bin", "ggml-test-live.bin"}) {
        SCOPED_TRACE(file);
        int n_mel = 0, n_fft = 0;
        const std::vector<float> f = read_filters(file, n_mel, n_fft);
        ASSERT_EQ(n_mel, 80);
        ASSERT_EQ(n_fft, 201);
        // Row-major lookup: band 1, bin 0 is element 201.
        auto at = [&](int m, int k) { return double(f[size_t(m) * n_fft + k]); };

        // Band 0 spans 0..74.5 Hz and peaks near 37 Hz; bin 1 (40 Hz) lies just
        // past the peak: (74.48 - 40) / 37.24 * 2 / 74.48.
        EXPECT_NEAR(at(0, 1), 0.024862, 2e-6);
        // Bin 0 lies on the band's lower edge and bin 2, at 80 Hz, is beyond its upper one, so
        // both weights are exactly zero.
        EXPECT_EQ(at(0, 0), 0.0);
        EXPECT_EQ(at(0, 2), 0.0);
        // Highest band ends at Nyquist; top bin has weight 0.
        EXPECT_EQ(at(79, 200), 0.0);
        EXPECT_GT(at(79, 199), 0.0);

        // Keeps the largest error over the whole table, so a bad table gives one failure instead
        // of thousands.
        double worst = 0.0;
        for (int m = 0; m < n_mel; ++m)
            for (int k = 0; k < n_fft; ++k) worst = std::max(worst, std::abs(at(m, k) - slaney_weight(m, k)));
        EXPECT_LT(worst, 1e-6);
    }
}

// Returns the average speech probability over 512-sample windows, or 0 when there are none. Its
// checks are non-fatal, because ASSERT can't be used in a function that returns a value.
double mean_probability(whisper_vad_context *v, const std::vector<float> &pcm) {
    EXPECT_TRUE(whisper_vad_detect_speech(v, pcm.data(), int(pcm.size())));
    const int n = whisper_vad_n_probs(v);
    // Rounds up, so a partial last window counts: 48000 samples are 93.75 windows and must give 94
    // probabilities.
    EXPECT_EQ(n, int((pcm.size() + 511) / 512));
    const float *p = whisper_vad_probs(v);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        EXPECT_GE(p[i], 0.0f);
        EXPECT_LE(p[i], 1.0f);
        sum += p[i];
    }
    return n > 0 ? sum / n : 0.0;
}

TEST(SileroVad, TellsSpeechFromSilence) {
    Vad v = load_vad();
    ASSERT_TRUE(v);
    const double speech = mean_probability(v.get(), Audio::speech);
    const double silence = mean_probability(v.get(), std::vector<float>(3 * kSampleRate, 0.0f));
    // Low-level noise is not speech either.
    std::vector<float> noise(3 * kSampleRate);
    uint32_t r = 12345;
    for (float &x : noise) {
        // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same noise on every
        // run. The top 24 bits fit a float exactly and scale to 0..1, which the next line turns
        // into samples within ±0.001.
        r = r * 1664525u + 1013904223u;
        x = (float(r >> 8) / float(1 << 24) - 0.5f) * 0.002f;
    }
    const double hiss = mean_probability(v.get(), noise);
    EXPECT_GT(speech, 0.5);
    EXPECT_LT(silence, 0.1);
    EXPECT_LT(hiss, 0.1);
}

}  // namespace
