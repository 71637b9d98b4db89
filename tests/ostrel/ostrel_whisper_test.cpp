// Encoder hook inside whisper.cpp, driven through whisper.cpp's own API with
// the stand-in dispatch library.

#include "whisper.h"
#include "ostrel/whisper-ostrel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Held around each access to g_log, because the two-model test runs contexts on two threads and
// either may log through the callback.
std::mutex g_log_mutex;
// Log lines in arrival order, each with its level. SetUp empties it, and tests that load several
// times in one body empty it again, since expect_load_fails compares the whole error-level text.
std::vector<std::pair<ggml_log_level, std::string>> g_log;

// The text is copied into the string, so the entry stays valid after the callback returns. A null
// text is stored as an empty line, because constructing std::string from a null pointer is
// undefined.
void capture_log(ggml_log_level level, const char * text, void *) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.emplace_back(level, text ? text : "");
}

// Joins the lines of exactly this level with nothing between them, so comparing the result with
// one expected line also proves that no other line of that level was logged.
std::string log_text(ggml_log_level level) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string out;
    for (const auto & [l, t] : g_log) {
        if (l == level) {
            out += t;
        }
    }
    return out;
}

// A file that cannot be opened gives an empty string, not an error, so a test that expects text
// from it fails at its comparison.
std::string read_file(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string & hay, const std::string & needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// Redirects file descriptor 2 into a file while alive.
class StderrCapture {
public:
    // stderr is flushed before the switch so that text buffered earlier goes to the old target.
    // The descriptor is duplicated first, since dup2 replaces what 2 refers to. After dup2,
    // descriptor 2 keeps the file open by itself and fd can be closed.
    explicit StderrCapture(fs::path path) : path_(std::move(path)) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Puts the old descriptor back and returns all that was captured. Setting saved_ to -1 makes
    // later calls skip the restore and only read the file again, which is why the destructor may
    // run after an explicit call. The flush must come before dup2, or buffered text would land in
    // the restored stderr.
    std::string finish() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return read_file(path_);
    }
    // Restores stderr when a failed ASSERT leaves the test before finish() was called.
    ~StderrCapture() { finish(); }

private:
    fs::path path_;
    int saved_ = -1;
};

// Value of IEEE half-precision bits, decoded independently of ggml.
double half_value(uint16_t h) {
    const int sign = (h >> 15) ? -1 : 1;
    const int exp  = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    // Zero and the subnormals have no implicit leading 1: 0x0001 is 2^-24. For 0x8000 the product
    // -1 * 0.0 keeps the minus sign of zero.
    if (exp == 0) {
        return sign * std::ldexp((double) mant, -24);
    }
    if (exp == 31) {
        return mant ? NAN : sign * INFINITY;
    }
    // 1024 is the implicit leading 1 moved up by the 10 mantissa bits, and 25 is the exponent bias
    // 15 plus those 10 bits.
    return sign * std::ldexp((double) (1024 + mant), exp - 25);
}

// Hashes the values byte by byte in memory order, with unsigned wraparound, and prints 16 hex
// digits padded with zeros. LoadCompilesOnceAndFreeReleases compares the text with the hash in the
// library's call log, so both must use the same constants and byte order.
std::string fnv_hex(const std::vector<uint16_t> & v) {
    uint64_t h = 1469598103934665603ULL;
    const auto * p = reinterpret_cast<const unsigned char *>(v.data());
    for (size_t i = 0; i < 2*v.size(); ++i) {
        h = (h ^ p[i]) * 1099511628211ULL;
    }
    // Sixteen digits and the terminating NUL.
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long) h);
    return buf;
}

struct ModelDims {
    int n_ctx = 0;
    int n_mels = 0;
    int n_state = 0;
};

// The model is read once per process and the result is shared by all tests. Loading without a
// state is enough for the dimensions and stays clear of whisper_init_state, where the hook reports
// its loading. If the model cannot be read the fields stay 0, which SetUp turns into a failure.
ModelDims model_dims() {
    static ModelDims dims = [] {
        ModelDims d;
        whisper_context * ctx = whisper_init_from_file_with_params_no_state(OSTREL_TEST_MODEL, whisper_context_default_params());
        if (ctx != nullptr) {
            d.n_ctx   = whisper_model_n_audio_ctx(ctx);
            d.n_mels  = whisper_model_n_mels(ctx);
            d.n_state = whisper_model_n_audio_state(ctx);
            whisper_free(ctx);
        }
        return d;
    }();
    return dims;
}

// Three seconds of a rising tone with a slow tremolo: enough to drive one
// encoder pass and a short decode.
std::vector<float> test_audio(double base_hz) {
    std::vector<float> pcm(16000*3);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = i / 16000.0;
        pcm[i] = (float) (0.3*std::sin(2*M_PI*(base_hz + 40*t)*t)*(0.6 + 0.4*std::sin(2*M_PI*3*t)));
    }
    return pcm;
}

class OstrelTest : public ::testing::Test {
protected:
    // Gives each test its own folder, a cleared environment and an empty log. The environment
    // belongs to the process, so a variable set by an earlier test would otherwise still be in
    // force. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        char tmpl[] = "/tmp/ostrel-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        calls_ = tmp_ / "calls.log";
        for (const char * name : { "OSTREL_ENCODER", "OSTREL_DYLIB", "NUVEK_STANDIN_OUTPUT", "NUVEK_STANDIN_FAIL_COMPILE" }) {
            unsetenv(name);
        }
        setenv("NUVEK_STANDIN_LOG", calls_.c_str(), 1);
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        whisper_log_set(capture_log, nullptr);
        dims_ = model_dims();
        ASSERT_GT(dims_.n_ctx, 0) << "cannot read " << OSTREL_TEST_MODEL;
        // The mel has two frames for each audio context position. With 1500 positions and 80 bins
        // that is 2 * 1500 * 80 = 240000 values. The cast comes first so that the product is
        // computed in size_t.
        mel_count_ = (size_t) 2*dims_.n_ctx*dims_.n_mels;
        out_count_ = (size_t) dims_.n_state*dims_.n_ctx;
    }

    // The error_code overload does not throw on a file system error, so a failed cleanup cannot
    // fail the test.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }

    // An encoder folder whose ports.txt is `ports` and whose pos.f16 holds
    // `pos_values` values (a ramp of half-precision bit patterns).
    fs::path make_folder(const std::string & name, const std::string & ports, size_t pos_values) {
        const fs::path dir = tmp_ / name;
        fs::create_directories(dir / "cache");
        if (!ports.empty()) {
            std::ofstream(dir / "ports.txt") << ports;
        }
        std::ofstream(dir / "model.mil") << "program(encoder)\n";
        pos_bits_.assign(pos_values, 0);
        for (size_t i = 0; i < pos_values; ++i) {
            // The remainder is at most 976, below the 1024 steps of one exponent, so the values
            // run from 0.125 to under 0.25 and are all finite. The first 977 differ from each
            // other, so a shifted or reordered read changes the hash.
            pos_bits_[i] = (uint16_t) (0x3000 + (i % 977));
        }
        std::ofstream(dir / "pos.f16", std::ios::binary)
            .write(reinterpret_cast<const char *>(pos_bits_.data()), (std::streamsize) (2*pos_values));
        return dir;
    }

    // Three records of name and value count, in the order mel input, positional input, encoder
    // output. The counts are numbers of values, while the compile call in the log shows bytes,
    // which is twice as much.
    std::string ports_for(size_t mel, size_t pos, size_t out) const {
        return "mel_in " + std::to_string(mel) + "\npos_in " + std::to_string(pos) + "\nenc_out " + std::to_string(out) + "\n";
    }

    // A folder that matches the test model.
    fs::path good_folder(const std::string & name = "enc") {
        return make_folder(name, ports_for(mel_count_, kPos, out_count_), kPos);
    }

    // Must run before load(). A null `dylib` leaves OSTREL_DYLIB as it is, which after SetUp means
    // unset.
    void use_hook(const fs::path & folder, const char * dylib = OSTREL_STANDIN) {
        setenv("OSTREL_ENCODER", folder.c_str(), 1);
        if (dylib != nullptr) {
            setenv("OSTREL_DYLIB", dylib, 1);
        }
    }

    // Returns null when the load fails, and otherwise a context that the caller must pass to
    // whisper_free. The GPU is off so that whisper.cpp's own part of the work runs on the CPU.
    whisper_context * load() {
        whisper_context_params p = whisper_context_default_params();
        p.use_gpu = false;
        return whisper_init_from_file_with_params(OSTREL_TEST_MODEL, p);
    }

    // Reads the file anew on each call, so the result is a snapshot of the calls made so far. With
    // no file the list is empty.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(calls_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> calls_starting(const std::string & prefix) const {
        std::vector<std::string> out;
        for (const auto & l : calls()) {
            // rfind with position 0 can match only at the start of the line, so it tests for a
            // prefix without scanning the rest.
            if (l.rfind(prefix, 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }

    // Expects a failed model load reported by the error-level line alone
    // (plus `hook_message` on standard error, when given).
    void expect_load_fails(const fs::path & folder, const std::string & hook_message) {
        StderrCapture cap(tmp_ / "stderr.txt");
        whisper_context * ctx = load();
        const std::string err = cap.finish();
        EXPECT_EQ(ctx, nullptr);
        // Does nothing for the expected null, and releases the context if the load succeeded
        // against expectation.
        whisper_free(ctx);
        EXPECT_EQ(err, hook_message);
        EXPECT_EQ(log_text(GGML_LOG_LEVEL_ERROR),
                  "whisper_init_state: failed to load Ostrel encoder from '" + folder.string() + "'\n");
        const std::string info = log_text(GGML_LOG_LEVEL_INFO);
        EXPECT_NE(info.find("whisper_init_state: loading Ostrel encoder from '" + folder.string() + "'\n"), std::string::npos);
        // This line is expected even in cases that fail before any compile call, because it is
        // logged before the hook starts its work.
        EXPECT_NE(info.find("whisper_init_state: compiling for the ANE (one time) ...\n"), std::string::npos);
        EXPECT_EQ(info.find("Ostrel encoder loaded"), std::string::npos);
    }

    // Logits of the first decoder step after one encoder pass over a mel
    // spectrogram filled by `value(frame, bin)`.
    template <typename F>
    std::vector<float> logits_for(whisper_context * ctx, F value) {
        const int n_len = 2*dims_.n_ctx;
        std::vector<float> mel((size_t) n_len*dims_.n_mels);
        for (int j = 0; j < dims_.n_mels; ++j) {
            for (int i = 0; i < n_len; ++i) {
                // The layout is all frames of bin 0, then all frames of bin 1, and so on. With
                // n_len 3000, frame 5 of bin 2 is at 6005.
                mel[(size_t) j*n_len + i] = value(i, j);
            }
        }
        EXPECT_EQ(whisper_set_mel(ctx, mel.data(), n_len, dims_.n_mels), 0);
        EXPECT_EQ(whisper_encode(ctx, 0, 2), 0);
        const whisper_token sot = whisper_token_sot(ctx);
        EXPECT_EQ(whisper_decode(ctx, &sot, 1, 0, 2), 0);
        const float * logits = whisper_get_logits(ctx);
        // The logits belong to the context and are overwritten by the next decode, so they are
        // copied out. One decoded token gives one row of n_vocab values.
        return std::vector<float>(logits, logits + whisper_n_vocab(ctx));
    }

    // Greedy decoding with fixed settings, so equal encoder output gives equal text. Tests rely on
    // one encoder pass per call when they count execute lines or error messages.
    std::string transcribe(whisper_context * ctx, const std::vector<float> & pcm) {
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.n_threads = 2;
        p.language = "en";
        p.no_timestamps = true;
        p.single_segment = true;
        p.print_progress = false;
        p.print_realtime = false;
        p.print_timestamps = false;
        p.print_special = false;
        p.temperature_inc = 0.0f; // no fallback passes: one encoder pass per call
        EXPECT_EQ(whisper_full(ctx, p, pcm.data(), (int) pcm.size()), 0);
        std::string text;
        for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
            text += whisper_full_get_segment_text(ctx, i);
        }
        return text;
    }

    // Number of positional values that the folders for whole-model tests declare. It is
    // independent of the model's dimensions.
    static constexpr size_t kPos = 320;

    fs::path tmp_;
    fs::path calls_;
    ModelDims dims_;
    size_t mel_count_ = 0;
    size_t out_count_ = 0;
    std::vector<uint16_t> pos_bits_;
};

TEST_F(OstrelTest, HookOffLoadsNoLibraryAndRunsTheOwnEncoder) {
    good_folder();
    setenv("OSTREL_DYLIB", OSTREL_STANDIN, 1); // only OSTREL_ENCODER switches the hook on

    StderrCapture cap(tmp_ / "stderr.txt");
    whisper_context * ctx = load();
    ASSERT_NE(ctx, nullptr);
    const std::string a = transcribe(ctx, test_audio(300));
    const std::string b = transcribe(ctx, test_audio(300));
    const auto la = logits_for(ctx, [](int i, int j) { return std::sin(0.01*i*(j + 1)); });
    const auto lb = logits_for(ctx, [](int i, int j) { return std::cos(0.02*i + j); });
    whisper_free(ctx);
    const std::string err = cap.finish();

    EXPECT_EQ(err.find("ostrel"), std::string::npos);
    EXPECT_FALSE(fs::exists(calls_)) << "the dispatch library was loaded";
    const std::string info = log_text(GGML_LOG_LEVEL_INFO);
    EXPECT_EQ(info.find("Ostrel"), std::string::npos);
    // This buffer is reported when whisper.cpp allocates its own encoder graph. With the hook on
    // the same line must be absent.
    EXPECT_NE(info.find("compute buffer (encode)"), std::string::npos);
    EXPECT_EQ(a, b);
    EXPECT_NE(la, lb) << "the own encoder must see the mel input";
}

TEST_F(OstrelTest, DylibUnsetFailsTheLoad) {
    const fs::path folder = good_folder();
    // The null argument keeps OSTREL_DYLIB unset while the encoder folder is valid, so the missing
    // library path is the sole cause of the failure.
    use_hook(folder, nullptr);
    expect_load_fails(folder, "ostrel: set OSTREL_DYLIB to libnuvek_dispatch.dylib\n");
    EXPECT_FALSE(fs::exists(calls_));
}

TEST_F(OstrelTest, LibraryThatDoesNotLoadFailsTheLoad) {
    const fs::path folder = good_folder();
    const std::string missing = (tmp_ / "no-such-library.so").string();
    use_hook(folder, missing.c_str());

    StderrCapture cap(tmp_ / "stderr.txt");
    whisper_context * ctx = load();
    const std::string err = cap.finish();
    EXPECT_EQ(ctx, nullptr);
    // The text after the prefix comes from the platform's loader and differs between systems, so
    // only its presence and the final newline are checked. That is also why expect_load_fails,
    // which compares the whole text, is not used here.
    const std::string prefix = "ostrel: dlopen(" + missing + ") failed: ";
    ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_GT(err.size(), prefix.size() + 1) << "the loader's error text follows";
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(log_text(GGML_LOG_LEVEL_ERROR), "whisper_init_state: failed to load Ostrel encoder from '" + folder.string() + "'\n");
}

TEST_F(OstrelTest, MissingEntryPointClosesTheLibrary) {
    const fs::path folder = good_folder();
    use_hook(folder, OSTREL_STANDIN_NOEXEC);
    expect_load_fails(folder, "ostrel: missing dispatch symbols\n");
    // Load followed by unload, with nothing between, shows that the library was opened and closed
    // again without a call into it.
    EXPECT_EQ(calls(), (std::vector<std::string>{ "load", "unload" }));
}

TEST_F(OstrelTest, NoPortsFileFailsBeforeCompiling) {
    const fs::path folder = make_folder("enc", "", kPos);
    use_hook(folder);
    expect_load_fails(folder, "ostrel: no ports.txt in " + folder.string() + "\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{ "load", "unload" }));
}

TEST_F(OstrelTest, MalformedPortsFailSilently) {
    // One character over the longest accepted name: LoadCompilesOnceAndFreeReleases loads with
    // 255.
    const std::string long_name(256, 'p');
    const std::vector<std::pair<const char *, std::string>> cases = {
        { "two records",      "mel_in 10\npos_in 20\n" },
        { "blank",            " \n" },
        { "count missing",    "mel_in 10\npos_in 20\nenc_out\n" },
        { "count not digits", "mel_in 10\npos_in twenty\nenc_out 30\n" },
        { "negative count",   "mel_in -10\npos_in 20\nenc_out 30\n" },
        { "count overflows",  "mel_in 99999999999999999999999\npos_in 20\nenc_out 30\n" },
        { "name too long",    long_name + " 10\npos_in 20\nenc_out 30\n" },
    };
    int i = 0;
    for (const auto & [what, ports] : cases) {
        SCOPED_TRACE(what);
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        // Removes the calls of the previous case, so that the expected list describes this case
        // alone.
        fs::remove(calls_);
        const fs::path folder = make_folder("enc" + std::to_string(i++), ports, kPos);
        use_hook(folder);
        expect_load_fails(folder, "");
        EXPECT_EQ(calls(), (std::vector<std::string>{ "load", "unload" }));
    }
}

TEST_F(OstrelTest, CompileFailureFailsTheLoadWithoutRelease) {
    const fs::path folder = good_folder();
    use_hook(folder);
    setenv("NUVEK_STANDIN_FAIL_COMPILE", "1", 1);
    expect_load_fails(folder, "ostrel: compile failed\n");
    const auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    // A compile result of 0 means that there is no program, so the log must go straight from
    // compile to unload with no release.
    EXPECT_EQ(c[1].substr(c[1].size() - 5), " -> 0");
    EXPECT_EQ(c[2], "unload");
    EXPECT_TRUE(calls_starting("release").empty());
}

TEST_F(OstrelTest, ShortOrMissingPositionsReleaseTheProgram) {
    for (bool missing : { false, true }) {
        SCOPED_TRACE(missing ? "pos.f16 missing" : "pos.f16 one value short");
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        fs::remove(calls_);
        // ports.txt declares 320 values but the file holds 319, which is 638 bytes instead of 640.
        // The positions are read after compiling, so this failure happens with a live program that
        // has to be released.
        const fs::path folder = make_folder(missing ? "gone" : "short", ports_for(mel_count_, kPos, out_count_), kPos - 1);
        if (missing) {
            fs::remove(folder / "pos.f16");
        }
        use_hook(folder);
        expect_load_fails(folder, "ostrel: pos.f16 read failed\n");
        const auto c = calls();
        ASSERT_EQ(c.size(), 4u);
        EXPECT_EQ(c[0], "load");
        EXPECT_EQ(c[1].rfind("compile ", 0), 0u);
        // The compile line ends in " -> " and the program's id, so the text after the last space
        // is the id that release must name.
        const std::string id = c[1].substr(c[1].rfind(' ') + 1);
        EXPECT_NE(id, "0");
        EXPECT_EQ(c[2], "release " + id);
        EXPECT_EQ(c[3], "unload");
    }
}

TEST_F(OstrelTest, LoadCompilesOnceAndFreeReleases) {
    // records on one line, a name of the longest allowed length, and bytes
    // beyond the positional values
    const std::string name255(255, 'm');
    // Two spaces, a tab and single spaces separate the fields, and a fourth record follows the
    // three needed ones. The load must accept all of this and ignore the extra record.
    const fs::path folder = make_folder("enc", name255 + " " + std::to_string(mel_count_) + "  pos_in\t" +
                                               std::to_string(kPos) + " enc_out " + std::to_string(out_count_) + " extra 7\n",
                                        kPos);
    std::ofstream(folder / "pos.f16", std::ios::binary | std::ios::app) << "tail";
    use_hook(folder);

    StderrCapture cap(tmp_ / "stderr.txt");
    whisper_context * ctx = load();
    const std::string err_load = cap.finish();
    ASSERT_NE(ctx, nullptr) << err_load;

    EXPECT_EQ(err_load, "ostrel: encoder ready (mel=" + name255 + " pos=pos_in out=enc_out)\n");
    const std::string info = log_text(GGML_LOG_LEVEL_INFO);
    EXPECT_NE(info.find("whisper_init_state: loading Ostrel encoder from '" + folder.string() + "'\n"), std::string::npos);
    EXPECT_NE(info.find("whisper_init_state: compiling for the ANE (one time) ...\n"), std::string::npos);
    EXPECT_NE(info.find("whisper_init_state: Ostrel encoder loaded\n"), std::string::npos);
    EXPECT_NE(info.find("compute buffer (conv)"), std::string::npos);
    // The convolution buffer is still allocated with the hook on, but no buffer for the own
    // encoder graph is.
    EXPECT_EQ(info.find("compute buffer (encode)"), std::string::npos);
    EXPECT_EQ(log_text(GGML_LOG_LEVEL_ERROR), "");

    // Compile gets sizes in bytes and set gets a count of values: pos_in is 640 in the first and
    // 320 in the second. The hash covers the declared values alone, so the appended bytes must not
    // reach the library.
    const std::vector<std::string> expected = {
        "load",
        "compile " + (folder / "model.mil").string() + " " + (folder / "cache").string() + " 4 2 " + name255 + "=" +
            std::to_string(2*mel_count_) + " pos_in=" + std::to_string(2*kPos) + " 1 enc_out=" +
            std::to_string(2*out_count_) + " -> 1",
        "set 1 pos_in " + std::to_string(kPos) + " " + fnv_hex(pos_bits_),
    };
    EXPECT_EQ(calls(), expected);

    whisper_free(ctx);
    auto after = expected;
    after.push_back("release 1");
    // The program has to be released while the library is still loaded, so unload comes last.
    after.push_back("unload");
    EXPECT_EQ(calls(), after);
}

TEST_F(OstrelTest, EncoderOutputIsTheLibrarysAndTheOwnEncoderNeverRuns) {
    use_hook(good_folder());
    whisper_context * ctx = load();
    ASSERT_NE(ctx, nullptr);

    auto ramp  = [](int i, int j) { return (float) std::sin(0.01*i*(j + 1)); };
    auto waves = [](int i, int j) { return (float) std::cos(0.02*i + j); };

    // A library output that ignores the mel: whisper.cpp's result must not
    // depend on the mel either, so neither the convolution nor the encoder ran.
    setenv("NUVEK_STANDIN_OUTPUT", "const:3a00", 1); // 0.75
    const auto c1 = logits_for(ctx, ramp);
    const auto c2 = logits_for(ctx, waves);
    EXPECT_EQ(c1, c2);

    // The output that reaches the cross-attention is the one returned: an
    // echo of a uniform 0.75 mel equals the constant 0.75 output, and a
    // different constant changes the result.
    setenv("NUVEK_STANDIN_OUTPUT", "echo", 1);
    // A uniform mel makes the comparison independent of how echo lays out the input in an output
    // of another size.
    const auto e = logits_for(ctx, [](int, int) { return 0.75f; });
    EXPECT_EQ(e, c1);
    setenv("NUVEK_STANDIN_OUTPUT", "const:b800", 1); // -0.5
    EXPECT_NE(logits_for(ctx, ramp), c1);

    whisper_free(ctx);

    // each pass: the mel goes in, then execute, then the output comes back;
    // the positional input was set once, at load
    std::vector<std::string> pass;
    for (const auto & l : calls()) {
        if (l.rfind("set ", 0) == 0 || l.rfind("execute ", 0) == 0 || l.rfind("get ", 0) == 0) {
            std::istringstream words(l);
            std::string w, head;
            for (int k = 0; k < 3 && words >> w; ++k) {
                // Keeps the call, the program id and the port name, and drops the count and the
                // hash, which vary with the input. "set 1 mel_in 240000 ..." becomes "set 1
                // mel_in".
                head += (k ? " " : "") + w;
            }
            pass.push_back(head);
        }
    }
    std::vector<std::string> expected = { "set 1 pos_in" };
    // Four passes, one for each logits_for call above.
    for (int i = 0; i < 4; ++i) {
        expected.insert(expected.end(), { "set 1 mel_in", "execute 1", "get 1 enc_out" });
    }
    EXPECT_EQ(pass, expected);
    EXPECT_EQ(calls_starting("set 1 mel_in " + std::to_string(mel_count_)).size(), 4u);
    EXPECT_EQ(calls_starting("get 1 enc_out " + std::to_string(out_count_)).size(), 4u);
}

TEST_F(OstrelTest, TranscriptionFollowsTheLibrarysOutput) {
    use_hook(good_folder());
    whisper_context * ctx = load();
    ASSERT_NE(ctx, nullptr);

    setenv("NUVEK_STANDIN_OUTPUT", "const:3c00", 1);
    StderrCapture cap(tmp_ / "stderr.txt");
    const std::string a = transcribe(ctx, test_audio(220));
    const std::string b = transcribe(ctx, test_audio(700));
    cap.finish();
    EXPECT_EQ(a, b) << "the text depends on the audio only through the library";
    // One execute for each transcription. Without this count, equal texts could also come from a
    // library that was never called.
    EXPECT_EQ(calls_starting("execute 1").size(), 2u);
    whisper_free(ctx);
}

TEST_F(OstrelTest, MelSizeMismatchLoadsAndReportsEveryPass) {
    // One value more than the model delivers. The load accepts it, because the size is compared
    // when a mel is passed in, not when ports.txt is read.
    use_hook(make_folder("enc", ports_for(mel_count_ + 1, kPos, out_count_), kPos));
    whisper_context * ctx = load();
    ASSERT_NE(ctx, nullptr);

    StderrCapture cap(tmp_ / "stderr.txt");
    transcribe(ctx, test_audio(300));
    transcribe(ctx, test_audio(400));
    const std::string err = cap.finish();
    whisper_free(ctx);

    const std::string msg = "ostrel: mel size " + std::to_string(mel_count_) + " != " + std::to_string(mel_count_ + 1) + "\n";
    // The message comes once per encoder pass and two transcriptions make two passes. transcribe
    // also expects whisper_full to return 0, so the mismatch is reported without failing the call.
    EXPECT_EQ(err, msg + msg);
    EXPECT_TRUE(calls_starting("execute").empty());
    EXPECT_TRUE(calls_starting("get").empty());
    EXPECT_EQ(calls_starting("set").size(), 1u) << "only the positional input";
}

TEST_F(OstrelTest, TwoModelsHaveTwoProgramsFreedSeparately) {
    use_hook(good_folder());
    whisper_context * a = load();
    whisper_context * b = load();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    // both handles may run at the same time
    std::string ta, tb;
    // Each thread uses its own context and writes its own string, so the two share nothing in the
    // test. The strings are read only after both joins.
    std::thread t1([&] { ta = transcribe(a, test_audio(300)); });
    std::thread t2([&] { tb = transcribe(b, test_audio(300)); });
    t1.join();
    t2.join();
    EXPECT_EQ(ta, tb);

    const auto compiles = calls_starting("compile ");
    ASSERT_EQ(compiles.size(), 2u);
    EXPECT_EQ(compiles[0].substr(compiles[0].size() - 5), " -> 1");
    EXPECT_EQ(compiles[1].substr(compiles[1].size() - 5), " -> 2");
    // One execute per id shows that each context ran its own program.
    EXPECT_EQ(calls_starting("execute 1").size(), 1u);
    EXPECT_EQ(calls_starting("execute 2").size(), 1u);

    whisper_free(a);
    // Freeing the first context must release program 1 alone and leave the library loaded for the
    // second. Unload is expected only after the last release.
    EXPECT_EQ(calls_starting("release "), (std::vector<std::string>{ "release 1" }));
    EXPECT_TRUE(calls_starting("unload").empty()) << "the second handle still holds the library";
    whisper_free(b);
    EXPECT_EQ(calls_starting("release "), (std::vector<std::string>{ "release 1", "release 2" }));
    EXPECT_EQ(calls().back(), "unload");
}

// whisper_ostrel_* directly: conversion and the size guards.
class OstrelHandleTest : public OstrelTest {};

TEST_F(OstrelHandleTest, HalfConversionRoundsToNearestEven) {
    struct Case { float in; uint16_t half; };
    // A half near 1 has steps of 2^-10, so 1 + 2^-11 lies midway between 0x3c00 and 0x3c01 and
    // goes to the even 0x3c00. At the top, 65520 is midway between 65504 and 65536, which is out
    // of range, so it becomes infinity while 65519 still rounds to 65504.
    const std::vector<Case> cases = {
        { 1.0f,                                   0x3c00 },
        { -2.5f,                                  0xc100 },
        { 0.1f,                                   0x2e66 },
        { -0.0f,                                  0x8000 },
        { 1.0f + std::ldexp(1.0f, -11),           0x3c00 }, // tie, down to even
        { 1.0f + 3*std::ldexp(1.0f, -11),         0x3c02 }, // tie, up to even
        { 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01 }, // above the tie
        { 1.0f + std::ldexp(1.0f, -11) - std::ldexp(1.0f, -20), 0x3c00 }, // below the tie
        { 65504.0f,                               0x7bff },
        { 65519.0f,                               0x7bff },
        { 65520.0f,                               0x7c00 }, // tie at the top rounds to infinity
        { 1e6f,                                   0x7c00 },
        { std::ldexp(1.0f, -24),                  0x0001 }, // smallest subnormal
        { std::ldexp(1.0f, -25),                  0x0000 }, // tie, down to zero
        { 3*std::ldexp(1.0f, -25),                0x0002 }, // tie, up to even
        { std::ldexp(1.0f, -14) - std::ldexp(1.0f, -25), 0x0400 }, // tie into the normals
    };
    const size_t n = cases.size();
    // Input and output have the same count, so echo returns each value at its own index. The ports
    // need not match the model, since the handle is used without whisper.cpp.
    const fs::path folder = make_folder("enc", ports_for(n, 4, n), 4);
    setenv("OSTREL_DYLIB", OSTREL_STANDIN, 1);
    setenv("NUVEK_STANDIN_OUTPUT", "echo", 1);

    StderrCapture cap(tmp_ / "stderr.txt");
    whisper_ostrel_context * h = whisper_ostrel_init(folder.c_str());
    // The streamed part is evaluated only when the check fails. It then restores stderr and shows
    // what the hook printed.
    ASSERT_NE(h, nullptr) << cap.finish();

    // No case gives -7, so an output element that was never written fails its comparison.
    std::vector<float> in, out(n, -7.0f);
    for (const auto & c : cases) {
        in.push_back(c.in);
    }
    whisper_ostrel_encode(h, n, 1, in.data(), out.data(), n);
    whisper_ostrel_free(h);
    cap.finish();

    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ((double) out[i], half_value(cases[i].half)) << "input " << cases[i].in;
        // Equality treats 0.0 and -0.0 as the same, so the sign needs its own check.
        EXPECT_EQ(std::signbit(out[i]), std::signbit(cases[i].in));
    }
}

TEST_F(OstrelHandleTest, SizeMismatchLeavesTheOutputUntouched) {
    const fs::path folder = make_folder("enc", ports_for(12, 4, 6), 4);
    setenv("OSTREL_DYLIB", OSTREL_STANDIN, 1);

    StderrCapture cap(tmp_ / "stderr.txt");
    whisper_ostrel_context * h = whisper_ostrel_init(folder.c_str());
    ASSERT_NE(h, nullptr);
    cap.finish();

    std::vector<float> in(12, 1.0f), out(8, -7.0f);
    StderrCapture cap2(tmp_ / "stderr2.txt");
    // `in` has 12 values while the call announces 16, so the size must be rejected before the
    // input is read.
    whisper_ostrel_encode(h, 4, 4, in.data(), out.data(), 6); // 16 mel values
    // 3 * 4 = 12 passes the mel check, so this call reaches the check of the output size and
    // prints the second message.
    whisper_ostrel_encode(h, 3, 4, in.data(), out.data(), 8); // output room of 8
    whisper_ostrel_encode(h, 6, 2, in.data(), out.data(), 6); // fits
    const std::string err = cap2.finish();
    whisper_ostrel_free(h);

    EXPECT_EQ(err, "ostrel: mel size 16 != 12\nostrel: output size 8 != 6\n");
    EXPECT_EQ(std::count(out.begin(), out.begin() + 6, 1.0f), 6);
    // The valid call writes 6 values. The last two still hold -7, so none of the three calls wrote
    // past the declared output.
    EXPECT_EQ(std::count(out.begin() + 6, out.end(), -7.0f), 2);
    EXPECT_EQ(calls_starting("execute").size(), 1u);
}

TEST_F(OstrelHandleTest, FreeOfNoneDoesNothing) {
    // No handle was ever created, so the absent call log shows that freeing null does not open the
    // library either.
    whisper_ostrel_free(nullptr);
    EXPECT_FALSE(fs::exists(calls_));
}

} // namespace
