// tolvan-whisper: streaming speech recognition on whisper.cpp.
//
// Reads 16 kHz mono s16le PCM on stdin, cuts it into utterances with a
// voice-activity detector, decodes partial and final text on worker lanes
// and writes one JSON event per line on stdout. Diagnostics go to stderr.
//
// Threads: the stdin reader, the segmenter (main thread), the live lane and,
// with a separate live model, the correction lane. Lock order is always the
// Shared mutex first, then the stdout lock.

#include "whisper.h"
#include "ggml-backend.h"

#include "RegularFile.h"
#include "UsableCores.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Constants

static constexpr int    kSampleRate          = 16000;
static constexpr int    kFrame               = 512;        // samples per VAD frame
// 512 / 16000. The clock, speech time and silence time all advance in this step, so it must change
// together with kFrame and the sample rate.
static constexpr double kFrameSec            = 0.032;
// An utterance opens at this higher threshold and stays open at the lower one, so a probability of
// 0.4 keeps speech going but does not start it.
static constexpr float  kOnsetThreshold      = 0.5f;
static constexpr float  kSpeechThreshold     = 0.35f;
// Not a whole number of frames: 4800 / 512 is 9 frames and 192 samples, which matters where
// frame_probs is filled.
static constexpr size_t kPreRoll             = 4800;       // 0.3 s
static constexpr size_t kForcedSplit         = 240000;     // 15 s
static constexpr size_t kSplitWindow         = 62;         // frames
// Speech is counted in frames of 0.032 s, so 8 frames (0.256 s) pass this limit and 7 (0.224 s) do
// not.
static constexpr double kMinSpeechQueue      = 0.25;
// Lower than kMinSpeechQueue: a partial may already be out for an utterance that is later dropped,
// which is why close_utterance then sends an empty one.
static constexpr double kMinSpeechPartial    = 0.15;
static constexpr float  kEnergyFloorStart    = 0.006f;
static constexpr float  kEnergyFactor        = 2.5f;
static constexpr size_t kReadBlock           = 3200;       // bytes, 0.1 s
static constexpr int    kMinDecodeSamples    = 17600;      // 1.1 s
// A longer line is taken in pieces of this many bytes, each handled as a term of its own.
static constexpr size_t kTermPiece           = 511;
// Checked without the ", " put before a term: a list of 790 bytes still takes an 8-byte term and
// ends at 800.
static constexpr size_t kTermBudget          = 798;
static constexpr size_t kTermFileLimit       = 16 << 20;   // bytes read of one term file

// ---------------------------------------------------------------------------
// Output

static std::mutex g_stdout_lock;

// The only writer of stdout during a run: one whole line, flushed.
static void emit_raw(const std::string & line) {
    // Text, newline and flush stay under one lock, so lines from the segmenter and the lanes
    // cannot mix and each goes out at once.
    std::lock_guard<std::mutex> lock(g_stdout_lock);
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

static std::string json_escape(const std::string & text) {
    std::string out;
    out.reserve(text.size() + 8);
    // unsigned char keeps bytes from 0x80 up out of the control-character branch, so UTF-8 passes
    // through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t";  break;
            case '\n': out += "\\n";  break;
            case '\r': out += "\\r";  break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// Times are written as printf's %g writes them.
static std::string format_time(double seconds) {
    char buf[64];
    // Six significant digits: 75.5 stays 75.5, 1234.5678 becomes 1234.57.
    snprintf(buf, sizeof(buf), "%g", seconds);
    return buf;
}

static void emit_error(const std::string & message) {
    emit_raw("{\"type\":\"error\",\"message\":\"" + json_escape(message) + "\"}");
}

static void emit_partial(const std::string & text) {
    emit_raw("{\"type\":\"partial\",\"text\":\"" + json_escape(text) + "\"}");
}

static std::string final_line(int64_t id, const std::string & text, double start, double end) {
    return "{\"type\":\"final\",\"id\":" + std::to_string(id) + ",\"text\":\"" + json_escape(text) +
           "\",\"start\":" + format_time(start) + ",\"end\":" + format_time(end) + "}";
}

static std::string revise_line(int64_t id, const std::string & text) {
    return "{\"type\":\"revise\",\"id\":" + std::to_string(id) + ",\"text\":\"" + json_escape(text) + "\"}";
}

static void log(const std::string & text) {
    std::string line = "[tolvan-whisper] " + text + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

// ---------------------------------------------------------------------------
// Options

struct Config {
    std::string model_path;
    std::string live_model_path;
    std::string vad_model_path;
    // Only "accurate" changes behaviour; other values run like "fast" and are echoed in the ready
    // line.
    std::string mode = "fast";
    std::string vocab_path;
    std::string prompt_terms_path;
    // Below 1 means automatic, which is also where text without leading digits ends up, as
    // parse_int_lenient gives 0 for it.
    int         n_threads = 0;
};

// The value after the first occurrence of `name`; an option in the last
// position has no value.
static const char * find_option(int argc, char ** argv, const char * name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return nullptr;
}

static bool has_argument(int argc, char ** argv, const char * name) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

// Leading blanks, an optional sign, then decimal digits; anything else, or a
// value outside the int range, gives 0.
static int parse_int_lenient(const char * s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') { neg = (*s == '-'); ++s; }
    long long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s - '0');
        // 2147483648 is let through for the negative sign and refused below without it. Returning
        // here also keeps v from overflowing on long digit strings.
        if (v > 2147483648LL) return 0;
        ++s;
    }
    if (neg) v = -v;
    if (v > 2147483647LL || v < -2147483648LL) return 0;
    // Reading stopped at the first non-digit, so "8x" gives 8 and "x8" gives 0.
    return static_cast<int>(v);
}

static Config parse_config(int argc, char ** argv) {
    Config cfg;
    if (const char * v = find_option(argc, argv, "--model"))        cfg.model_path = v;
    if (const char * v = find_option(argc, argv, "--live-model"))   cfg.live_model_path = v;
    if (const char * v = find_option(argc, argv, "--vad-model"))    cfg.vad_model_path = v;
    if (const char * v = find_option(argc, argv, "--vocab"))        cfg.vocab_path = v;
    if (const char * v = find_option(argc, argv, "--prompt-terms")) cfg.prompt_terms_path = v;
    if (const char * v = find_option(argc, argv, "--mode")) {
        if (*v) cfg.mode = v;
    }
    if (const char * v = find_option(argc, argv, "--threads")) {
        if (*v) cfg.n_threads = parse_int_lenient(v);
    }
    return cfg;
}

static std::string basename_of(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Leaves one core free but keeps at least 2 threads: 8 cores give 7, 2 give 2. Without a core
// count it halves the hardware threads: 8 give 4, and 0 or 1 give 1.
static int auto_thread_count(int physical_cores, unsigned hardware_threads) {
    if (physical_cores >= 1) return std::max(2, physical_cores - 1);
    return std::max(1, static_cast<int>(hardware_threads / 2));
}

// Decoding threads per lane at most: twice the hardware threads the process
// may use, and never more than ggml's own limit.
static int max_thread_count(unsigned hardware_threads) {
    const long twice = 2L * std::max(1u, hardware_threads);
    return static_cast<int>(std::min<long>(twice, GGML_MAX_N_THREADS));
}

// Set from the log callback and never cleared, so a failure in either model's load makes the ready
// line report no GPU.
static std::atomic<bool> gpu_init_failed{false};

// whisper.cpp accepts a file that ends before its tensors as an empty test
// model; the engine treats such a file as one that failed to load.
static std::atomic<bool> model_without_tensors{false};

// The first discrete GPU wins at once; the first integrated one is remembered and returned only if
// the list holds no discrete one. Empty means neither was found.
static std::string gpu_device_name() {
    std::string integrated;
    bool have_integrated = false;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char * desc = ggml_backend_dev_description(dev);
        std::string name = (desc && *desc) ? desc : (ggml_backend_dev_name(dev) ? ggml_backend_dev_name(dev) : "");
        enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU) return name;
        if (type == GGML_BACKEND_DEVICE_TYPE_IGPU && !have_integrated) {
            integrated = name;
            have_integrated = true;
        }
    }
    return integrated;
}

// Runs on whichever thread makes the library log, hence the atomic flags. Only error-level
// messages go on to stderr.
static void on_whisper_log(enum ggml_log_level level, const char * text, void * /*user_data*/) {
    if (!text) return;
    // These must match the library's wording: a message that no longer matches would leave the
    // flag unset.
    if (strstr(text, "failed to initialize Metal") || strstr(text, "failed to initialize GPU") ||
        strstr(text, "failed to initialize Vulkan")) {
        gpu_init_failed.store(true, std::memory_order_release);
    }
    if (strstr(text, "no tensors loaded from model file")) model_without_tensors.store(true);
    if (level == GGML_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
        fflush(stderr);
    }
}

// A stream over `file`'s descriptor, which it takes over; none without one.
static FILE * stream_of(RegularFile & file) {
    if (!file) return nullptr;
    // release() ends the RegularFile's ownership, so from here the descriptor has to be closed on
    // each path: by fclose through the stream, or by hand if fdopen fails.
    const int fd = file.release();
    FILE * f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

// ---------------------------------------------------------------------------
// Glossary prompt

// Reads one term file into the shared list; stops at the first term that
// does not fit the budget. Only a regular file is read, and only its first
// kTermFileLimit bytes, so a huge file cannot hold up start-up.
static void read_term_file(const std::string & path, std::vector<std::string> & taken, std::string & joined) {
    if (path.empty()) return;
    RegularFile file = RegularFile::open(path);
    FILE * f = stream_of(file);
    if (!f) return;
    std::string piece;
    size_t read_bytes = 0;
    bool eof = false;
    while (!eof) {
        piece.clear();
        // True only when the end of the file closed the piece, which tells a last line without a
        // newline from one cut by the byte limit.
        bool whole = false;
        while (piece.size() < kTermPiece) {
            if (read_bytes == kTermFileLimit) { eof = true; break; }
            int c = getc_unlocked(f);
            if (c == EOF) { eof = true; whole = true; break; }
            ++read_bytes;
            piece += static_cast<char>(c);
            if (c == '\n') break;
        }
        // A piece cut off by the read limit is not a line of the file.
        if (piece.empty() || (eof && !whole)) break;
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r' || piece.back() == ' ')) piece.pop_back();
        if (piece.empty() || piece[0] == '#') continue;
        if (piece[0] == '!') {
            piece.erase(0, 1);
            if (piece.empty()) continue;
        }
        // `taken` spans both files, so a term in the second file that the first already gave costs
        // no budget.
        if (std::find(taken.begin(), taken.end(), piece) != taken.end()) continue;
        if (joined.size() + piece.size() > kTermBudget) break;
        if (!joined.empty()) joined += ", ";
        joined += piece;
        taken.push_back(piece);
    }
    fclose(f);
}

static std::string build_prompt(const std::string & prompt_terms_path, const std::string & vocab_path) {
    std::vector<std::string> taken;
    std::string joined;
    // Read first, so its terms have first claim on the budget; the second file gets what is left.
    // A stop in the first file does not keep the second from being tried.
    read_term_file(prompt_terms_path, taken, joined);
    read_term_file(vocab_path, taken, joined);
    if (taken.empty()) return "";
    return "Glossary: " + joined + ".";
}

// ---------------------------------------------------------------------------
// Transcription pass and output cleaning

struct DecodeOptions {
    // decode_params hands whisper.cpp a pointer into this string, so the options must live until
    // the decode returns.
    std::string prompt;
    int  n_threads      = 1;
    int  beam_size      = 1;
    bool single_segment = false;
    // Decides what a repeat loop becomes: collapsed text when true, no text when false.
    bool final_pass     = false;
};

// Runs whisper_full and collects the segment texts; 0 on success.
using DecodeFn = std::function<int(whisper_context *, const whisper_full_params &, const std::vector<float> &,
                                   std::vector<std::string> &)>;

static int decode_with_whisper(whisper_context * ctx, const whisper_full_params & params,
                               const std::vector<float> & samples, std::vector<std::string> & segments) {
    if (whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())) != 0) return -1;
    const int n = whisper_full_n_segments(ctx);
    for (int i = 0; i < n; ++i) {
        if (const char * text = whisper_full_get_segment_text(ctx, i)) segments.emplace_back(text);
    }
    return 0;
}

// Tests replace this with a scripted decoder.
static DecodeFn g_decode = decode_with_whisper;

static std::vector<std::string> split_words(const std::string & text) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            if (!cur.empty()) { words.push_back(cur); cur.clear(); }
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}

// Makes words comparable: "Stop," and "stop" both become "stop". Bytes from 0x80 up are kept, so
// words in other scripts do not all shrink to nothing.
static std::string normalise_word(const std::string & word) {
    std::string out;
    for (unsigned char c : word) {
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) out += static_cast<char>(c);
    }
    return out;
}

// First run of repeated n-grams: n from 1 to 10, then start i. On success
// `start`, `n` and `copies` describe it.
static bool find_repeat_run(const std::vector<std::string> & norm, size_t & start, size_t & n, size_t & copies) {
    const size_t W = norm.size();
    // Short n first, so six equal words are reported as one word times 6 and not as a pair times
    // 3.
    for (size_t len = 1; len <= 10; ++len) {
        // A single word must come 4 times, a phrase 3: "no no no" passes as speech, "no no no no"
        // and "thank you thank you thank you" are runs.
        const size_t t = len == 1 ? 4 : 3;
        for (size_t i = 0; i + len * t <= W; ++i) {
            size_t c = 1;
            while (i + (c + 1) * len <= W &&
                   std::equal(norm.begin() + i, norm.begin() + i + len, norm.begin() + i + c * len)) {
                ++c;
            }
            if (c >= t) {
                start = i;
                n = len;
                copies = c;
                return true;
            }
        }
    }
    return false;
}

static std::vector<std::string> normalise_words(const std::vector<std::string> & words) {
    std::vector<std::string> norm;
    norm.reserve(words.size());
    for (const auto & w : words) norm.push_back(normalise_word(w));
    return norm;
}

static bool is_repeat_loop(const std::string & text, double seconds) {
    const std::vector<std::string> words = split_words(text);
    // More words than the clip is likely to hold: 2 s allow 20, so 21 count as a loop even without
    // a repeat.
    if (static_cast<double>(words.size()) > 7.0 * seconds + 6.0) return true;
    size_t i, n, c;
    return find_repeat_run(normalise_words(words), i, n, c);
}

static std::string collapse_loops(const std::string & text) {
    std::vector<std::string> words = split_words(text);
    size_t i, n, c;
    // Normalised anew each round, since erasing shifts positions and can bring a new run together.
    // A round removes at least three words, so the loop ends.
    while (find_repeat_run(normalise_words(words), i, n, c)) {
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(i + n),
                    words.begin() + static_cast<std::ptrdiff_t>(i + c * n));
    }
    std::string out;
    for (size_t k = 0; k < words.size(); ++k) {
        if (k) out += ' ';
        out += words[k];
    }
    return out;
}

static std::string trim_text(const std::string & text) {
    const char * ws = " \t\n\r";
    size_t b = text.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

// Only the outer characters count: "[music]" and "(a) or (b)" are both taken as annotations. The
// text must already be trimmed.
static bool is_annotation(const std::string & t) {
    if (t.empty()) return false;
    const char f = t.front(), l = t.back();
    return (f == '[' && l == ']') || (f == '(' && l == ')') || (f == '*' && l == '*');
}

static whisper_full_params decode_params(const DecodeOptions & options, double seconds) {
    whisper_full_params p = whisper_full_default_params(options.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH
                                                                               : WHISPER_SAMPLING_GREEDY);
    p.translate        = false;
    // Each decode stands alone: text from an earlier utterance, or from an earlier partial of the
    // same one, is not fed back as context.
    p.no_context       = true;
    p.no_timestamps    = true;
    p.single_segment   = options.single_segment;
    p.print_special    = false;
    p.print_progress   = false;
    p.print_realtime   = false;
    p.print_timestamps = false;
    p.suppress_blank   = true;
    p.n_threads        = options.n_threads;
    // Caps the tokens by the length of the clip, so a runaway decode stops early: 2.5 s allow 30 +
    // 12 = 42.
    p.max_tokens       = static_cast<int>(seconds * 12.0) + 12;
    if (options.beam_size > 1) p.beam_search.beam_size = options.beam_size;
    // With no temperature step whisper.cpp does not decode again when a result scores badly, so a
    // live pass costs one decode.
    if (options.single_segment) p.temperature_inc = 0.0f;
    if (!options.prompt.empty()) p.initial_prompt = options.prompt.c_str();
    return p;
}

// Shared by both lanes. Empty text means there is nothing to show, be it no audio, a failed
// decode, an annotation or a dropped loop; callers do not write it as a result.
static std::string transcribe(whisper_context * ctx, const std::vector<float> & samples, const DecodeOptions & options) {
    if (samples.empty()) return "";
    // Taken from the unpadded clip, as both the token cap and the word-rate test need the real
    // length.
    const double seconds = static_cast<double>(samples.size()) / kSampleRate;

    std::vector<float> padded;
    const std::vector<float> * input = &samples;
    if (samples.size() < static_cast<size_t>(kMinDecodeSamples)) {
        padded = samples;
        padded.resize(kMinDecodeSamples, 0.0f);
        input = &padded;
    }

    const whisper_full_params params = decode_params(options, seconds);
    std::vector<std::string> segments;
    if (g_decode(ctx, params, *input, segments) != 0) {
        emit_error("whisper_full failed");
        return "";
    }

    std::string text;
    for (const auto & s : segments) text += s;
    text = trim_text(text);
    if (text.empty()) return "";
    if (is_annotation(text)) return "";
    if (!is_repeat_loop(text, seconds)) return text;

    log("dropped a repeat loop from " + std::to_string(text.size()) + " chars of output");
    // A final is the sentence's first lasting text, so it keeps one copy of the loop. A live or
    // correction pass gives nothing, which leaves the text already sent in place.
    return options.final_pass ? collapse_loops(text) : "";
}

// ---------------------------------------------------------------------------
// Audio intake

static std::mutex              g_audio_lock;
static std::condition_variable g_audio_cv;
static std::vector<float>      g_audio;
static std::atomic<bool>       stdin_eof{false};

// Converts a block of little-endian s16 bytes; `carry` holds an odd byte
// from the previous block (-1 when none) and receives this block's.
static void pcm_to_floats(const unsigned char * data, size_t n, int & carry, std::vector<float> & out) {
    size_t i = 0;
    if (carry >= 0 && n > 0) {
        // Example: bytes 01 02 03 give the sample 0x0201 = 513 and leave carry = 3; a next block
        // starting with 04 first yields 0x0403 = 1027.
        int16_t s = static_cast<int16_t>(static_cast<uint16_t>(carry) | (static_cast<uint16_t>(data[0]) << 8));
        out.push_back(static_cast<float>(s) / 32768.0f);
        carry = -1;
        i = 1;
    }
    for (; i + 1 < n; i += 2) {
        int16_t s = static_cast<int16_t>(static_cast<uint16_t>(data[i]) | (static_cast<uint16_t>(data[i + 1]) << 8));
        out.push_back(static_cast<float>(s) / 32768.0f);
    }
    if (i < n) carry = data[i];
}

static void read_stdin_loop() {
    unsigned char block[kReadBlock];
    int carry = -1;
    std::vector<float> samples;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, block, sizeof(block));
        // A signal is not the end of input; other errors are handled like end of file.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        samples.clear();
        pcm_to_floats(block, static_cast<size_t>(got), carry, samples);
        if (samples.empty()) continue;
        {
            std::lock_guard<std::mutex> lock(g_audio_lock);
            g_audio.insert(g_audio.end(), samples.begin(), samples.end());
        }
        g_audio_cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(g_audio_lock);
        // Set under the lock although it is atomic, so the segmenter cannot test it, miss the
        // change and then sleep through the notify.
        stdin_eof.store(true);
        g_audio_cv.notify_one();
    }
    log("stdin closed");
}

// ---------------------------------------------------------------------------
// Segmenter

struct SpeechDetector {
    whisper_vad_context * vad = nullptr;   // Silero; none means the energy detector
    // Used only by the energy detector, and adapted only on frames it calls silence.
    float noise_floor = kEnergyFloorStart;
    std::function<float(const float *)> scripted;  // tests: frame -> probability
};

// An utterance on its way to decoding. Move-only, so that up to about 15 s of samples pass from
// queue to queue without an accidental copy.
struct Sentence {
    int64_t            id = 0;
    std::vector<float> samples;
    double             start = 0.0;
    // Where the emitted samples stop, so it includes the silence that closed the utterance.
    double             end   = 0.0;

    Sentence() = default;
    Sentence(Sentence &&) = default;
    Sentence & operator=(Sentence &&) = default;
    Sentence(const Sentence &) = delete;
    Sentence & operator=(const Sentence &) = delete;
};

// The fields are guarded by `mutex`. The segmenter fills live_audio and finals, the live lane
// moves finals on to corrections, and the correction lane empties those. Changes are announced
// with notify_all, because lanes with different conditions wait on the one `cv`.
struct Shared {
    std::mutex              mutex;
    std::condition_variable cv;
    // A snapshot of the open utterance from its start; each one replaces the last, so a slow lane
    // skips snapshots rather than falling behind.
    std::vector<float>      live_audio;
    // Counts closed utterances; a partial decoded from an older generation is thrown away.
    uint64_t                generation = 0;
    bool                    live_ready = false;
    std::deque<Sentence>    finals;
    std::deque<Sentence>    corrections;
    bool                    stop      = false;
    // Set by the live lane once no more corrections will come. The correction lane ends on it, not
    // on `stop`, because finals may still be decoding at `stop`.
    bool                    live_done = false;
};

// The segmenter's own state (owned by main).
struct Segmenter {
    double             end_silence = 0.45;
    // Samples short of a whole frame, carried to the next batch: 1600 samples make 3 frames and
    // leave 64.
    std::vector<float> pending;
    std::vector<float> pre_roll;
    std::vector<float> utterance;
    // One probability per frame of `utterance`, aligned at the end: the newest entry belongs to
    // the newest frame.
    std::vector<float> frame_probs;
    bool               in_speech       = false;
    double             speech_time     = 0.0;
    double             silence_time    = 0.0;
    double             utterance_start = 0.0;
    // Audio time at the end of the newest frame, counted in frames and not read from a clock.
    double             clock           = 0.0;
    // Used up only by queued utterances; one whose decode comes out empty leaves a gap in the ids
    // written.
    int64_t            next_id         = 1;
};

static float score_frame(SpeechDetector & det, const float * frame) {
    // Scripted scores win over Silero, and Silero over the energy test.
    if (det.scripted) return det.scripted(frame);
    if (det.vad) {
        // No reset between frames: the recurrent state carries over from the previous one. A
        // failed call counts as silence.
        if (whisper_vad_detect_speech_no_reset(det.vad, frame, kFrame) && whisper_vad_n_probs(det.vad) >= 1) {
            return whisper_vad_probs(det.vad)[0];
        }
        return 0.0f;
    }
    double sum = 0.0;
    for (int i = 0; i < kFrame; ++i) sum += static_cast<double>(frame[i]) * frame[i];
    const float rms = static_cast<float>(std::sqrt(sum / kFrame));
    // At the start this is 2.5 x 0.006 = 0.015. The lower bound stops a very quiet room from
    // lowering it until faint noise counts as speech.
    float threshold = kEnergyFactor * det.noise_floor;
    if (threshold < kEnergyFloorStart) threshold = kEnergyFloorStart;
    if (rms > threshold) return 1.0f;
    // Only quiet frames move the floor, by 3% of the way: from 0.006 with rms 0.002 it goes to
    // 0.00588. Louder frames returned above, so speech does not raise it.
    det.noise_floor = std::fma(det.noise_floor, 0.97f, rms * 0.03f);
    return 0.0f;
}

// Closes the open utterance, keeping its last `keep_frames` frames as the
// beginning of the next one.
static void close_utterance(Segmenter & seg, Shared & shared, size_t keep_frames) {
    const size_t keep    = std::min(keep_frames * kFrame, seg.utterance.size());
    const size_t emitted = seg.utterance.size() - keep;
    std::vector<float> tail(seg.utterance.end() - static_cast<std::ptrdiff_t>(keep), seg.utterance.end());
    seg.utterance.resize(emitted);
    const double end = seg.utterance_start + static_cast<double>(emitted) / kSampleRate;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        // Raised in the same locked step that clears the snapshot, so the live lane sees either
        // the open utterance or its close, not a mixture.
        shared.generation += 1;
        shared.live_audio.clear();
        shared.live_ready = false;
        // Judged by frames scored as speech, not by length, since the samples also hold pre-roll
        // and closing silence.
        if (seg.speech_time >= kMinSpeechQueue) {
            Sentence s;
            s.id      = seg.next_id++;
            s.samples = std::move(seg.utterance);
            s.start   = seg.utterance_start;
            s.end     = end;
            shared.finals.push_back(std::move(s));
        } else {
            emit_partial("");
        }
    }
    shared.cv.notify_all();

    seg.utterance = std::move(tail);
    // The next utterance begins exactly where this one ends, so the halves of a split share no
    // audio and leave no gap.
    seg.utterance_start = end;
    const size_t kept_probs = std::min(keep_frames, seg.frame_probs.size());
    seg.frame_probs.erase(seg.frame_probs.begin(), seg.frame_probs.end() - static_cast<std::ptrdiff_t>(kept_probs));
    // Kept frames count as speech whatever they scored: 28 of them start the new utterance at
    // 0.896 s.
    seg.speech_time  = static_cast<double>(keep_frames) * kFrameSec;
    seg.silence_time = 0.0;
    // With nothing kept, the next utterance waits for a new onset.
    seg.in_speech    = keep_frames != 0;
}

static void process_frame(Segmenter & seg, SpeechDetector & det, Shared & shared, const float * frame) {
    seg.clock += kFrameSec;
    const float p = score_frame(det, frame);

    if (!seg.in_speech) {
        // Written with ! so that a NaN score, for which the comparison is false, counts as no
        // onset.
        if (!(p >= kOnsetThreshold)) {
            seg.pre_roll.insert(seg.pre_roll.end(), frame, frame + kFrame);
            if (seg.pre_roll.size() > kPreRoll) {
                seg.pre_roll.erase(seg.pre_roll.begin(),
                                   seg.pre_roll.begin() + static_cast<std::ptrdiff_t>(seg.pre_roll.size() - kPreRoll));
            }
            return;
        }
        seg.in_speech       = true;
        // pre_roll is copied and keeps its old content during speech; both closes in this function
        // are followed by clearing it.
        seg.utterance       = seg.pre_roll;
        // The integer division gives 9 entries for 4800 samples; the odd 192 samples sit at the
        // front. Splitting counts frames from the end, so the indexes still fit.
        seg.frame_probs.assign(seg.utterance.size() / kFrame, 0.0f);
        // clock is already past this frame, so the frame's length comes off along with the
        // pre-roll's: an onset frame ending at 2.016 with 0.3 s of pre-roll gives 1.684.
        seg.utterance_start = seg.clock - kFrameSec - static_cast<double>(seg.utterance.size()) / kSampleRate;
        seg.speech_time     = 0.0;
        seg.silence_time    = 0.0;
    }

    seg.utterance.insert(seg.utterance.end(), frame, frame + kFrame);
    seg.frame_probs.push_back(p);
    if (p >= kSpeechThreshold) {
        seg.speech_time += kFrameSec;
        seg.silence_time = 0.0;
    } else {
        seg.silence_time += kFrameSec;
        // In steps of 0.032 s, 0.45 s is reached at the 15th silent frame in a row (0.48 s) and
        // 0.7 s at the 22nd (0.704 s).
        if (seg.silence_time >= seg.end_silence) {
            close_utterance(seg, shared, 0);
            // Holds audio from before the utterance just closed, which must not lead the next one.
            seg.pre_roll.clear();
            // Silero's memory of this utterance must not colour the next. A forced split does
            // without the reset, as the talk goes on.
            if (det.vad && !det.scripted) whisper_vad_reset_state(det.vad);
            return;
        }
    }

    if (seg.utterance.size() >= kForcedSplit) {
        const size_t count = std::min(kSplitWindow, seg.frame_probs.size());
        const size_t first = seg.frame_probs.size() - count;
        size_t lowest = first;
        for (size_t i = first + 1; i < seg.frame_probs.size(); ++i) {
            if (seg.frame_probs[i] < seg.frame_probs[lowest]) lowest = i;
        }
        // The cut falls just behind the lowest frame: with 469 entries and the minimum at 440, 28
        // frames move to the next utterance. A minimum in the last frame keeps 0.
        close_utterance(seg, shared, seg.frame_probs.size() - 1 - lowest);
        // The pre-roll predates the utterance just emitted; audio heard from
        // here on is contiguous with its end.
        seg.pre_roll.clear();
    }
}

// One batch of samples taken from the audio queue.
static void segment_batch(Segmenter & seg, SpeechDetector & det, Shared & shared, const std::vector<float> & taken) {
    seg.pending.insert(seg.pending.end(), taken.begin(), taken.end());
    size_t off = 0;
    while (seg.pending.size() - off >= static_cast<size_t>(kFrame)) {
        process_frame(seg, det, shared, seg.pending.data() + off);
        off += kFrame;
    }
    seg.pending.erase(seg.pending.begin(), seg.pending.begin() + static_cast<std::ptrdiff_t>(off));

    // Published after the whole batch is framed, so an utterance that closed within it leaves no
    // stale snapshot.
    if (seg.in_speech && seg.speech_time >= kMinSpeechPartial) {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.live_audio = seg.utterance;
            shared.live_ready = true;
        }
        shared.cv.notify_all();
    }
}

// Runs until the input has ended and every queued sample is framed.
static void run_segmenter(Segmenter & seg, SpeechDetector & det, Shared & shared) {
    std::vector<float> taken;
    for (;;) {
        taken.clear();
        {
            std::unique_lock<std::mutex> lock(g_audio_lock);
            g_audio_cv.wait(lock, [] { return !g_audio.empty() || stdin_eof.load(); });
            // Swapped in one step, so the reader is held up only briefly and the two buffers take
            // turns without new allocations each time.
            taken.swap(g_audio);
        }
        if (taken.empty() && stdin_eof.load()) break;
        segment_batch(seg, det, shared, taken);
    }
}

// ---------------------------------------------------------------------------
// Decoding lanes

static void live_lane(whisper_context * ctx, Shared & shared, DecodeOptions options,
                      std::chrono::steady_clock::duration interval, bool with_correction) {
    using clock = std::chrono::steady_clock;
    // One second back, which is more than the interval passed in, so the first partial need not
    // wait.
    clock::time_point last_partial_start = clock::now() - std::chrono::seconds(1);
    std::string last_partial_text;
    // A value the generation counter does not reach in practice, so the first text counts as new.
    uint64_t last_partial_generation = ~0ULL;
    std::vector<float> snapshot;

    for (;;) {
        std::unique_lock<std::mutex> lock(shared.mutex);
        for (;;) {
            // Finals come before partials and before `stop`, so sentences still queued at the end
            // of input are decoded before the lane ends.
            if (!shared.finals.empty() || shared.stop) break;
            const clock::time_point deadline = last_partial_start + interval;
            if (shared.live_ready) {
                if (clock::now() >= deadline) break;
                shared.cv.wait_until(lock, deadline);
            } else {
                shared.cv.wait(lock);
            }
        }

        if (!shared.finals.empty()) {
            Sentence s = std::move(shared.finals.front());
            shared.finals.pop_front();
            // Decoding runs unlocked, so the segmenter can go on closing utterances and publishing
            // snapshots.
            lock.unlock();

            DecodeOptions o = options;
            o.single_segment = false;
            o.final_pass = true;
            const std::string text = transcribe(ctx, s.samples, o);
            if (text.empty()) {
                // No final line will come for this utterance, so a partial already sent for it is
                // replaced by an empty one.
                emit_partial("");
                continue;
            }
            emit_raw(final_line(s.id, text, s.start, s.end));
            if (with_correction) {
                {
                    std::lock_guard<std::mutex> g(shared.mutex);
                    // Pushed after the final line is out, so a revise never precedes the final
                    // with its id.
                    shared.corrections.push_back(std::move(s));
                }
                shared.cv.notify_all();
            }
            continue;
        }
        if (shared.stop) break;

        snapshot = shared.live_audio;
        const uint64_t g = shared.generation;
        shared.live_ready = false;
        lock.unlock();

        // Measured from start to start: a decode of 0.5 s is past the 0.3 s interval, so the next
        // may begin at once.
        last_partial_start = clock::now();
        DecodeOptions o = options;
        o.single_segment = true;
        o.final_pass = false;
        const std::string text = transcribe(ctx, snapshot, o);
        // Repeats are held back within one utterance only; the same words in a new one are sent.
        if (!text.empty() && (text != last_partial_text || g != last_partial_generation)) {
            std::lock_guard<std::mutex> g_lock(shared.mutex);
            // Checked and written under one lock: the utterance may have closed during the decode,
            // and its partial must not land after the close.
            if (g == shared.generation) {
                emit_partial(text);
                last_partial_text = text;
                last_partial_generation = g;
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.live_done = true;
    }
    shared.cv.notify_all();
}

static void correction_lane(whisper_context * ctx, Shared & shared, DecodeOptions options) {
    for (;;) {
        Sentence s;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.cv.wait(lock, [&] { return !shared.corrections.empty() || shared.live_done; });
            if (shared.corrections.empty()) return;
            s = std::move(shared.corrections.front());
            shared.corrections.pop_front();
        }
        DecodeOptions o = options;
        o.single_segment = false;
        o.final_pass = false;
        const std::string text = transcribe(ctx, s.samples, o);
        // No text, no line: the final already written stands.
        if (!text.empty()) emit_raw(revise_line(s.id, text));
    }
}

// ---------------------------------------------------------------------------
// Model file checks
//
// whisper.cpp's loaders trust every count and size in a model file: a flipped
// bit can make them divide by zero, abort, or allocate gigabytes before they
// notice. These checks walk the same layout against the file's size and the
// dimensions the loaders derive from the header, so that only a file whose
// allocations match its own tensors reaches them.

namespace {

// pos stays at or below size because each read checks left() first, so left() cannot wrap around.
struct ModelReader {
    FILE *   f    = nullptr;
    uint64_t size = 0;
    uint64_t pos  = 0;

    uint64_t left() const { return size - pos; }

    bool i32(int32_t & v) {
        if (left() < 4 || fread(&v, 4, 1, f) != 1) return false;
        pos += 4;
        return true;
    }
    bool u32(uint32_t & v) {
        if (left() < 4 || fread(&v, 4, 1, f) != 1) return false;
        pos += 4;
        return true;
    }
    bool bytes(std::string & out, uint64_t n) {
        if (left() < n) return false;
        // The length check comes first, so a false length cannot make this allocate more than the
        // file holds.
        out.resize(static_cast<size_t>(n));
        if (n && fread(out.data(), 1, out.size(), f) != out.size()) return false;
        pos += n;
        return true;
    }
    // Short runs are read through the stream's buffer; a seek would drop it.
    bool skip(uint64_t n) {
        if (left() < n) return false;
        if (n <= sizeof(scratch)) {
            if (n && fread(scratch, 1, static_cast<size_t>(n), f) != n) return false;
        } else if (fseeko(f, static_cast<off_t>(n), SEEK_CUR) != 0) {
            return false;
        }
        pos += n;
        return true;
    }

    char scratch[4096];
};

using TensorShapes = std::map<std::string, std::array<int64_t, 4>>;

// Walks the tensor records up to the end of the file.
static const char * read_tensor_headers(ModelReader & in, TensorShapes & shapes) {
    while (in.left() > 0) {
        int32_t n_dims = 0, length = 0, ttype = 0;
        if (!in.i32(n_dims) || !in.i32(length) || !in.i32(ttype)) return "truncated tensor header";
        // No dimensions is a scalar (one element), as whisper.cpp's loader
        // reads it; more than four would overrun its shape.
        if (n_dims < 0 || n_dims > 4) return "bad tensor dimension count";
        if (length < 1 || length > 256) return "bad tensor name length";
        if (ttype < 0 || ttype >= GGML_TYPE_COUNT) return "bad tensor type";
        const ggml_type type = static_cast<ggml_type>(ttype);
        const int64_t block = ggml_blck_size(type);
        const uint64_t block_bytes = ggml_type_size(type);
        // ggml keeps removed types in its enum with a block size of 0, which would divide by zero
        // below.
        if (block <= 0 || block_bytes == 0) return "bad tensor type";
        std::array<int64_t, 4> ne{1, 1, 1, 1};
        int64_t elements = 1;
        for (int i = 0; i < n_dims; ++i) {
            int32_t v = 0;
            if (!in.i32(v)) return "truncated tensor header";
            if (v < 1) return "bad tensor dimension";
            ne[i] = v;
            elements *= v;
            // Tested after each factor: both sides are at most INT32_MAX, so the 64-bit product
            // cannot overflow before the test.
            if (elements > INT32_MAX) return "tensor too large";
        }
        std::string name;
        if (!in.bytes(name, static_cast<uint64_t>(length))) return "truncated tensor name";
        if (elements % block != 0) return "bad tensor size";
        // Quantised types store whole blocks: Q4_0 packs 32 elements into 18 bytes, so 64 elements
        // take 36.
        const uint64_t data = static_cast<uint64_t>(elements / block) * block_bytes;
        if (!in.skip(data)) return "tensor data past the end of the file";
        if (!shapes.emplace(name, ne).second) return "repeated tensor";
    }
    return nullptr;
}

static bool shape_is(const TensorShapes & shapes, const std::string & name, std::array<int64_t, 4> expected) {
    auto it = shapes.find(name);
    return it != shapes.end() && it->second == expected;
}

// The weight type the loader derives from the header's ftype; GGML_TYPE_COUNT
// for a value it would abort on.
static ggml_type weight_type(int32_t ftype) {
    if (ftype < 0) return GGML_TYPE_COUNT;
    // The header holds the quantisation version times a factor plus the type; the remainder drops
    // the version. With ggml's factor of 1000, 2007 gives 7, which is Q8_0.
    switch (static_cast<ggml_ftype>(ftype % GGML_QNT_VERSION_FACTOR)) {
        case GGML_FTYPE_ALL_F32:          return GGML_TYPE_F32;
        case GGML_FTYPE_MOSTLY_F16:       return GGML_TYPE_F16;
        case GGML_FTYPE_MOSTLY_BF16:      return GGML_TYPE_BF16;
        case GGML_FTYPE_MOSTLY_Q4_0:      return GGML_TYPE_Q4_0;
        case GGML_FTYPE_MOSTLY_Q4_1:      return GGML_TYPE_Q4_1;
        case GGML_FTYPE_MOSTLY_Q1_0:      return GGML_TYPE_Q1_0;
        case GGML_FTYPE_MOSTLY_Q5_0:      return GGML_TYPE_Q5_0;
        case GGML_FTYPE_MOSTLY_Q5_1:      return GGML_TYPE_Q5_1;
        case GGML_FTYPE_MOSTLY_Q8_0:      return GGML_TYPE_Q8_0;
        case GGML_FTYPE_MOSTLY_MXFP4:     return GGML_TYPE_MXFP4;
        case GGML_FTYPE_MOSTLY_NVFP4:     return GGML_TYPE_NVFP4;
        case GGML_FTYPE_MOSTLY_Q2_K:      return GGML_TYPE_Q2_K;
        case GGML_FTYPE_MOSTLY_Q3_K:      return GGML_TYPE_Q3_K;
        case GGML_FTYPE_MOSTLY_Q4_K:      return GGML_TYPE_Q4_K;
        case GGML_FTYPE_MOSTLY_Q5_K:      return GGML_TYPE_Q5_K;
        case GGML_FTYPE_MOSTLY_Q6_K:      return GGML_TYPE_Q6_K;
        case GGML_FTYPE_MOSTLY_IQ2_XXS:   return GGML_TYPE_IQ2_XXS;
        case GGML_FTYPE_MOSTLY_IQ2_XS:    return GGML_TYPE_IQ2_XS;
        case GGML_FTYPE_MOSTLY_IQ3_XXS:   return GGML_TYPE_IQ3_XXS;
        case GGML_FTYPE_MOSTLY_IQ1_S:     return GGML_TYPE_IQ1_S;
        case GGML_FTYPE_MOSTLY_IQ1_M:     return GGML_TYPE_IQ1_M;
        case GGML_FTYPE_MOSTLY_IQ4_NL:    return GGML_TYPE_IQ4_NL;
        case GGML_FTYPE_MOSTLY_IQ4_XS:    return GGML_TYPE_IQ4_XS;
        case GGML_FTYPE_MOSTLY_IQ3_S:     return GGML_TYPE_IQ3_S;
        case GGML_FTYPE_MOSTLY_IQ2_S:     return GGML_TYPE_IQ2_S;
        default:                          return GGML_TYPE_COUNT;
    }
}

static const char * whisper_file_problem(ModelReader & in) {
    uint32_t magic = 0;
    if (!in.u32(magic) || magic != 0x67676d6c) return "bad magic";

    int32_t h[11];
    for (int32_t & v : h) {
        if (!in.i32(v)) return "truncated header";
    }
    const int32_t n_vocab = h[0], n_audio_ctx = h[1], n_audio_state = h[2], n_audio_head = h[3];
    const int32_t n_audio_layer = h[4], n_text_ctx = h[5], n_text_state = h[6], n_text_head = h[7];
    const int32_t n_text_layer = h[8], n_mels = h[9], ftype = h[10];
    // The first ten values serve below as divisors and dimensions, so each must be at least 1.
    // ftype is left out: 0 is a valid type there.
    for (int i = 0; i < 10; ++i) {
        if (h[i] < 1) return "bad header value";
    }
    if (n_text_state != n_audio_state) return "text and audio widths differ";
    if (n_audio_state % n_audio_head != 0 || n_text_state % n_text_head != 0) return "bad head count";
    // Weight rows are n_audio_state or 4 x n_audio_state wide; a quantised
    // type needs whole blocks per row.
    const ggml_type wtype = weight_type(ftype);
    if (wtype == GGML_TYPE_COUNT || n_audio_state % ggml_blck_size(wtype) != 0) return "bad weight type";

    int32_t n_mel = 0, n_fft = 0;
    if (!in.i32(n_mel) || !in.i32(n_fft)) return "truncated mel filters";
    // With whisper's FFT size of 400 this is 201 bins; 80 mel bands then make 80 x 201 x 4 = 64320
    // bytes to skip.
    if (n_mel != n_mels || n_fft != 1 + WHISPER_N_FFT / 2) return "bad mel filter size";
    if (!in.skip(static_cast<uint64_t>(n_mel) * static_cast<uint64_t>(n_fft) * 4)) return "truncated mel filters";

    int32_t n_tokens = 0;
    if (!in.i32(n_tokens)) return "truncated vocabulary";
    if (n_tokens < 0 || n_tokens > n_vocab) return "bad vocabulary size";
    // The decoder looks the blank token up by its text and aborts without it.
    bool has_blank = false;
    for (int32_t i = 0; i < n_tokens; ++i) {
        uint32_t len = 0;
        if (!in.u32(len)) return "truncated vocabulary";
        // Only a one-byte token can be the blank, so the others are skipped without storing their
        // text.
        if (len == 1) {
            std::string text;
            if (!in.bytes(text, 1)) return "truncated vocabulary";
            has_blank = has_blank || text == " ";
        } else if (!in.skip(len)) {
            return "truncated vocabulary";
        }
    }
    if (!has_blank) return "vocabulary has no blank token";

    TensorShapes shapes;
    if (const char * problem = read_tensor_headers(in, shapes)) return problem;
    // Every dimension the loader allocates by must be that of the file's own tensors.
    if (!shape_is(shapes, "encoder.positional_embedding", {n_audio_state, n_audio_ctx, 1, 1}) ||
        !shape_is(shapes, "encoder.conv1.weight", {3, n_mels, n_audio_state, 1}) ||
        !shape_is(shapes, "decoder.positional_embedding", {n_text_state, n_text_ctx, 1, 1}) ||
        !shape_is(shapes, "decoder.token_embedding.weight", {n_text_state, n_vocab, 1, 1})) {
        return "header does not match the tensors";
    }
    auto layer = [](const char * part, int32_t i) {
        return std::string(part) + ".blocks." + std::to_string(i) + ".mlp_ln.weight";
    };
    // Layers count from 0, so for 4 layers block 3 must exist and block 4 must not. A header count
    // that is too high fails the first test, one too low the second.
    if (!shapes.count(layer("encoder", n_audio_layer - 1)) || shapes.count(layer("encoder", n_audio_layer)) ||
        !shapes.count(layer("decoder", n_text_layer - 1)) || shapes.count(layer("decoder", n_text_layer))) {
        return "layer count does not match the tensors";
    }
    return nullptr;
}

static const char * vad_file_problem(ModelReader & in) {
    uint32_t magic = 0;
    if (!in.u32(magic) || magic != 0x67676d6c) return "bad magic";
    int32_t type_len = 0;
    std::string type;
    // The order matters: type_len is bounded before bytes() uses it, as a negative one would
    // become a huge unsigned length.
    if (!in.i32(type_len) || type_len < 1 || type_len > 256 || !in.bytes(type, static_cast<uint64_t>(type_len))) {
        return "bad model type";
    }
    int32_t version[3], n_window = 0, n_context = 0;
    for (int32_t & v : version) {
        if (!in.i32(v)) return "truncated header";
    }
    if (!in.i32(n_window) || !in.i32(n_context)) return "truncated header";
    // The detection graph is written for 512-sample windows.
    if (n_window != kFrame || n_context < 0 || n_context > n_window) return "bad window";

    // The loader builds exactly four encoder layers.
    int32_t n_layers = 0;
    if (!in.i32(n_layers)) return "truncated header";
    if (n_layers != 4) return "bad encoder layer count";
    int32_t conv[4][3];
    for (auto & c : conv) {
        for (int32_t & v : c) {
            if (!in.i32(v)) return "truncated header";
            if (v < 1) return "bad encoder layer";
        }
    }
    int32_t lstm_input = 0, lstm_hidden = 0, final_in = 0, final_out = 0;
    if (!in.i32(lstm_input) || !in.i32(lstm_hidden) || !in.i32(final_in) || !in.i32(final_out)) {
        return "truncated header";
    }
    if (lstm_hidden < 1 || final_in < 1 || final_out < 1) return "bad header value";
    // lstm_input is the graph's STFT hop: four 128-sample steps per window.
    if (lstm_input != 128) return "bad STFT hop";

    TensorShapes shapes;
    if (const char * problem = read_tensor_headers(in, shapes)) return problem;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "_model.encoder." + std::to_string(i) + ".reparam_conv.weight";
        if (!shape_is(shapes, name, {conv[i][2], conv[i][0], conv[i][1], 1})) return "header does not match the tensors";
    }
    // The LSTM keeps its four gates in one weight, hence 4 x hidden; int64_t keeps that product
    // from overflowing.
    if (!shape_is(shapes, "_model.decoder.rnn.weight_ih", {lstm_hidden, 4 * int64_t{lstm_hidden}, 1, 1}) ||
        !shape_is(shapes, "_model.decoder.decoder.2.weight", {final_in, 1, 1, 1})) {
        return "header does not match the tensors";
    }
    return nullptr;
}

}  // namespace

// A model file opened once: checked, then read by whisper.cpp's loader
// through the same descriptor, so what loads is what was checked.
struct CheckedModel {
    FILE *      f = nullptr;  // at the start of the file when `problem` is empty
    std::string problem;

    CheckedModel() = default;
    CheckedModel(const CheckedModel &) = delete;
    CheckedModel & operator=(const CheckedModel &) = delete;
    ~CheckedModel() {
        if (f) fclose(f);
    }
};

static void check_model_file(const std::string & path, bool vad, CheckedModel & model) {
    RegularFile file = RegularFile::open(path);
    // Saved at once, as later calls may change errno before the message is made.
    const int open_error = errno;
    // A FIFO may never end, a device never stop giving bytes.
    if (file.status() == RegularFile::Status::notRegular) {
        model.problem = "not a regular file";
        return;
    }
    ModelReader in;
    in.size = file.size();
    in.f = stream_of(file);
    if (!in.f) {
        model.problem = std::string("failed to open: ") + strerror(open_error);
        return;
    }
    // Handed over before the check, so the destructor closes the stream when the check fails too.
    model.f = in.f;
    // A check that succeeds has walked to the end of the file. The rewind after it lets the loader
    // start at the first byte and clears the end-of-file flag its eof callback reads.
    if (const char * problem = vad ? vad_file_problem(in) : whisper_file_problem(in)) {
        model.problem = problem;
    } else if (fseeko(model.f, 0, SEEK_SET) != 0) {
        model.problem = "cannot read it again";
    }
}

static whisper_model_loader loader_of(FILE * f) {
    whisper_model_loader loader = {};
    loader.context = f;
    loader.read = [](void * stream, void * out, size_t n) {
        const size_t got = fread(out, 1, n, static_cast<FILE *>(stream));
        // The loader reads fields without looking at the count: a file cut
        // short since the check gives zeros, then the end of the file.
        if (got < n) memset(static_cast<char *>(out) + got, 0, n - got);
        return got;
    };
    loader.eof = [](void * stream) { return feof(static_cast<FILE *>(stream)) != 0; };
    // Closing is left to CheckedModel, which owns the stream; a close here would make its fclose a
    // second one.
    loader.close = [](void *) {};
    return loader;
}

// ---------------------------------------------------------------------------
// Program

static whisper_context * load_checked_model(CheckedModel & model, const whisper_context_params & params) {
    whisper_model_loader loader = loader_of(model.f);
    // Cleared before the load and read after it. One flag is enough because models load one after
    // another, before the lanes start.
    model_without_tensors.store(false);
    whisper_context * ctx = whisper_init_with_params(&loader, params);
    if (ctx && model_without_tensors.load()) {
        whisper_free(ctx);
        ctx = nullptr;
    }
    return ctx;
}

static whisper_vad_context * load_checked_vad_model(CheckedModel & model) {
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 1;
    params.use_gpu = false;
    whisper_model_loader loader = loader_of(model.f);
    model_without_tensors.store(false);
    whisper_vad_context * vad = whisper_vad_init_with_params(&loader, params);
    if (vad && model_without_tensors.load()) {
        whisper_vad_free(vad);
        vad = nullptr;
    }
    // A fresh context's recurrent state is uninitialised memory, and the
    // streaming detection call never clears it: start from a zero state.
    if (vad) whisper_vad_reset_state(vad);
    return vad;
}

static whisper_context * load_model(const std::string & path, const whisper_context_params & params) {
    CheckedModel model;
    check_model_file(path, false, model);
    if (!model.problem.empty()) {
        log("model file " + path + ": " + model.problem);
        return nullptr;
    }
    return load_checked_model(model, params);
}

static whisper_vad_context * load_vad_model(const std::string & path) {
    CheckedModel model;
    check_model_file(path, true, model);
    if (!model.problem.empty()) {
        log("VAD model file " + path + ": " + model.problem);
        return nullptr;
    }
    return load_checked_vad_model(model);
}

static int engine_main(int argc, char ** argv) {
    if (has_argument(argc, argv, "--cpu-check")) {
        emit_raw("full");
        return 0;
    }
    if (has_argument(argc, argv, "--gpu-check")) {
        const std::string name = gpu_device_name();
        emit_raw(name.empty() ? "none" : name);
        // 3 tells a caller that no GPU was found, next to 1 for a failed load and 2 for a missing
        // model option.
        return name.empty() ? 3 : 0;
    }

    const Config cfg = parse_config(argc, argv);
    if (cfg.model_path.empty()) {
        emit_error("No model given. Pass --model <path to ggml-*.bin>.");
        return 2;
    }

    const UsableCores::Count usable = UsableCores::ofThisProcess();
    int n_threads = cfg.n_threads;
    if (n_threads < 1) n_threads = auto_thread_count(usable.cores, static_cast<unsigned>(usable.threads));
    const int thread_limit = max_thread_count(static_cast<unsigned>(usable.threads));
    if (n_threads > thread_limit) {
        log("--threads " + std::to_string(n_threads) + " is more than this machine runs; using " +
            std::to_string(thread_limit));
        n_threads = thread_limit;
    }

    // Installed before the first load, as the GPU and missing-tensor flags come from messages
    // logged while loading.
    whisper_log_set(on_whisper_log, nullptr);
    // ggml's abort handler would attach a debugger whose output lands on
    // stdout, the protocol channel.
    setenv("GGML_NO_BACKTRACE", "1", 0);

    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = true;

    whisper_context * ctx = load_model(cfg.model_path, cparams);
    if (!ctx) {
        emit_error("Could not load model: " + cfg.model_path);
        return 1;
    }

    whisper_context * live_ctx = nullptr;
    // The same path twice would put one model into two contexts and decode each sentence twice
    // with it, so it runs as a single lane.
    if (!cfg.live_model_path.empty() && cfg.live_model_path != cfg.model_path) {
        live_ctx = load_model(cfg.live_model_path, cparams);
        if (!live_ctx) log("live model failed to load, using a single lane");
    }

    const std::string prompt = build_prompt(cfg.prompt_terms_path, cfg.vocab_path);
    if (!prompt.empty()) log("vocabulary prompt: " + std::to_string(prompt.size()) + " chars");

    SpeechDetector detector;
    if (!cfg.vad_model_path.empty()) {
        detector.vad = load_vad_model(cfg.vad_model_path);
        if (!detector.vad) log("VAD model failed to load, using the energy detector");
    }

    const bool accurate = cfg.mode == "accurate";
    const int correction_beam = accurate ? 5 : 1;
    Segmenter seg;
    seg.end_silence = accurate ? 0.7 : 0.45;

    const std::string display = live_ctx ? basename_of(cfg.live_model_path) + " + " + basename_of(cfg.model_path)
                                         : basename_of(cfg.model_path);
    const std::string gpu_name = gpu_device_name();
    // Decided after the loads, since a listed GPU may have failed to start during one.
    const bool on_gpu = !gpu_init_failed.load(std::memory_order_acquire) && !gpu_name.empty();

    std::string ready = "{\"type\":\"ready\",\"engine\":\"whisper\",\"model\":\"" + json_escape(display) +
                        "\",\"gpu\":" + (on_gpu ? "true" : "false");
    if (on_gpu) ready += ",\"gpuName\":\"" + json_escape(gpu_name) + "\"";
    ready += ",\"sampleRate\":16000,\"mode\":\"" + json_escape(cfg.mode) + "\"}";
    // Sent before the stdin reader exists, so it is the first line of a normal run; audio written
    // earlier waits in the pipe.
    emit_raw(ready);

    log("ready, " + display + ", mode " + cfg.mode + ", threads " + std::to_string(n_threads) +
        (on_gpu ? ", GPU " + gpu_name : std::string(", CPU ONLY")) +
        (detector.vad ? ", Silero VAD" : ", energy VAD"));

    DecodeOptions live_options;
    live_options.prompt    = prompt;
    live_options.n_threads = n_threads;
    live_options.beam_size = 1;

    DecodeOptions correction_options;
    correction_options.prompt    = prompt;
    correction_options.n_threads = n_threads;
    correction_options.beam_size = correction_beam;

    // Declared before the threads that hold a reference to it, which are joined before it goes out
    // of scope.
    Shared shared;
    std::thread reader(read_stdin_loop);
    // Each context serves one thread: with two models the live lane decodes on the live one and
    // the correction lane on the main one.
    std::thread live(live_lane, live_ctx ? live_ctx : ctx, std::ref(shared), live_options,
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(300)),
                     live_ctx != nullptr);
    std::thread correction;
    if (live_ctx) correction = std::thread(correction_lane, ctx, std::ref(shared), correction_options);

    run_segmenter(seg, detector, shared);

    // Input that ends in mid-speech still has its open utterance closed. Fewer than 512 samples
    // left in pending are not part of it.
    if (seg.in_speech) close_utterance(seg, shared, 0);
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        // Set after the last close_utterance, because the live lane takes it to mean that no more
        // finals will come.
        shared.stop = true;
    }
    shared.cv.notify_all();

    // Joined in the order work flows: the live lane drains finals, then the correction lane drains
    // what it passed on. The contexts are freed only after both.
    live.join();
    if (correction.joinable()) correction.join();
    reader.join();

    if (live_ctx) whisper_free(live_ctx);
    whisper_free(ctx);
    log("finished");
    if (detector.vad) whisper_vad_free(detector.vad);
    return 0;
}

#ifndef TOLVAN_WHISPER_NO_MAIN
int main(int argc, char ** argv) {
    return engine_main(argc, argv);
}
#endif
