/*
 * Runs an engine program as a child process and turns its output into something tests can check.
 * runEngine() feeds bytes to standard input at a chosen pace, collects both output streams and
 * notes how much input had been written as each line arrived. The events of a run are then parsed
 * as one flat JSON object per line. For input, speak() builds raw audio with outside tools, and
 * words() with wordErrorRate() scores a transcript against the expected text.
 */
#include "asr_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace asrtest {

// ------------------------------------------------------------------ JSON

namespace {

// A cursor over borrowed text: the methods move i forward, and the string must outlive the parser.
struct Parser {
    const std::string& s;
    size_t i = 0;

    void ws() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    // Skips white space, then consumes the character if it matches. On a mismatch the white space
    // stays skipped, which does no harm between tokens.
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Uses one to four bytes depending on the code point: 0xE9 becomes C3 A9, and 0x20AC becomes
    // E2 82 AC.
    static void appendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Reads one quoted string, used for keys and values alike. A missing opening quote, an unknown
    // escape or text that ends before the closing quote gives nullopt.
    std::optional<std::string> string() {
        if (!eat('"')) return std::nullopt;
        std::string out;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return out;
            // JSON wants control characters escaped. The cast matters: where char is signed, UTF-8
            // bytes are negative and would be refused here.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) return std::nullopt;
            char e = s[i++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (i + 4 > s.size()) return std::nullopt;
                    uint32_t cp = std::stoul(s.substr(i, 4), nullptr, 16);
                    i += 4;
                    appendUtf8(out, cp);
                    break;
                }
                default: return std::nullopt;
            }
        }
        return std::nullopt;
    }
};

}  // namespace

// Accepts one flat object that fills the whole line, with strings, numbers and booleans as values.
// Nested objects, arrays and null end up in the number branch, fail there and give nullopt. A
// repeated key keeps its last value.
std::optional<JsonObject> parseObject(const std::string& line) {
    Parser p{line};
    JsonObject o;
    if (!p.eat('{')) return std::nullopt;
    // The loop below insists on a key, so the empty object is settled first.
    if (p.eat('}')) {
        p.ws();
        return p.i == line.size() ? std::optional(o) : std::nullopt;
    }
    do {
        auto key = p.string();
        if (!key || !p.eat(':')) return std::nullopt;
        p.ws();
        // Looks at the quote without consuming it, because string() expects to eat it itself.
        if (p.i < line.size() && line[p.i] == '"') {
            auto v = p.string();
            if (!v) return std::nullopt;
            o[*key] = *v;
        } else if (line.compare(p.i, 4, "true") == 0) {
            o[*key] = true;
            p.i += 4;
        } else if (line.compare(p.i, 5, "false") == 0) {
            o[*key] = false;
            p.i += 5;
        } else {
            size_t used = 0;
            double d = 0;
            try {
                // The used count is relative to p.i and moves the cursor on: for "1.5}" it is 3,
                // which leaves the brace for the checks below.
                d = std::stod(line.substr(p.i), &used);
            } catch (...) {
                return std::nullopt;
            }
            if (used == 0) return std::nullopt;
            o[*key] = d;
            p.i += used;
        }
    } while (p.eat(','));
    if (!p.eat('}')) return std::nullopt;
    p.ws();
    // Text after the closing brace makes the line invalid, such as two objects printed on one
    // line.
    if (p.i != line.size()) return std::nullopt;
    return o;
}

// A missing key and a value of another type both give an empty string.
std::string str(const JsonObject& o, const std::string& key) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    return {};
}

// Keeps a missing or non-numeric value apart from a real 0.
std::optional<double> num(const JsonObject& o, const std::string& key) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    if (auto* d = std::get_if<double>(&it->second)) return *d;
    return std::nullopt;
}

// Throws on a line that does not parse, so stray text on the engine's standard output fails the
// test instead of being skipped.
std::vector<JsonObject> EngineRun::events() const {
    std::vector<JsonObject> v;
    for (const auto& l : out) {
        auto o = parseObject(l);
        if (!o) throw std::runtime_error("not a JSON object line: " + l);
        v.push_back(*o);
    }
    return v;
}

// Parses the whole output again on each call and keeps the order of the events.
std::vector<JsonObject> EngineRun::eventsOfType(const std::string& type) const {
    std::vector<JsonObject> v;
    for (auto& o : events())
        if (str(o, "type") == type) v.push_back(o);
    return v;
}

// ------------------------------------------------------------------ processes

namespace {

// Keeps empty lines and a last line without a newline: "a\n\nb" gives "a", "" and "b", while "a\n"
// gives just "a".
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : s) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

}  // namespace

// Runs the program to its end. One thread writes its input, another reads standard error and the
// caller reads standard output, all at once, because a full pipe that nobody drains would block
// the child for good.
EngineRun runEngine(const std::string& program, const std::vector<std::string>& args,
                    const EngineInput& input, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the spare pipe ends out of the child. If it inherited the write end of
    // its own input, it would never see end of input.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // An inherited variable named in env is dropped here and added back below unless its new
        // value is empty. With env {"A=1", "B="}, the child gets A=1 and no B.
        bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
            return x.substr(0, x.find('=')) == name;
        });
        if (!replaced) envStore.push_back(entry);
    }
    // An entry that ends in an equals sign just removes the variable. Entries must not be empty,
    // as back() needs a character.
    for (const auto& x : env)
        if (x.back() != '=') envStore.push_back(x);
    std::vector<char*> envp;
    // Pointers are taken once envStore is complete, since growing it could move the strings.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies on 0, 1 and 2 do not inherit close-on-exec, so these three stay open in the
    // child.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. With out[1] or err[1] still open here, the read loops
    // would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + program);

    // Shared with the reading loop below, which samples it while the writer is still going.
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        // Writing to an engine that has already exited then returns an error instead of killing
        // the test process.
        signal(SIGPIPE, SIG_IGN);
        size_t pos = 0, k = 0;
        while (pos < input.bytes.size()) {
            // Piece sizes repeat in a cycle, and the last piece is cut to what remains: 10 bytes
            // with pieces {4, 1} go out as 4, 1, 4, 1. Without pieces everything goes at once. At
            // least one size must be above zero, or the loop never ends.
            size_t n = input.pieces.empty() ? input.bytes.size() - pos
                                            : input.pieces[k++ % input.pieces.size()];
            n = std::min(n, input.bytes.size() - pos);
            size_t done = 0;
            while (done < n) {
                ssize_t w = write(in[1], input.bytes.data() + pos + done, n - done);
                // An interrupted write is tried again; another failure moves pos to the end, so
                // the outer loop stops as well.
                if (w <= 0) {
                    if (w < 0 && errno == EINTR) continue;
                    pos = input.bytes.size();
                    break;
                }
                done += static_cast<size_t>(w);
            }
            pos += done;
            written = pos;
            if (input.pauseMicros) usleep(input.pauseMicros);
        }
        // Tells the engine that the input is over; one that reads to the end would otherwise wait
        // forever.
        close(in[1]);
    });

    EngineRun run;
    std::mutex m;
    std::string errText;
    std::thread errReader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0) errText.append(buf, static_cast<size_t>(n));
    });
    std::string outText;
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) {
            // One read may complete several lines or none. If it completes two while written is
            // 32000, then 32000 is stored twice, which keeps writtenAtLine in step with run.out. A
            // last line without a newline gets no entry.
            size_t before = std::count(outText.begin(), outText.end(), '\n');
            outText.append(buf, static_cast<size_t>(n));
            size_t after = std::count(outText.begin(), outText.end(), '\n');
            for (size_t i = before; i < after; ++i) run.writtenAtLine.push_back(written.load());
        }
    }
    writer.join();
    // errText belongs to its thread until this join, so it is read after it.
    errReader.join();
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An engine ended by a signal has no exit code and is reported as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = splitLines(outText);
    run.err = splitLines(errText);
    return run;
}

// ------------------------------------------------------------------ files and audio

std::string makeTempDir() {
    // mkdtemp() replaces the X characters in place, so tmpl then holds the real path. The caller
    // removes the directory with removeTree().
    std::string tmpl = (std::filesystem::temp_directory_path() / "asr-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void removeTree(const std::string& dir) {
    std::error_code ec;
    // The error code is ignored, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(dir, ec);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

std::string silence(double seconds) {
    // Two bytes per sample at 16000 samples a second: 0.5 seconds gives 8000 samples, or 16000
    // bytes. Doubling after the cast keeps the length at whole samples.
    return std::string(static_cast<size_t>(seconds * 16000) * 2, '\0');
}

namespace {
// Finds the tool through PATH, discards its standard output and waits for it. A failed start and
// an end by signal both give -1.
int runTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> store = args;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, store[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

// Puts a gap before, between and after the sentences, so two sentences come with three gaps. The
// result is raw audio in the same format as silence().
std::string speak(const std::vector<std::string>& sentences, double gap, const std::string& voice,
                  int wordsPerMinute) {
    std::string dir = makeTempDir();
    std::string audio = silence(gap);
    for (size_t i = 0; i < sentences.size(); ++i) {
        std::string wav = dir + "/s" + std::to_string(i) + ".wav";
        std::string raw = dir + "/s" + std::to_string(i) + ".raw";
        // The speech goes through a WAV file that sox converts to 16 kHz, mono, signed 16-bit
        // samples. If the first tool fails, the second is not started. The -R option makes sox's
        // random dither repeat from run to run.
        if (runTool({"espeak-ng", "-v", voice, "-s", std::to_string(wordsPerMinute), "-w", wav,
                     sentences[i]}) != 0 ||
            runTool({"sox", "-R", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                     "-t", "raw", raw}) != 0) {
            removeTree(dir);
            throw std::runtime_error("espeak-ng or sox failed");
        }
        audio += readFile(raw) + silence(gap);
    }
    removeTree(dir);
    return audio;
}

// Lowercases letters and keeps digits and apostrophes; other characters end a word. "Don't stop,
// 3x!" gives "don't", "stop" and "3x".
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '\'') {
            cur += static_cast<char>(std::tolower(u));
        } else if (!cur.empty()) {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Counts the fewest word insertions, deletions and replacements that turn one list into the other,
// divided by the length of ref. For ref {a, b, c} and hyp {a, c}, one word is missing, so the rate
// is 1/3. Many extra words can push it above 1, and an empty ref gives 0 whatever hyp holds.
double wordErrorRate(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
    std::vector<size_t> d(hyp.size() + 1);
    // Against an empty reference, each of the first j words is an insertion.
    for (size_t j = 0; j <= hyp.size(); ++j) d[j] = j;
    for (size_t i = 1; i <= ref.size(); ++i) {
        // One row is reused for the whole table, so prev saves the diagonal value from the row
        // above before it is overwritten.
        size_t prev = d[0];
        d[0] = i;
        for (size_t j = 1; j <= hyp.size(); ++j) {
            size_t cur = std::min({d[j] + 1, d[j - 1] + 1, prev + (ref[i - 1] != hyp[j - 1])});
            prev = d[j];
            d[j] = cur;
        }
    }
    return ref.empty() ? 0.0 : static_cast<double>(d[hyp.size()]) / ref.size();
}

}  // namespace asrtest
