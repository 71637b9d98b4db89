// Live latency of tolvan-whisper: 60 s of speech written at real time, in
// 0.1 s pieces on a clock, with the Silero detector, in "fast" and in
// "accurate" mode.
//  - final latency: from the end of an utterance's last speech frame (on the
//    clock the audio is written by) to the moment its "final" line is read,
//    measured on the engine program; with its peak resident memory;
//  - partial pass spacing: while an utterance is open, the time between the
//    starts of consecutive partial decoding passes. A pass that repeats the
//    last text writes no line, so passes are counted at the decoder seam: this
//    program runs the engine code itself in a child, with a decoder that notes
//    each pass.
//
// Usage: bench_whisper_live <engine> <model> <silero model> <speech.raw>
#define TOLVAN_WHISPER_NO_MAIN
#include "../../engines/whisper/tolvan_whisper.cpp"
#include "live_run.h"

#include <fstream>
#include <iterator>
#include <map>

namespace {

using namespace live_bench;

// --- the child that runs the engine code with a noting decoder --------------

FILE *     g_pass_log = nullptr;
std::mutex g_pass_lock;

int noting_decoder(whisper_context * ctx, const whisper_full_params & params, const std::vector<float> & samples,
                   std::vector<std::string> & segments) {
    const auto t0 = bench_clock::now();
    const int rc = decode_with_whisper(ctx, params, samples, segments);
    const auto t1 = bench_clock::now();
    std::lock_guard<std::mutex> lock(g_pass_lock);
    fprintf(g_pass_log, "%c %.6f %.6f %zu\n", params.single_segment ? 'p' : 'f',
            std::chrono::duration<double>(t0.time_since_epoch()).count(),
            std::chrono::duration<double>(t1.time_since_epoch()).count(), samples.size());
    fflush(g_pass_log);
    return rc;
}

int run_engine_child(int argc, char ** argv) {
    g_pass_log = fdopen(3, "w");
    if (!g_pass_log) return 125;
    g_decode = noting_decoder;
    return engine_main(argc, argv);
}

// --- one live run -------------------------------------------------------------

// --- where each utterance's speech ends ---------------------------------------

struct Utterance {
    double end = 0.0;          // the final line's "end"
    double last_speech = 0.0;  // end of its last speech frame
};

// Runs the engine's own segmenter over the audio, as the engine will, and
// notes the end of the last speech frame of every queued utterance.
std::map<int64_t, Utterance> speech_ends(const std::vector<float> & audio, const std::string & silero, bool accurate) {
    std::map<int64_t, Utterance> out;
    int saved_stdout = dup(1);  // empty partials of dropped utterances go nowhere
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    SpeechDetector det;
    det.vad = load_vad_model(silero);
    Segmenter seg;
    seg.end_silence = accurate ? 0.7 : 0.45;
    Shared shared;
    double last_speech = 0.0;
    for (size_t i = 0; i + kFrame <= audio.size(); i += kFrame) {
        const size_t queued = shared.finals.size();
        process_frame(seg, det, shared, audio.data() + i);
        if (shared.finals.size() > queued) {
            const Sentence & s = shared.finals.back();
            out[s.id] = {s.end, std::min(last_speech, s.end)};
        }
        if (seg.in_speech && !seg.frame_probs.empty() && seg.frame_probs.back() >= kSpeechThreshold) {
            last_speech = seg.clock;
        }
    }
    if (seg.in_speech) {
        close_utterance(seg, shared, 0);
        if (!shared.finals.empty() && !out.count(shared.finals.back().id)) {
            const Sentence & s = shared.finals.back();
            out[s.id] = {s.end, std::min(last_speech, s.end)};
        }
    }
    if (det.vad) whisper_vad_free(det.vad);
    fflush(stdout);
    dup2(saved_stdout, 1);
    close(devnull);
    close(saved_stdout);
    return out;
}

// --- figures --------------------------------------------------------------------

struct ModeFigures {
    std::vector<double> latencies;
    std::vector<double> spacings;
    std::vector<double> partial_durations;
    std::vector<double> final_durations;
    size_t              unmatched = 0;
    long                peak_rss_kb = 0;
};

// Seconds from each final's last speech frame to its line.
void final_latencies(const LiveRun & run, const std::map<int64_t, Utterance> & ends, ModeFigures & fig) {
    for (const auto & [t, line] : run.lines) {
        if (line.find("\"type\":\"final\"") == std::string::npos) continue;
        double id = 0, end = 0;
        if (!number_after(line, "\"id\":", id) || !number_after(line, "\"end\":", end)) continue;
        auto it = ends.find(static_cast<int64_t>(id));
        if (it == ends.end() || std::fabs(it->second.end - end) > 1e-3) {
            ++fig.unmatched;
            continue;
        }
        fig.latencies.push_back(t - it->second.last_speech);
    }
}

// Spacing of partial passes within one utterance: a final pass, or a pass on
// shorter audio than the one before, starts a new utterance.
void pass_spacings(const LiveRun & run, ModeFigures & fig) {
    const Pass * prev = nullptr;
    for (const Pass & p : run.passes) {
        (p.partial ? fig.partial_durations : fig.final_durations).push_back(p.duration);
        if (!p.partial) {
            prev = nullptr;
            continue;
        }
        if (prev && p.samples >= prev->samples) fig.spacings.push_back(p.start - prev->start);
        prev = &p;
    }
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc >= 2 && strcmp(argv[1], "--engine-child") == 0) {
        argv[1] = argv[0];
        return run_engine_child(argc - 1, argv + 1);
    }
    if (argc < 5) {
        fprintf(stderr, "usage: %s <engine> <model> <silero model> <speech.raw>\n", argv[0]);
        return 2;
    }
    const std::string engine = argv[1], model = argv[2], silero = argv[3];
    std::ifstream in(argv[4], std::ios::binary);
    const std::vector<unsigned char> pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> audio;
    int carry = -1;
    pcm_to_floats(pcm.data(), pcm.size(), carry, audio);
    if (audio.size() < static_cast<size_t>(kSampleRate)) {
        fprintf(stderr, "no audio in %s\n", argv[4]);
        return 1;
    }
    whisper_log_set([](enum ggml_log_level, const char *, void *) {}, nullptr);
    printf("audio: %.1f s of speech written at real time in 0.1 s pieces; model %s; Silero\n",
           static_cast<double>(audio.size()) / kSampleRate, basename_of(model).c_str());
    fflush(stdout);

    std::map<std::string, ModeFigures> figures;
    for (const char * mode : {"fast", "accurate"}) {
        ModeFigures & fig = figures[mode];
        const auto ends = speech_ends(audio, silero, strcmp(mode, "accurate") == 0);
        const std::vector<std::string> args = {"--model", model, "--vad-model", silero, "--mode", mode};

        std::vector<std::string> program = {engine};
        program.insert(program.end(), args.begin(), args.end());
        const LiveRun real = run_live(program, pcm, false);
        std::vector<std::string> harness = {"/proc/self/exe", "--engine-child"};
        harness.insert(harness.end(), args.begin(), args.end());
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) return 1;
        self[n] = 0;
        harness[0] = self;
        const LiveRun seam = run_live(harness, pcm, true);
        if (!real.ok || !seam.ok) {
            fprintf(stderr, "%s run failed\n", mode);
            return 1;
        }
        final_latencies(real, ends, fig);
        pass_spacings(seam, fig);
        fig.peak_rss_kb = real.peak_rss_kb;

        printf("%-8s  finals %2zu: last speech -> final line  median %.3f s  p90 %.3f s  (%zu not matched)\n", mode,
               fig.latencies.size(), quantile(fig.latencies, 0.5), quantile(fig.latencies, 0.9), fig.unmatched);
        printf("%-8s  partial passes %3zu: spacing while open      median %.3f s  p90 %.3f s\n", mode,
               fig.spacings.size(), quantile(fig.spacings, 0.5), quantile(fig.spacings, 0.9));
        printf("%-8s  decoding passes: %zu partial, median %.3f s; %zu final, median %.3f s\n", mode,
               fig.partial_durations.size(), quantile(fig.partial_durations, 0.5), fig.final_durations.size(),
               quantile(fig.final_durations, 0.5));
        printf("%-8s  engine peak resident memory %.1f MB\n", mode, fig.peak_rss_kb / 1024.0);
        fflush(stdout);
    }
    const ModeFigures & f = figures["fast"];
    const ModeFigures & a = figures["accurate"];
    printf("accurate / fast: final latency median %.2f, pass spacing median %.2f\n",
           quantile(a.latencies, 0.5) / quantile(f.latencies, 0.5), quantile(a.spacings, 0.5) / quantile(f.spacings, 0.5));
    return 0;
}
