// Speed, accuracy and delay of the speech engines.
//
//   bench_asr <speech.raw> <tolvan-asr> <tolvan-asr-previous>
//             [<tolvan-whisper> <model> [<vad model>]]
//
// 1. Real-time factor: each engine gets the whole recording on standard
//    input as fast as it takes it. Start-up (until the ready line) and
//    processing (ready line to exit) are timed apart; the real-time factor
//    is processing time over the recording's length. tolvan-asr runs beside
//    tolvan-asr-previous (the first release's decoder settings), and the
//    ratio new/old comes from the same run.
// 2. Word error rate of tolvan-asr on the sentences it was tuned on and on
//    a held-out set that no tuning looked at (two voices, two speeds).
// 3. Delay: the speech is written at real time (0.1 s pieces on a clock)
//    while a busy loop runs on every core but one; for every final line,
//    the seconds from the last speech frame it covers to the moment it is
//    read, with the median and 90th percentile, the median of the first and
//    the last third of the run, and the engine's peak resident memory.
//
// BENCH_ASR_PACED_SECONDS sets the length of the paced speech (180 s).
#include "asr_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// Runs speech engines as child processes, feeds them raw samples through a pipe and turns the JSON
// lines they print into timings, word error rates and delays. runEngine is the centre: main hands
// it an argument list and a sample string, and gets back a Run holding the final lines with their
// arrival times. The real-time section prints that Run directly, the accuracy section passes it to
// wordErrorRate with the Set that was spoken, and the delay section passes it to delaysOf with the
// same audio. Samples are 16 kHz, mono, 16 bit throughout, so 32000 bytes make one second.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ------------------------------------------------------------------ engine runs

struct Line {
    std::string text;
    double readAt = 0;  // seconds after the first audio was due
};

struct Run {
    // True only once a ready line has been read; a failed pipe or spawn, or an engine that exits
    // before that line, leaves it false.
    bool ran = false;
    // Exit code of the engine; -1 stands both for a spawn that failed and for an engine ended by a
    // signal.
    int status = -1;
    double startup = 0, processing = 0;
    // Taken from ru_maxrss, which Linux reports in kilobytes; the tables divide by 1024.
    long peakKb = 0;
    std::vector<Line> lines;
    int finals = 0, partials = 0;
};

// Writes `audio` to the engine. With `paced`, piece k (0.1 s) is written
// once its audio has been spoken, counting from the ready line; otherwise
// as fast as the engine takes it.
Run runEngine(std::vector<std::string> argv, const std::string& audio, bool paced) {
    Run m;
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the parent's ends. An engine holding the write
    // end of its own input would never see end of file. The flag is set as the pipe is made
    // because section 2 spawns two engines from two threads, and each could otherwise inherit the
    // other's pipe.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return m;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on 0 and 1 do not carry the close-on-exec flag, so these two survive the exec
    // while the pipe's own descriptors close.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which is this function's own copy and outlives
    // the spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends at once. With out[1] still open here the read loop below
    // would never reach end of file, and with in[0] open a write to a dead engine could block
    // instead of failing.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return m;
    }
    std::atomic<bool> ready{false};
    std::atomic<int64_t> origin{0};  // steady-clock ticks of the audio's time zero
    // Writing has its own thread because the engine prints while it is still being fed. With one
    // thread doing both, a full output pipe would stall the engine, a full input pipe would stall
    // the bench, and neither would move again.
    std::thread writer([&] {
        size_t pos = 0;
        if (paced) {
            while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto start = Clock::now();
            // Stored before the first piece goes out, so a final caused by this audio finds a
            // non-zero origin.
            origin = start.time_since_epoch().count();
            const size_t piece = 3200;  // 0.1 s
            for (size_t k = 0; pos < audio.size(); ++k) {
                // Each deadline is counted from start and not from the previous wake-up, so a late
                // wake-up or a slow write does not push back the pieces after it. Piece 0 is due
                // at 100 ms, piece 9 at 1000 ms.
                std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (k + 1)));
                size_t n = std::min(piece, audio.size() - pos);
                size_t done = 0;
                // A pipe may take only part of a piece; the loop goes on with the rest and gives
                // up when a write fails, which then ends the outer loop too.
                while (done < n) {
                    ssize_t w = write(in[1], audio.data() + pos + done, n - done);
                    if (w <= 0) break;
                    done += static_cast<size_t>(w);
                }
                if (done < n) break;
                pos += n;
            }
        } else {
            while (pos < audio.size()) {
                ssize_t n = write(in[1], audio.data() + pos, std::min<size_t>(65536, audio.size() - pos));
                if (n <= 0) break;
                pos += static_cast<size_t>(n);
            }
        }
        // Reached on every path, also after a failed write: closing the pipe is what tells the
        // engine that the audio is over.
        close(in[1]);
    });
    // Holds the bytes after the last newline, since one read can end in the middle of a line or
    // bring several.
    std::string pending;
    // Starting at t0 doubles as the mark for "no ready line yet"; m.ran below tests for exactly
    // that.
    Clock::time_point readyAt = t0;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        // Taken once per read and before any parsing, so lines that arrive together share one time
        // and the parsing does not add to the delay.
        const auto now = Clock::now();
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Only the first ready line counts; it stops the start-up clock and releases the paced
            // writer.
            if (!ready && line.find("\"ready\"") != std::string::npos) {
                readyAt = now;
                ready = true;
            }
            if (line.find("\"final\"") != std::string::npos) {
                ++m.finals;
                // Zero in an unpaced run, where times count from the ready line instead. In a
                // paced run the origin puts readAt on the same time axis as the positions in the
                // audio, which delaysOf depends on.
                const int64_t o = origin.load();
                const double at =
                    o ? seconds(now - Clock::time_point(Clock::duration(o))) : seconds(now - readyAt);
                m.lines.push_back({line, at});
            }
            if (line.find("\"partial\"") != std::string::npos) ++m.partials;
        }
    }
    ready = true;  // release a paced writer if the engine never got ready
    // The writer uses ready, origin, in and audio by reference, so it has to finish before this
    // function returns.
    writer.join();
    close(out[0]);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child. The total for all children would report the largest
    // engine so far, not this one.
    wait4(pid, &status, 0, &usage);
    // Read after the exit, so processing includes the engine's shutdown.
    const auto t1 = Clock::now();
    m.ran = readyAt != t0;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.startup = seconds(readyAt - t0);
    m.processing = seconds(t1 - readyAt);
    m.peakKb = usage.ru_maxrss;
    return m;
}

bool isFile(const std::string& p) { return std::filesystem::is_regular_file(p); }

// A number member of a flat JSON line, or NaN.
double member(const std::string& line, const std::string& key) {
    // The quotes and the colon are part of the search, so "end" does not match inside a longer
    // key. The colon has to follow the key without a space.
    size_t p = line.find("\"" + key + "\":");
    if (p == std::string::npos) return NAN;
    // Skips the two quotes and the colon: for "end":1.5 the key has 3 characters, and the number
    // starts 3 + 3 = 6 characters after the match.
    return std::strtod(line.c_str() + p + key.size() + 3, nullptr);
}

std::string textOf(const std::string& line) {
    size_t p = line.find("\"text\":\"");
    if (p == std::string::npos) return {};
    std::string out;
    for (size_t i = p + 8; i < line.size() && line[i] != '"'; ++i) {
        // Drops the backslash and keeps the character behind it, so an escaped quote becomes part
        // of the text instead of ending it.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        out += line[i];
    }
    return out;
}

// ------------------------------------------------------------------ speech

int runTool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Hides what the tools print on standard output, which would land between the tables; their
    // error messages still show.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Unlike the spawn in runEngine, this one looks the program up in PATH. The result is the exit
    // code, or -1 if the tool could not be started or was ended by a signal.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string; main reports that as a recording without
// audio.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Rounds down to whole samples before doubling, so the byte count is even and the samples after it
// stay aligned: 0.8 s gives 12800 samples, 25600 bytes.
std::string silence(double s) { return std::string(static_cast<size_t>(s * 16000) * 2, '\0'); }

// 16 kHz mono s16le speech of one sentence, or nothing.
std::string speak(const std::string& sentence, const std::string& voice, int wpm,
                  const std::string& dir) {
    // The names are fixed, so each sentence overwrites the one before; two calls must not share a
    // directory at the same time.
    const std::string wav = dir + "/s.wav", raw = dir + "/s.raw";
    // sox runs only if espeak-ng succeeded. Its -R option fixes the random seed, so the conversion
    // gives the same samples on each run.
    if (runTool({"espeak-ng", "-v", voice, "-s", std::to_string(wpm), "-w", wav, sentence}) != 0 ||
        runTool({"sox", "-R", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                 "raw", raw}) != 0)
        return {};
    return readFile(raw);
}

struct Voice {
    std::string name;
    int wpm;
};

// The sentences tolvan-asr's settings were tuned on, in both voices.
const std::vector<std::string> kTuning = {
    "I would like to order a cup of coffee please.",
    "The meeting will start at ten o'clock tomorrow morning.",
    "Please send me the report before the end of the week.",
    "We need to talk about the budget for next year.",
    "Can you tell me where the nearest train station is?",
    "Good morning everyone, thanks for joining the weekly planning meeting.",
    "Let us start with a quick review of what we shipped last week.",
    "The new release went out on Tuesday and the feedback has been positive.",
    "We still need to fix the login problem that some customers reported.",
    "Can you share the numbers from the sales team before Friday?",
    "I think we should move the design review to next Monday afternoon.",
    "The budget for next year will be discussed in the afternoon session.",
};
// makeSet speaks each sentence in both voices, so 12 sentences become 24 utterances.
const std::vector<Voice> kTuningVoices = {{"en-us+f2", 150}, {"en-us+m3", 130}};

// Held out: never looked at while tuning. Each sentence is spoken once, the
// voices and speeds taking turns.
const std::vector<std::string> kHeldOut = {
    "The birch canoe slid on the smooth planks.",
    "Glue the sheet to the dark blue background.",
    "It's easy to tell the depth of a well.",
    "These days a chicken leg is a rare dish.",
    "Rice is often served in round bowls.",
    "The juice of lemons makes fine punch.",
    "The box was thrown beside the parked truck.",
    "Four hours of steady work faced us.",
    "A large size in stockings is hard to sell.",
    "The boy was there when the sun rose.",
    "My flight leaves at seven forty five from gate twelve.",
    "The total comes to three hundred and twenty dollars.",
    "Call me back at five five five, one two three four.",
    "We sold nineteen thousand copies in the first month.",
    "The train to Boston departs in fifteen minutes.",
    "Did Sarah finish the slides for the client?",
    "Where did you park the car this morning?",
    "How many people signed up for the workshop?",
    "Is the conference room free after lunch?",
    "What time does the store close on Sunday?",
    "Michael and Jennifer moved to Chicago last spring.",
    "Doctor Thompson will see you on Wednesday.",
    "Send the invoice to David Miller in accounting.",
    "Yes.",
    "Thank you very much.",
    "Not today.",
    "Hello everyone.",
    "After the storm passed, the workers spent the whole afternoon clearing branches from the "
    "road and checking the power lines.",
    "If we cannot agree on a price by the end of the month, we will have to look for another "
    "supplier.",
    "The children played in the garden while their parents prepared dinner in the kitchen.",
    "Please remember to lock the door when you leave the office tonight.",
    "The weather forecast says it will rain heavily over the weekend.",
};
// Used in turn by sentence index, which gives each of the four entries 8 of the 32 sentences.
const std::vector<Voice> kHeldOutVoices = {
    {"en-us+f2", 130}, {"en-us+m3", 130}, {"en-us+f2", 165}, {"en-us+m3", 165}};

// One continuous recording and its words in spoken order; the two must be built together, as the
// score compares whole word sequences.
struct Set {
    std::string audio;
    std::vector<std::string> ref;
};

Set makeSet(const std::vector<std::string>& sentences, const std::vector<Voice>& voices, bool turns,
            const std::string& dir) {
    Set s;
    // Together with the pause added after each sentence, this gives every sentence silence on both
    // sides, the first one included.
    s.audio = silence(0.8);
    auto add = [&](const std::string& sentence, const Voice& v) {
        s.audio += speak(sentence, v.name, v.wpm, dir) + silence(0.8);
        // The reference goes through the same word splitting as the engine's text in
        // wordErrorRate, so both sides are compared in one form.
        for (auto& w : asrtest::words(sentence)) s.ref.push_back(w);
    };
    if (turns) {
        // With four voices, sentence 5 takes voice 5 % 4 = 1.
        for (size_t i = 0; i < sentences.size(); ++i) add(sentences[i], voices[i % voices.size()]);
    } else {
        for (const Voice& v : voices)
            for (const auto& sentence : sentences) add(sentence, v);
    }
    return s;
}

// Joins the words of all finals in arrival order and scores them as one sequence, so it does not
// matter where an engine splits the speech into lines. A run that never started has no lines and
// is scored as an empty transcript.
double wordErrorRate(const Run& r, const Set& s) {
    std::vector<std::string> hyp;
    for (const auto& l : r.lines)
        for (auto& w : asrtest::words(textOf(l.text))) hyp.push_back(w);
    return asrtest::wordErrorRate(s.ref, hyp);
}

// ------------------------------------------------------------------ delay

// A bounded busy loop on `threads` threads, stopped by stop() or after
// `limit` seconds, whichever comes first.
class CpuHog {
public:
    CpuHog(unsigned threads, double limit) {
        // One deadline, fixed before the first thread starts, holds for all of them.
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(limit));
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this, until] {
                // volatile keeps the compiler from removing a loop whose result nobody reads.
                volatile uint64_t x = 0;
                // The flag and the clock are looked at once per 100000 additions, so the load is
                // mostly arithmetic and a stop still takes effect quickly.
                while (!stop_.load(std::memory_order_relaxed) && Clock::now() < until)
                    for (int k = 0; k < 100000; ++k) x = x + k;
            });
    }
    // Joining here is required: destroying a thread that is still joinable ends the program.
    ~CpuHog() { stop(); }
    void stop() {
        stop_ = true;
        // Threads already joined are skipped, so the destructor can repeat a stop() that main has
        // made.
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Sorts its own copy, so the caller's order is kept. An empty list gives NaN, which the table
// shows as such.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // Interpolates between neighbours: for the values 1, 2, 3, 4 and p = 0.5 the position is 1.5
    // and the result 2.5.
    const double pos = p * (v.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(pos)), hi = static_cast<size_t>(std::ceil(pos));
    return v[lo] + (v[hi] - v[lo]) * (pos - lo);
}

// Last speech frame (10 ms, not digital silence) at or before `t` seconds.
double lastSpeechBefore(const std::vector<bool>& speech, double t) {
    // Frame index of t, held to the last frame when t lies past the end of the recording; 1.234 s
    // falls in frame 123.
    long f = std::min<long>(static_cast<long>(t * 100), static_cast<long>(speech.size()) - 1);
    while (f >= 0 && !speech[static_cast<size_t>(f)]) --f;
    // Returns the end of the frame, not its start: frame 123 gives 1.24 s. Without any speech
    // before t the result is 0.
    return f < 0 ? 0.0 : (f + 1) / 100.0;
}

struct Delay {
    // Finals ending in the middle third appear in all only.
    std::vector<double> all, firstThird, lastThird;
};

Delay delaysOf(const Run& r, const std::string& audio) {
    // 320 bytes are 160 samples, or 10 ms; a shorter rest at the end of the audio is left out.
    std::vector<bool> speech(audio.size() / 320);
    for (size_t f = 0; f < speech.size(); ++f) {
        const int16_t* s = reinterpret_cast<const int16_t*>(audio.data() + f * 320);
        int peak = 0;
        // Widened to int first, because -32768 has no positive counterpart in 16 bits.
        for (int i = 0; i < 160; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
        // A frame whose loudest sample is 64 still counts as silence, one with 65 as speech.
        speech[f] = peak > 64;
    }
    const double length = audio.size() / 32000.0;
    Delay d;
    for (const auto& l : r.lines) {
        const double end = member(l.text, "end");
        // A final line without an end position cannot be placed in the audio, so it is left out of
        // every list.
        if (std::isnan(end)) continue;
        // The final's own end, widened by a frame, is where its speech stops.
        const double delay = l.readAt - lastSpeechBefore(speech, end + 0.05);
        d.all.push_back(delay);
        // In a run of 180 s, finals ending before 60 s go here and those ending after 120 s go to
        // the last third. A clearly higher median in the last third means the engine falls behind
        // as the run goes on.
        if (end < length / 3) d.firstThird.push_back(delay);
        if (end > 2 * length / 3) d.lastThird.push_back(delay);
    }
    return d;
}

const char* kModes[] = {"accurate", "fast", "dictation"};

// BENCH_ASR_SECTIONS (digits, say "13") and BENCH_ASR_MODES (a comma list,
// say "accurate,fast") narrow a run; unset, everything runs.
bool section(char k) {
    const char* v = std::getenv("BENCH_ASR_SECTIONS");
    // A variable that is set but empty counts as unset.
    return !v || !*v || std::strchr(v, k);
}
bool wantedMode(const std::string& m) {
    const char* v = std::getenv("BENCH_ASR_MODES");
    // The commas around both strings make whole names match: "accurate,fast" is searched as
    // ",accurate,fast,", where "fast" is found but "curate" is not.
    return !v || !*v || ("," + std::string(v) + ",").find("," + m + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    // An engine may exit before it has read all its input. Ignoring the signal turns the writer's
    // next write into an error that ends its loop; by default it would kill the bench.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s <speech.raw> <tolvan-asr> <tolvan-asr-previous> "
                     "[<tolvan-whisper> <model> [<vad model>]]\n",
                     argv[0]);
        return 2;
    }
    const std::string audio = readFile(argv[1]);
    const double length = audio.size() / 32000.0;
    if (length <= 0) {
        std::fprintf(stderr, "no audio in %s\n", argv[1]);
        return 1;
    }
    const std::string asr = argv[2], previous = argv[3];
    if (!isFile(asr) || !isFile(previous)) {
        std::fprintf(stderr, "tolvan-asr or tolvan-asr-previous missing\n");
        return 1;
    }

    // 1. Real-time factor, new beside old.
    if (section('1')) {
        std::printf("\n1. %.1f s of espeak-ng speech, written as fast as each engine takes it\n\n",
                    length);
        std::printf("%-20s %-10s %10s %13s %8s %9s %7s %9s\n", "engine", "mode", "start-up s",
                    "processing s", "RTF", "new/old", "finals", "peak MB");
        for (const char* mode : kModes) {
            if (!wantedMode(mode)) continue;
            // One after the other, so the two engines do not compete for the cores while they are
            // timed.
            Run now = runEngine({asr, "--mode", mode}, audio, false);
            Run old = runEngine({previous, "--mode", mode}, audio, false);
            for (const auto* r : {&old, &now}) {
                const bool isNew = r == &now;
                if (!r->ran) {
                    std::printf("%-20s %-10s  did not start (status %d)\n",
                                isNew ? "tolvan-asr" : "tolvan-asr-previous", mode, r->status);
                    continue;
                }
                char ratio[32] = "";
                // Only the new engine's row gets a ratio, and only if the old one ran: 12 s
                // against 15 s prints 0.80, and below 1 the new one is faster.
                if (isNew && old.ran && old.processing > 0)
                    std::snprintf(ratio, sizeof ratio, "%.2f", now.processing / old.processing);
                std::printf("%-20s %-10s %10.2f %13.2f %8.3f %9s %7d %9.0f\n",
                            isNew ? "tolvan-asr" : "tolvan-asr-previous", mode, r->startup, r->processing,
                            r->processing / length, ratio, r->finals, r->peakKb / 1024.0);
            }
        }
        if (argc >= 6) {
            const std::string whisper = argv[4], model = argv[5];
            const std::string vad = argc >= 7 ? argv[6] : "";
            if (!isFile(whisper) || !isFile(model)) {
                std::printf("tolvan-whisper or its model missing (%s, %s): skipped\n", whisper.c_str(),
                            model.c_str());
            } else {
                for (const char* mode : {"fast", "accurate"}) {
                    std::vector<std::string> args{whisper, "--model", model, "--mode", mode};
                    // The VAD model is optional; if the file is not there, the engine runs without
                    // the option.
                    if (!vad.empty() && isFile(vad)) args.insert(args.end(), {"--vad-model", vad});
                    Run r = runEngine(args, audio, false);
                    if (!r.ran) {
                        std::printf("%-20s %-10s  did not start (status %d)\n", "tolvan-whisper", mode,
                                    r.status);
                        continue;
                    }
                    std::printf("%-20s %-10s %10.2f %13.2f %8.3f %9s %7d %9.0f\n", "tolvan-whisper", mode,
                                r.startup, r.processing, r.processing / length, "", r.finals,
                                r.peakKb / 1024.0);
                }
            }
        }
        // Output to a file or pipe is buffered, so each section is pushed out before the next long
        // one starts.
        std::fflush(stdout);
    }

    // 2. Word error rates; the held-out set is scored here and nowhere else.
    if (section('2')) {
        char tmpl[] = "/tmp/bench-asr-XXXXXX";
        const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        // Both sets are spoken once, before any engine runs, so every engine and mode hears the
        // same samples.
        const Set tuning = makeSet(kTuning, kTuningVoices, false, dir);
        const Set heldOut = makeSet(kHeldOut, kHeldOutVoices, true, dir);
        std::filesystem::remove_all(dir);
        std::printf("\n2. Word error rate: %zu words the settings were tuned on, %zu held-out words\n\n",
                    tuning.ref.size(), heldOut.ref.size());
        std::printf("%-20s %-10s %8s %9s\n", "engine", "mode", "tuning", "held-out");
        for (const char* mode : kModes)
            for (const std::string& engine : {previous, asr}) {
                if (!wantedMode(mode)) continue;
                Run t, h;
                // The two recordings run at the same time, since only the words count here and not
                // the speed. Each thread fills its own Run, which is read after both joins.
                std::thread a([&] { t = runEngine({engine, "--mode", mode}, tuning.audio, false); });
                std::thread b([&] { h = runEngine({engine, "--mode", mode}, heldOut.audio, false); });
                a.join();
                b.join();
                std::printf("%-20s %-10s %8.3f %9.3f\n",
                            engine == asr ? "tolvan-asr" : "tolvan-asr-previous", mode,
                            wordErrorRate(t, tuning), wordErrorRate(h, heldOut));
            }
        std::fflush(stdout);
    }

    // 3. Delay at real time beside a busy loop on every core but one.
    if (section('3')) {
        double pacedSeconds = 180;
        if (const char* p = std::getenv("BENCH_ASR_PACED_SECONDS")) pacedSeconds = std::atof(p);
        std::string paced;
        while (paced.size() / 32000.0 < pacedSeconds) paced += audio;
        // The recording is repeated whole until it is long enough, then cut at a sample boundary:
        // 70 s is laid out three times and cut from 210 s to 180 s, or 5760000 bytes.
        paced.resize(static_cast<size_t>(pacedSeconds * 16000) * 2);
        // hardware_concurrency may return 0; the minimum of 2 leaves at least one busy thread.
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        std::printf("\n3. %.0f s of speech paced at real time, a busy loop on %u of %u cores\n\n",
                    pacedSeconds, cores - 1, cores);
        std::printf("%-10s %7s %12s %12s %16s %15s %9s\n", "mode", "finals", "median s", "p90 s",
                    "first third s", "last third s", "peak MB");
        for (const char* mode : kModes) {
            if (!wantedMode(mode)) continue;
            // The extra 60 s cover the engine's start-up and its work after the last piece, so the
            // load normally lasts for the whole run and still ends by itself.
            CpuHog hog(cores - 1, pacedSeconds + 60);
            Run r = runEngine({asr, "--mode", mode}, paced, true);
            hog.stop();
            // Needs the paced audio and not the original recording, as the end positions in the
            // finals refer to what the engine was sent.
            const Delay d = delaysOf(r, paced);
            std::printf("%-10s %7zu %12.2f %12.2f %16.2f %15.2f %9.0f\n", mode, d.all.size(),
                        percentile(d.all, 0.5), percentile(d.all, 0.9), percentile(d.firstThird, 0.5),
                        percentile(d.lastThird, 0.5), r.peakKb / 1024.0);
            std::fflush(stdout);
        }
    }
    return 0;
}
