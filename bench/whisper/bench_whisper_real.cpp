// tolvan-whisper on real speech with trained models, side by side with two
// ways of running the same library on the same audio with the same threads:
//  (a) tolvan-whisper fed at real time in 0.1 s pieces, with the live model
//      and with the main model alone;
//  (b) whisper_full on the whole recording at once (the model's accuracy
//      and cost floor);
//  (c) a fixed-window streaming loop fed at real time: every 3 s decode the
//      newest audio with up to 7 s before it (10 s windows), commit the text
//      every second window and keep 0.2 s of audio across a commit.
// Figures: word error rate; final latency from the end of a sentence's speech
// to the line that finalises it (median, p90); spacing of live text updates;
// CPU seconds per second of audio; peak resident memory.
//
// Usage: bench_whisper_real <engine> <main model> <live model> <silero model>
//                           <speech.raw> <speech.txt> [threads]
// speech.txt: one line per sentence, "<start s> <end s> <text>".
#include "live_run.h"

#include "whisper.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace {

using namespace live_bench;

struct Sentence {
    double      start = 0, end = 0;
    std::string text;
};

// --- word error rate ----------------------------------------------------------

std::vector<std::string> words_of(const std::string & text) {
    static const std::map<std::string, std::string> same = {{"ten", "10"}, {"two", "2"}};
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        while (!cur.empty() && cur.front() == '\'') cur.erase(cur.begin());
        while (!cur.empty() && cur.back() == '\'') cur.pop_back();
        if (!cur.empty()) {
            auto it = same.find(cur);
            out.push_back(it == same.end() ? cur : it->second);
        }
        cur.clear();
    };
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '\'') cur += static_cast<char>(std::tolower(c));
        else flush();
    }
    flush();
    return out;
}

double word_error_rate(const std::string & ref, const std::string & hyp) {
    const auto r = words_of(ref), h = words_of(hyp);
    std::vector<size_t> prev(h.size() + 1), cur(h.size() + 1);
    for (size_t j = 0; j <= h.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= r.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= h.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] != h[j - 1])});
        std::swap(prev, cur);
    }
    return r.empty() ? 0.0 : static_cast<double>(prev[h.size()]) / static_cast<double>(r.size());
}

// --- what each way produced -----------------------------------------------------

struct Line {
    double      at = 0;        // seconds after audio time 0
    double      covers = 0;    // audio time up to which it is final
    std::string text;
};

struct Figures {
    std::string         name;
    std::string         text;        // the finished transcript
    std::vector<double> latencies;   // per sentence
    std::vector<double> spacings;    // between live updates
    double              cpu_per_audio = 0;
    double              wall_per_audio = NAN;
    long                peak_rss_kb = 0;
    size_t              missed = 0;  // sentences no line finalised
};

std::string json_string(const std::string & line, const char * key) {
    const std::string k = std::string("\"") + key + "\":\"";
    size_t at = line.find(k);
    if (at == std::string::npos) return "";
    std::string out;
    for (size_t i = at + k.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            out += line[i] == 'n' ? ' ' : line[i];
        } else {
            out += line[i];
        }
    }
    return out;
}

// Latency of each sentence: the first finalising line that covers its end.
void sentence_latencies(const std::vector<Line> & finals, const std::vector<Sentence> & sentences, Figures & fig) {
    for (const Sentence & s : sentences) {
        const Line * hit = nullptr;
        for (const Line & l : finals) {
            if (l.covers >= s.end - 0.05) { hit = &l; break; }
        }
        if (hit) fig.latencies.push_back(hit->at - s.end);
        else ++fig.missed;
    }
}

// (a): the engine program's lines.
Figures engine_figures(const std::string & name, const LiveRun & run, const std::vector<Sentence> & sentences,
                       double audio_seconds, bool revised) {
    Figures fig;
    fig.name = name;
    std::vector<Line> finals, revisions;
    std::map<long, double> end_of;
    std::map<long, std::string> text_of;
    std::vector<long> order;
    double last_partial = NAN;
    for (const auto & [t, line] : run.lines) {
        if (line.find("\"type\":\"partial\"") != std::string::npos) {
            if (json_string(line, "text").empty()) continue;
            if (!std::isnan(last_partial)) fig.spacings.push_back(t - last_partial);
            last_partial = t;
        } else if (line.find("\"type\":\"final\"") != std::string::npos) {
            double id = 0, end = 0;
            number_after(line, "\"id\":", id);
            number_after(line, "\"end\":", end);
            finals.push_back({t, end, ""});
            end_of[static_cast<long>(id)] = end;
            text_of[static_cast<long>(id)] = json_string(line, "text");
            order.push_back(static_cast<long>(id));
            last_partial = NAN;
        } else if (revised && line.find("\"type\":\"revise\"") != std::string::npos) {
            double id = 0;
            number_after(line, "\"id\":", id);
            text_of[static_cast<long>(id)] = json_string(line, "text");
            if (auto it = end_of.find(static_cast<long>(id)); it != end_of.end()) revisions.push_back({t, it->second, ""});
        }
    }
    for (long id : order) fig.text += text_of[id] + " ";
    // With revisions, a sentence is final once its revise line is in.
    sentence_latencies(revised ? revisions : finals, sentences, fig);
    fig.cpu_per_audio = run.cpu_seconds / audio_seconds;
    fig.peak_rss_kb = run.peak_rss_kb;
    return fig;
}

// --- (b) and (c) in a child each, so that each has its own peak memory -------

whisper_full_params library_params(int threads) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.language = "en";
    p.n_threads = threads;
    p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
    return p;
}

std::string segments_text(whisper_context * ctx) {
    std::string text;
    for (int i = 0; i < whisper_full_n_segments(ctx); ++i) text += whisper_full_get_segment_text(ctx, i);
    return text;
}

// Child side: writes "L <at> <covers> <text>" lines (finalised text), "P <at>"
// (a live update) and "W <wall seconds>" to `out`.
void whole_recording(FILE * out, const std::string & model, const std::vector<float> & audio, int threads) {
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    whisper_context * ctx = whisper_init_from_file_with_params(model.c_str(), cp);
    if (!ctx) _exit(1);
    const auto t0 = bench_clock::now();
    if (whisper_full(ctx, library_params(threads), audio.data(), static_cast<int>(audio.size())) != 0) _exit(1);
    const double wall = seconds_between(t0, bench_clock::now());
    // Its text is final once the whole recording has been heard and decoded.
    const double heard = audio.size() / 16000.0;
    fprintf(out, "W %.6f\nL %.6f %.6f %s\n", wall, heard + wall, heard, segments_text(ctx).c_str());
    whisper_free(ctx);
}

void fixed_windows(FILE * out, const std::string & model, const std::vector<float> & audio, int threads) {
    const size_t step = 3 * 16000, length = 10 * 16000, keep = 16000 / 5;
    const int commit_every = static_cast<int>(length / step) - 1;
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    whisper_context * ctx = whisper_init_from_file_with_params(model.c_str(), cp);
    if (!ctx) _exit(1);
    whisper_full_params p = library_params(threads);
    p.single_segment = true;
    p.no_context = true;
    const auto t0 = bench_clock::now();
    std::vector<float> old;
    size_t consumed = 0;
    for (int n = 1; consumed < audio.size(); ++n) {
        const size_t take_new = std::min(step, audio.size() - consumed);
        // The new audio has been heard once its last sample has played.
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(
            static_cast<long long>((consumed + take_new) * 1e6 / 16000)));
        const size_t take_old = std::min(old.size(), keep + length - step);
        std::vector<float> window(old.end() - static_cast<std::ptrdiff_t>(take_old), old.end());
        window.insert(window.end(), audio.begin() + static_cast<std::ptrdiff_t>(consumed),
                      audio.begin() + static_cast<std::ptrdiff_t>(consumed + take_new));
        consumed += take_new;
        if (whisper_full(ctx, p, window.data(), static_cast<int>(window.size())) != 0) _exit(1);
        const std::string text = segments_text(ctx);
        const double at = seconds_between(t0, bench_clock::now());
        fprintf(out, "P %.6f\n", at);
        old = window;
        if (n % commit_every == 0 || consumed >= audio.size()) {
            fprintf(out, "L %.6f %.6f %s\n", at, consumed / 16000.0, text.c_str());
            old.assign(window.end() - static_cast<std::ptrdiff_t>(std::min(keep, window.size())), window.end());
        }
        fflush(out);
    }
    whisper_free(ctx);
}

template <typename Work>
Figures in_child(const std::string & name, Work work, const std::vector<Sentence> & sentences, double audio_seconds) {
    Figures fig;
    fig.name = name;
    int fds[2];
    if (pipe(fds) != 0) return fig;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE * out = fdopen(fds[1], "w");
        work(out);
        fclose(out);
        _exit(0);
    }
    close(fds[1]);
    FILE * in = fdopen(fds[0], "r");
    std::vector<Line> finals;
    char buf[1 << 16];
    double last_update = NAN;
    while (fgets(buf, sizeof(buf), in)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::istringstream ss(line);
        char kind = 0;
        ss >> kind;
        if (kind == 'W') {
            double wall = 0;
            ss >> wall;
            fig.wall_per_audio = wall / audio_seconds;
        } else if (kind == 'P') {
            double at = 0;
            ss >> at;
            if (!std::isnan(last_update)) fig.spacings.push_back(at - last_update);
            last_update = at;
        } else if (kind == 'L') {
            Line l;
            ss >> l.at >> l.covers;
            std::getline(ss, l.text);
            fig.text += l.text + " ";
            finals.push_back(l);
        }
    }
    fclose(in);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed\n", name.c_str());
        exit(1);
    }
    sentence_latencies(finals, sentences, fig);
    fig.cpu_per_audio = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6) / audio_seconds;
    fig.peak_rss_kb = ru.ru_maxrss;
    return fig;
}

void print_row(const Figures & f, const std::string & reference) {
    printf("%-34s WER %.3f  final latency median %5.2f s p90 %5.2f s%s  live updates median %5.2f s"
           "  CPU/audio %.2f%s  peak memory %4.0f MB\n",
           f.name.c_str(), word_error_rate(reference, f.text), quantile(f.latencies, 0.5), quantile(f.latencies, 0.9),
           f.missed ? (" (" + std::to_string(f.missed) + " missed)").c_str() : "", quantile(f.spacings, 0.5),
           f.cpu_per_audio,
           std::isnan(f.wall_per_audio) ? "" : ("  wall/audio " + std::to_string(f.wall_per_audio).substr(0, 4)).c_str(),
           f.peak_rss_kb / 1024.0);
    fflush(stdout);
}

std::string base_name(const std::string & path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: %s <engine> <main model> <live model> <silero model> <speech.raw> <speech.txt> "
                        "[threads]\n", argv[0]);
        return 2;
    }
    const std::string engine = argv[1], main_model = argv[2], live_model = argv[3], silero = argv[4];
    const int threads = argc > 7 ? atoi(argv[7]) : 2;
    std::ifstream raw(argv[5], std::ios::binary);
    const std::vector<unsigned char> pcm((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    std::vector<float> audio(pcm.size() / 2);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)) / 32768.0f;
    std::vector<Sentence> sentences;
    std::ifstream spans(argv[6]);
    std::string reference;
    for (Sentence s; spans >> s.start >> s.end && std::getline(spans, s.text);) {
        reference += s.text + " ";
        sentences.push_back(s);
    }
    const double seconds = audio.size() / 16000.0;
    if (sentences.empty() || seconds < 1) {
        fprintf(stderr, "no speech or no sentences\n");
        return 1;
    }
    whisper_log_set([](enum ggml_log_level, const char *, void *) {}, nullptr);
    printf("%.1f s of speech, %zu sentences, %zu words; main model %s, live model %s; %d threads\n", seconds,
           sentences.size(), words_of(reference).size(), base_name(main_model).c_str(),
           base_name(live_model).c_str(), threads);
    fflush(stdout);

    const std::string t = std::to_string(threads);
    const LiveRun two = run_live({engine, "--model", main_model, "--live-model", live_model, "--vad-model", silero,
                                  "--threads", t, "--mode", "fast"}, pcm, false);
    if (!two.ok) { fprintf(stderr, "engine run failed\n"); return 1; }
    print_row(engine_figures("(a) tolvan-whisper, finals", two, sentences, seconds, false), reference);
    print_row(engine_figures("(a) tolvan-whisper, after revise", two, sentences, seconds, true), reference);

    const LiveRun one = run_live({engine, "--model", main_model, "--vad-model", silero, "--threads", t,
                                  "--mode", "fast"}, pcm, false);
    if (!one.ok) { fprintf(stderr, "engine run failed\n"); return 1; }
    print_row(engine_figures("(a) tolvan-whisper, main model only", one, sentences, seconds, false), reference);

    print_row(in_child("(b) whisper_full, whole recording",
                       [&](FILE * out) { whole_recording(out, main_model, audio, threads); }, sentences, seconds),
              reference);
    print_row(in_child("(c) fixed windows 10 s / 3 s / 0.2 s",
                       [&](FILE * out) { fixed_windows(out, main_model, audio, threads); }, sentences, seconds),
              reference);
    return 0;
}
