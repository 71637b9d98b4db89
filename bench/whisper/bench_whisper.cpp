// Throughput of tolvan-whisper:
//  - segmenter time per second of audio, energy detector and Silero;
//  - the engine's real-time factor on 60 s of speech (the program itself,
//    audio written at once, timed from its ready line to its exit), against
//    one whisper_full call of whisper.cpp on the same audio.
//
// Usage: bench_whisper <engine> <model> <silero model> <speech.raw> [threads]
#define TOLVAN_WHISPER_NO_MAIN
#include "../../engines/whisper/tolvan_whisper.cpp"
#include "live_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

namespace {

using bench_clock = std::chrono::steady_clock;

double seconds_since(bench_clock::time_point t0) {
    return std::chrono::duration<double>(bench_clock::now() - t0).count();
}

// Returns an empty vector when the file cannot be opened, since the stream then yields no bytes;
// main's length check catches that case. The whole file goes through one conversion call, so
// whatever is left in carry is not used again.
std::vector<float> read_pcm(const char * path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    int carry = -1;
    pcm_to_floats(bytes.data(), bytes.size(), carry, samples);
    return samples;
}

// Runs the segmenter over the audio in 0.1 s batches; returns seconds spent.
double time_segmenter(const std::vector<float> & audio, whisper_vad_context * vad, size_t & utterances) {
    // Segmenter, detector and queue are new on each call, so the energy run leaves nothing behind
    // that could alter the Silero run.
    Segmenter seg;
    SpeechDetector det;
    // A null vad means the energy detector does the work, which is how main gets its first figure.
    det.vad = vad;
    Shared shared;
    const auto t0 = bench_clock::now();
    // 1600 samples are 0.1 s at 16 kHz. The last batch is cut short rather than padded: 4000
    // samples give batches of 1600, 1600 and 800.
    for (size_t i = 0; i < audio.size(); i += 1600) {
        std::vector<float> batch(audio.begin() + i, audio.begin() + std::min(audio.size(), i + 1600));
        segment_batch(seg, det, shared, batch);
    }
    const double t = seconds_since(t0);
    // Nothing in this function takes entries off the queue, so its size is the number of
    // utterances queued over the whole run.
    utterances = shared.finals.size();
    return t;
}

// Runs the engine with all audio written at once; times ready line -> exit.
double time_engine(const char * engine, const char * model, const char * silero, const std::vector<unsigned char> & pcm,
                   int threads, int & finals) {
    const live_bench::LiveRun run = live_bench::run_live(
        {engine, "--model", model, "--vad-model", silero, "--threads", std::to_string(threads)}, pcm, false, false);
    finals = 0;
    for (const auto & line : run.lines) {
        // A plain text match: it counts a line only if there is no space after the colon.
        if (line.second.find("\"type\":\"final\"") != std::string::npos) ++finals;
    }
    return run.ok ? run.seconds : -1;
}

// The baseline for the engine's figure. The clock starts after the model has loaded, as the
// engine's starts at its ready line, so neither figure includes loading. Returns -1 if loading or
// decoding fails.
double time_whisper_full(const char * model, const std::vector<float> & audio, int threads) {
    whisper_log_set([](enum ggml_log_level, const char *, void *) {}, nullptr);
    whisper_context_params cp = whisper_context_default_params();
    whisper_context * ctx = whisper_init_from_file_with_params(model, cp);
    if (!ctx) return -1;
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = threads;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.print_special = false;
    p.no_timestamps = true;
    const auto t0 = bench_clock::now();
    const int rc = whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size()));
    const double t = seconds_since(t0);
    whisper_free(ctx);
    return rc == 0 ? t : -1;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s <engine> <model> <silero model> <speech.raw> [threads]\n", argv[0]);
        return 2;
    }
    const char * engine = argv[1];
    const char * model = argv[2];
    const char * silero = argv[3];
    const UsableCores::Count usable = UsableCores::ofThisProcess();
    const int threads = argc > 5 ? atoi(argv[5]) : auto_thread_count(usable.cores, usable.threads);

    std::ifstream in(argv[4], std::ios::binary);
    // The same file is kept in two forms: raw bytes to feed the engine program, floats for the
    // calls made inside this process.
    const std::vector<unsigned char> pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<float> audio = read_pcm(argv[4]);
    const double audio_s = static_cast<double>(audio.size()) / kSampleRate;
    // Less than one second of audio is refused, which also covers a missing or empty file and
    // keeps audio_s, a divisor below, at 1 or more.
    if (audio.size() < static_cast<size_t>(kSampleRate)) {
        fprintf(stderr, "no audio in %s\n", argv[4]);
        return 1;
    }
    printf("audio: %.1f s of speech, %d threads per lane\n", audio_s, threads);
    // Must come before descriptor 1 is redirected: text still in the stdio buffer would otherwise
    // end up in /dev/null.
    fflush(stdout);

    whisper_log_set([](enum ggml_log_level, const char *, void *) {}, nullptr);
    size_t n_energy = 0, n_silero = 0;
    int saved_stdout = dup(1);  // empty partials of dropped utterances go nowhere
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    const double t_energy = time_segmenter(audio, nullptr, n_energy);
    // Loaded outside time_segmenter, so the Silero figure holds no loading time.
    whisper_vad_context * vad = load_vad_model(silero);
    const double t_silero = vad ? time_segmenter(audio, vad, n_silero) : -1;
    if (vad) whisper_vad_free(vad);
    // Flushed while descriptor 1 still points at /dev/null, so buffered partials are dropped there
    // and do not turn up in the report.
    fflush(stdout);
    dup2(saved_stdout, 1);
    close(devnull);

    printf("segmenter, energy: %8.3f ms per audio second (%zu utterances)\n", 1000 * t_energy / audio_s, n_energy);
    if (t_silero >= 0) {
        printf("segmenter, Silero: %8.3f ms per audio second (%zu utterances)\n", 1000 * t_silero / audio_s, n_silero);
        printf("Silero / energy:   %8.1fx\n", t_silero / t_energy);
    } else {
        printf("segmenter, Silero: model did not load\n");
    }

    int finals = 0;
    // The two runs follow one another with the same thread count, so they do not compete for
    // cores.
    const double t_engine = time_engine(engine, model, silero, pcm, threads, finals);
    const double t_full = time_whisper_full(model, audio, threads);
    if (t_engine < 0 || t_full < 0) {
        fprintf(stderr, "engine or whisper_full failed\n");
        return 1;
    }
    // A factor below 1 is faster than real time: 6 s spent on 60 s of audio prints 0.100.
    printf("engine:       %7.2f s, real-time factor %.3f (%d finals)\n", t_engine, t_engine / audio_s, finals);
    printf("whisper_full: %7.2f s, real-time factor %.3f (one call)\n", t_full, t_full / audio_s);
    // Above 1 the engine is the slower one: 9 s against 6 s prints 1.50.
    printf("engine / whisper_full: %.2f\n", t_engine / t_full);
    return 0;
}
