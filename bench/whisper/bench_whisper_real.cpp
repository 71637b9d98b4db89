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
// Then the engine under load on the same two cores, over at least 2 minutes
// of the speech (the recording, then its first sentences again):
//  - one busy loop on one of the two cores;
//  - a half-duty loop (10 ms on, 10 ms off) on each core.
// Figures: final and revise latency (median, p90, max), the longest time
// without any line while the talk goes on, and the final latency's median
// over the first and the last third of the sentences.
//
// The whole run keeps to the first two cores it may use (taskset picks them).
// Each engine variant is "name=program[,NAME=value...]" (environment added);
// without any, the one given as <engine> runs alone. The first variant also
// runs with the main model alone.
//
// Usage: bench_whisper_real <engine> <main model> <live model> <silero model>
//                           <speech.raw> <speech.txt> [threads [variant...]]
// speech.txt: one line per sentence, "<start s> <end s> <text>".
#include "live_run.h"

#include "whisper.h"

#include <sched.h>

#include <cctype>
#include <ctime>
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

// --- the engine under load ------------------------------------------------------

struct Variant {
    std::string              name;
    std::string              program;
    std::vector<std::string> env;
};

Variant parse_variant(const std::string & spec) {
    Variant v;
    const size_t eq = spec.find('=');
    v.name = spec.substr(0, eq);
    std::string rest = eq == std::string::npos ? spec : spec.substr(eq + 1);
    size_t comma = rest.find(',');
    v.program = rest.substr(0, comma);
    while (comma != std::string::npos) {
        const size_t next = rest.find(',', comma + 1);
        v.env.push_back(rest.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1));
        comma = next;
    }
    return v;
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    return cpus;
}

void pin_to(const std::vector<int> & cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// A process on one core that computes for `busy_ms` of every `period_ms`
// (all the time when they are equal) until it is killed.
pid_t start_load(int cpu, int busy_ms, int period_ms) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    pin_to({cpu});
    volatile unsigned long sink = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        timespec now{};
        const long long start_ns = next.tv_sec * 1000000000LL + next.tv_nsec;
        do {
            for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned long>(i);
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while (now.tv_sec * 1000000000LL + now.tv_nsec < start_ns + busy_ms * 1000000LL);
        const long long next_ns = start_ns + period_ms * 1000000LL;
        next.tv_sec = static_cast<time_t>(next_ns / 1000000000LL);
        next.tv_nsec = static_cast<long>(next_ns % 1000000000LL);
        if (busy_ms < period_ms) clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        else next = now;
    }
}

// CPU seconds the stopped load took.
double stop_load(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The recording, then its sentences from the start again until `seconds`
// are reached; each copy of a sentence keeps the pause after it.
void lengthen(const std::vector<unsigned char> & pcm, const std::vector<Sentence> & sentences, double seconds,
              std::vector<unsigned char> & out_pcm, std::vector<Sentence> & out_sentences) {
    out_pcm = pcm;
    out_sentences = sentences;
    const size_t bps = 2 * 16000;
    while (out_pcm.size() < seconds * bps) {
        const double offset = static_cast<double>(out_pcm.size()) / bps;
        size_t upto = pcm.size();
        for (size_t i = 0; i < sentences.size(); ++i) {
            out_sentences.push_back({sentences[i].start + offset, sentences[i].end + offset, sentences[i].text});
            if (offset + sentences[i].end >= seconds) {
                if (i + 1 < sentences.size()) upto = static_cast<size_t>(sentences[i + 1].start * 16000) * 2;
                break;
            }
        }
        out_pcm.insert(out_pcm.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(upto));
    }
}

// The longest time between lines (any kind) from the first sentence's start
// to the last one's end.
double longest_silence(const LiveRun & run, const std::vector<Sentence> & sentences) {
    const double from = sentences.front().start, to = sentences.back().end;
    double last = from, longest = 0;
    for (const auto & [t, line] : run.lines) {
        if (t <= from) continue;
        longest = std::max(longest, std::min(t, to) - last);
        if (t >= to) return longest;
        last = t;
    }
    return std::max(longest, to - last);
}

double median_of_third(const std::vector<double> & v, int third) {
    const size_t n = v.size(), a = n * third / 3, b = n * (third + 1) / 3;
    return quantile(std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(a),
                                        v.begin() + static_cast<std::ptrdiff_t>(b)), 0.5);
}

double max_of(const std::vector<double> & v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

void print_load_row(const std::string & name, const LiveRun & run, const std::vector<Sentence> & sentences,
                    const std::string & reference, double audio_seconds, double load_cores) {
    const Figures finals = engine_figures(name, run, sentences, audio_seconds, false);
    const Figures revised = engine_figures(name, run, sentences, audio_seconds, true);
    printf("%-34s WER %.3f  final median/p90/max %5.2f / %5.2f / %5.2f s  revise %5.2f / %5.2f / %5.2f s"
           "  longest without a line %5.2f s  final median first/last third %5.2f / %5.2f s%s  load %.2f cores\n",
           name.c_str(), word_error_rate(reference, finals.text), quantile(finals.latencies, 0.5),
           quantile(finals.latencies, 0.9), max_of(finals.latencies), quantile(revised.latencies, 0.5),
           quantile(revised.latencies, 0.9), max_of(revised.latencies), longest_silence(run, sentences),
           median_of_third(finals.latencies, 0), median_of_third(finals.latencies, 2),
           finals.missed || revised.missed
               ? (" (" + std::to_string(finals.missed) + " / " + std::to_string(revised.missed) + " missed)").c_str()
               : "",
           load_cores);
    fflush(stdout);
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: %s <engine> <main model> <live model> <silero model> <speech.raw> <speech.txt> "
                        "[threads [name=program[,NAME=value...]...]]\n", argv[0]);
        return 2;
    }
    const std::string engine = argv[1], main_model = argv[2], live_model = argv[3], silero = argv[4];
    const int threads = argc > 7 ? atoi(argv[7]) : 2;
    std::vector<Variant> variants;
    for (int i = 8; i < argc; ++i) variants.push_back(parse_variant(argv[i]));
    if (variants.empty()) variants.push_back({"tolvan-whisper", engine, {}});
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
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2) {
        fprintf(stderr, "needs two cores to run on\n");
        return 1;
    }
    cpus.resize(2);
    pin_to(cpus);
    whisper_log_set([](enum ggml_log_level, const char *, void *) {}, nullptr);
    printf("%.1f s of speech, %zu sentences, %zu words; main model %s, live model %s; %d threads; cores %d,%d\n",
           seconds, sentences.size(), words_of(reference).size(), base_name(main_model).c_str(),
           base_name(live_model).c_str(), threads, cpus[0], cpus[1]);
    fflush(stdout);

    const std::string t = std::to_string(threads);
    const std::vector<std::string> two_models = {"--model", main_model, "--live-model", live_model,
                                                 "--vad-model", silero, "--threads", t, "--mode", "fast"};
    auto engine_run = [&](const Variant & v, const std::vector<std::string> & options,
                          const std::vector<unsigned char> & speech) {
        std::vector<std::string> args = {v.program};
        args.insert(args.end(), options.begin(), options.end());
        const LiveRun run = run_live(args, speech, false, true, v.env);
        if (!run.ok) {
            fprintf(stderr, "engine run failed: %s\n", v.name.c_str());
            exit(1);
        }
        return run;
    };

    std::vector<double> clean_medians;
    for (const Variant & v : variants) {
        const LiveRun two = engine_run(v, two_models, pcm);
        const Figures finals = engine_figures("(a) " + v.name + ", finals", two, sentences, seconds, false);
        clean_medians.push_back(quantile(finals.latencies, 0.5));
        print_row(finals, reference);
        print_row(engine_figures("(a) " + v.name + ", after revise", two, sentences, seconds, true), reference);
    }
    const LiveRun one = engine_run(variants[0], {"--model", main_model, "--vad-model", silero, "--threads", t,
                                                 "--mode", "fast"}, pcm);
    print_row(engine_figures("(a) " + variants[0].name + ", main model only", one, sentences, seconds, false),
              reference);

    print_row(in_child("(b) whisper_full, whole recording",
                       [&](FILE * out) { whole_recording(out, main_model, audio, threads); }, sentences, seconds),
              reference);
    print_row(in_child("(c) fixed windows 10 s / 3 s / 0.2 s",
                       [&](FILE * out) { fixed_windows(out, main_model, audio, threads); }, sentences, seconds),
              reference);
    for (size_t i = 1; i < variants.size(); ++i) {
        printf("clean final median, %s / %s: %.3f\n", variants[0].name.c_str(), variants[i].name.c_str(),
               clean_medians[0] / clean_medians[i]);
    }
    fflush(stdout);

    std::vector<unsigned char> long_pcm;
    std::vector<Sentence> long_sentences;
    lengthen(pcm, sentences, 120.0, long_pcm, long_sentences);
    std::string long_reference;
    for (const Sentence & s : long_sentences) long_reference += s.text + " ";
    const double long_seconds = long_pcm.size() / 32000.0;
    printf("\nunder load: %.1f s of speech, %zu sentences, both models, on cores %d,%d\n", long_seconds,
           long_sentences.size(), cpus[0], cpus[1]);
    fflush(stdout);
    struct Load {
        const char *     name;
        int              busy_ms, period_ms;
        std::vector<int> on;
    };
    const Load loads[] = {{"one busy loop", 1, 1, {cpus[0]}}, {"half-duty loop per core", 10, 20, cpus}};
    for (const Load & load : loads) {
        for (const Variant & v : variants) {
            std::vector<pid_t> pids;
            const auto started = bench_clock::now();
            for (int cpu : load.on) pids.push_back(start_load(cpu, load.busy_ms, load.period_ms));
            const LiveRun run = engine_run(v, two_models, long_pcm);
            double load_cpu = 0;
            for (pid_t pid : pids) load_cpu += stop_load(pid);
            print_load_row(std::string(load.name) + ", " + v.name, run, long_sentences, long_reference, long_seconds,
                           load_cpu / seconds_between(started, bench_clock::now()));
        }
    }
    return 0;
}
