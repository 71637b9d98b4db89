// tolvan-asr: options, vocabulary, event output, the analyzer pipeline and
// the standard-input reader.
#include "tolvan_asr.h"

#include "RegularFile.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <atomic>
#include <cmath>
#include <utility>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <unistd.h>

// Turns raw 16-bit, 16 kHz, one-channel audio on standard input into JSON events, one per line, on
// standard output, with log lines on standard error. Control starts in main, which fills the
// static argument list and vocabulary and picks a mode; run then makes sure the locale is
// installed, starts the pipeline and reads results on the calling thread. Meanwhile a reader
// thread cuts the input into sample buffers, converts them if needed and puts them on a shared
// queue, and a finisher thread joins the reader before it finalizes the analyzer. Both static
// members are filled before these threads start, and events go out under one lock.
std::vector<std::string> TolvanASR::vocabulary;
std::vector<std::string> TolvanASR::arguments;

// ---------------------------------------------------------------- modes

namespace {
// Serves both as the search list of modeFromText and as the list of valid names in the error text
// of main, in this order. A mode left out here could not be chosen on the command line.
constexpr Mode kModes[] = {Mode::accurate, Mode::fast, Mode::dictation};
}

const char* modeText(Mode mode) {
    switch (mode) {
        case Mode::accurate: return "accurate";
        case Mode::fast: return "fast";
        case Mode::dictation: return "dictation";
    }
    return "accurate";
}

// Compares with the spellings of modeText, so each name is written in one place only. The match is
// exact: "fast" gives Mode::fast, while "Fast" or an empty string gives no value.
std::optional<Mode> modeFromText(const std::string& text) {
    for (Mode m : kModes)
        if (text == modeText(m)) return m;
    return std::nullopt;
}

TolvanError TolvanError::unsupportedLocale(const std::string& identifier) {
    return TolvanError(Kind::unsupportedLocale, identifier,
                       "Locale " + identifier +
                           " is not supported by this speech module on this computer.");
}

TolvanError TolvanError::noAudioFormat() {
    return TolvanError(Kind::noAudioFormat, "", "No compatible on-device audio format available.");
}

// ---------------------------------------------------------------- output

namespace {

// A function-local static is built on first use, and C++ makes that step thread-safe, so the lock
// does not depend on the order in which globals are initialised.
std::mutex& outLock() {
    static std::mutex lock;
    return lock;
}

bool validUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        // U8_NEXT moves i past the sequence it reads and sets c to a negative value when the bytes
        // are ill-formed.
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// Invalid byte sequences become U+FFFD, as the platform decodes arguments.
std::string repairUtf8(const std::string& s) {
    if (validUtf8(s)) return s;
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        // The start is kept because U8_NEXT has already moved i on; a valid sequence is then
        // copied as its original bytes. For example, 'a', 0xFF, 'b' becomes 'a', U+FFFD, 'b'.
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(s, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    return out;
}

void appendJsonString(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Uses the shortest digits that read back as the same double, with no influence from the C locale.
// The form may have no point (48000.0 gives "48000") or an exponent (100000.0 gives "1e+05");
// to_chars adds no terminating null, so the end comes from r.ptr.
std::string shortestDouble(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Waits until `fd` is ready for `events` (a descriptor left non-blocking).
void waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    // The timeout of -1 waits without limit, and a signal that interrupts poll just starts the
    // wait again.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// A single write may take only part of the bytes, so the loop goes on from `done`. Interruptions
// are retried and a full non-blocking descriptor is waited for; any other error drops the rest
// without telling the caller.
void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitFor(fd, POLLOUT);
                continue;
            }
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

// Gives no value when a key or string is not valid UTF-8 or a number is infinite or NaN, since
// JSON cannot hold these. Nothing partial is returned, so a caller sees a whole object or none.
std::optional<std::string> serializeEvent(const Event& event) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : event) {
        if (!validUtf8(key)) return std::nullopt;
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        if (const auto* s = std::get_if<std::string>(&value)) {
            if (!validUtf8(*s)) return std::nullopt;
            appendJsonString(out, *s);
        } else if (const auto* i = std::get_if<int64_t>(&value)) {
            out += std::to_string(*i);
        } else {
            // What is neither string nor int64_t is taken as a double; std::get would throw for a
            // further alternative, so a new value type needs its own branch above.
            double d = std::get<double>(value);
            if (!std::isfinite(d)) return std::nullopt;
            out += shortestDouble(d);
        }
    }
    out += '}';
    return out;
}

// An event that cannot be serialized is dropped without a log line, so text from outside has to be
// valid UTF-8 before it gets here.
void emit(const Event& event) {
    std::optional<std::string> json = serializeEvent(event);
    if (!json) return;
    *json += '\n';
    // Held over the whole write, because writeAll may need several calls and lines from two
    // threads could otherwise mix. The JSON is built beforehand to keep the locked part short.
    std::lock_guard lock(outLock());
    writeAll(STDOUT_FILENO, *json);
}

// Joins prefix, text and line break into one string, so that a line normally goes out in a single
// write. It does not take the lock used by emit.
void log(const std::string& text) { writeAll(STDERR_FILENO, "[tolvan-asr] " + text + "\n"); }

// ---------------------------------------------------------------- options

std::optional<std::string> TolvanASR::argument(const std::string& named) {
    // The first match decides, even when the option is repeated later. An option standing last has
    // no value and is treated like an absent one, so the defaults in main apply.
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != named) continue;
        if (i + 1 < arguments.size()) return arguments[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// Accepts the tab and Unicode space separators such as U+00A0 and U+3000. Line breaks are not
// included; loadVocabulary has already split on those.
bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

icu::UnicodeString trimmed(const icu::UnicodeString& line) {
    int32_t b = 0, e = line.length();
    while (b < e) {
        UChar32 c = line.char32At(b);
        if (!isBlank(c)) break;
        b += U16_LENGTH(c);
    }
    while (e > b) {
        // char32At returns the whole code point even if e - 1 falls on the second half of a
        // surrogate pair, so e can step back by the full length and never splits a pair. A line of
        // blanks only ends with b equal to e and gives an empty string.
        UChar32 c = line.char32At(e - 1);
        if (!isBlank(c)) break;
        e -= U16_LENGTH(c);
    }
    return icu::UnicodeString(line, b, e - b);
}

}  // namespace

namespace {

constexpr size_t kVocabularyBytes = 256 * 1024;

// The length of the longest prefix of bytes[0, limit) that ends with a
// line break (LF, VT, FF, CR, NEL, LS or PS); 0 when there is none.
size_t completeLinesEnd(const std::string& bytes, size_t limit) {
    // Walks backwards with i as a length, not an index, so the byte looked at is i - 1. With
    // "ab\ncd" and limit 5 it passes 'd' and 'c' and returns 3, keeping "ab\n". The multi-byte
    // breaks are matched by their UTF-8 bytes, and the set has to stay the same as in isLineBreak.
    for (size_t i = std::min(limit, bytes.size()); i > 0; --i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i - 1]);
        if (c >= 0x0A && c <= 0x0D) return i;
        if (i >= 2 && c == 0x85 && static_cast<unsigned char>(bytes[i - 2]) == 0xC2) return i;
        if (i >= 3 && (c == 0xA8 || c == 0xA9) && static_cast<unsigned char>(bytes[i - 2]) == 0x80 &&
            static_cast<unsigned char>(bytes[i - 3]) == 0xE2)
            return i;
    }
    return 0;
}

}  // namespace

// Returns the terms in file order, without blank lines, lines starting with '#' and repeats. No
// path, an empty path, an unreadable file or invalid UTF-8 all give an empty list, so recognition
// goes on without a vocabulary.
std::vector<std::string> TolvanASR::loadVocabulary(const std::optional<std::string>& path) {
    if (!path || path->empty()) return {};
    // The rules use at most 2000 terms, so only the first kVocabularyBytes
    // of the file are read (a huge file costs no more); a line cut at that
    // limit is dropped. Only a regular file is read: the open never blocks
    // (a FIFO without a writer would), and a device is refused.
    std::string bytes;
    bool readable = false;
    if (const RegularFile file = RegularFile::open(*path)) {
        char chunk[1 << 16];
        ssize_t n = 0;
        // Reads up to one byte beyond the limit, which is how a cut is noticed: a file of exactly
        // 262144 bytes is kept whole, while one that yields 262145 bytes is shortened below.
        while (bytes.size() <= kVocabularyBytes &&
               ((n = ::read(file.fd(), chunk, std::min(sizeof chunk, kVocabularyBytes + 1 - bytes.size()))) > 0 ||
                (n < 0 && errno == EINTR)))
            if (n > 0) bytes.append(chunk, static_cast<size_t>(n));
        // The loop ends with n at 0 for end of file, above 0 when the limit was passed, or
        // negative for a real error. An error discards what was read before it.
        readable = n >= 0;
    }
    // Has to come before the UTF-8 check, because the limit may fall inside a character and would
    // make a good file look invalid. If there is no line break within the limit, nothing is left
    // and the list is empty.
    if (readable && bytes.size() > kVocabularyBytes) bytes.resize(completeLinesEnd(bytes, kVocabularyBytes));
    if (!readable || !validUtf8(bytes)) {
        log("vocabulary file not readable: " + *path);
        return {};
    }
    // Without this the mark would stick to the first term, as isBlank does not count U+FEFF, and
    // would hide a '#' at the start of the file.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);  // byte order mark

    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(bytes);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);

    std::vector<std::string> terms;
    std::set<std::string> seen;  // canonical (NFC) forms taken so far
    // Trims first, so an indented '#' line is also a comment. Repeats are found by NFC form: a
    // precomposed "é" and "e" followed by U+0301 share one key, and the spelling that came first
    // is kept as written. If normalization is not available, the line itself is the key.
    auto take = [&](const icu::UnicodeString& raw) {
        icu::UnicodeString line = trimmed(raw);
        if (line.isEmpty() || line.startsWith(icu::UnicodeString(u"#"))) return;
        std::string key;
        UErrorCode st = U_ZERO_ERROR;
        icu::UnicodeString canonical = nfc ? nfc->normalize(line, st) : line;
        (U_SUCCESS(st) ? canonical : line).toUTF8String(key);
        if (!seen.insert(key).second) return;
        std::string term;
        line.toUTF8String(term);
        terms.push_back(std::move(term));
    };
    int32_t lineStart = 0;
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        int32_t len = U16_LENGTH(c);
        // CR and LF each end a line, so a CRLF file produces an empty line after each real one,
        // which `take` ignores.
        if (isLineBreak(c)) {
            take(icu::UnicodeString(text, lineStart, i - lineStart));
            lineStart = i + len;
        }
        i += len;
    }
    // Takes the last line when the file does not end with a line break; otherwise the piece is
    // empty and ignored.
    take(icu::UnicodeString(text, lineStart, text.length() - lineStart));

    // The cap applies after blank lines, comments and repeats are gone, so these do not use up
    // places.
    if (terms.size() > 2000) {
        log("vocabulary truncated from " + std::to_string(terms.size()) + " to 2000 terms");
        terms.resize(2000);
    }
    log("loaded " + std::to_string(terms.size()) + " vocabulary terms from " + *path);
    return terms;
}

// ---------------------------------------------------------------- entry

int TolvanASR::main(int argc, char** argv) {
    arguments.clear();
    // The repair lets an argument be quoted in an event: emit would drop the "Unknown mode" error
    // if the text held invalid UTF-8.
    for (int i = 0; i < argc; ++i) arguments.push_back(repairUtf8(argv[i]));

    // Later steps depend on this order: argument() searches the list filled just above, and the
    // vocabulary has to be in place before run starts the pipeline. The exit status is 2 for an
    // unknown mode, 1 for an exception from run and 0 otherwise.
    speech::Locale locale{argument("--locale").value_or("en_US")};
    std::string modeString = argument("--mode").value_or("accurate");
    vocabulary = loadVocabulary(argument("--vocab"));

    std::optional<Mode> mode = modeFromText(modeString);
    if (!mode) {
        std::string valid;
        for (Mode m : kModes) valid += (valid.empty() ? "" : ", ") + std::string(modeText(m));
        emit({{"type", std::string("error")},
              {"message", "Unknown mode '" + modeString + "'. Valid: " + valid}});
        return 2;
    }

    // Reports in the same form as the catch block below, an error event followed by a "fatal" log
    // line, and is set before run does any speech work.
    speech::setDamagedModelHandler([](const std::string& description) {
        emit({{"type", std::string("error")}, {"message", description}});
        log("fatal: " + description);
    });
    try {
        run(locale, *mode);
    } catch (const std::exception& error) {
        const std::string description = error.what();
        emit({{"type", std::string("error")}, {"message", description}});
        log("fatal: " + description);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- pipeline

namespace {

const char* logDescription(Mode mode) {
    switch (mode) {
        case Mode::accurate: return "SpeechTranscriber (accuracy first)";
        case Mode::fast: return "SpeechTranscriber + fastResults";
        case Mode::dictation: return "DictationTranscriber + frequentFinalization";
    }
    return "";
}

// The three modes differ only in these options: accurate and fast share the transcriber kind and
// fast adds fastResults, while dictation uses the other kind with punctuation and frequent
// finalization. Time ranges are requested in each mode because emitResult takes start and end from
// them.
std::shared_ptr<speech::Module> makeModule(const speech::Locale& locale, Mode mode) {
    speech::TranscriberOptions o;
    o.locale = locale;
    o.audioTimeRange = true;
    o.volatileResults = true;
    switch (mode) {
        case Mode::accurate:
            o.kind = speech::ModuleKind::speechTranscriber;
            break;
        case Mode::fast:
            o.kind = speech::ModuleKind::speechTranscriber;
            o.fastResults = true;
            break;
        case Mode::dictation:
            o.kind = speech::ModuleKind::dictationTranscriber;
            o.punctuation = true;
            o.frequentFinalization = true;
            break;
    }
    return std::make_shared<speech::Module>(o);
}

// A rate with at least one fractional digit (48000.0).
std::string rateText(double rate) {
    std::string s = shortestDouble(rate);
    // Looks for 'e' as well as '.', since adding ".0" after an exponent would spoil the number:
    // 48000 becomes "48000.0", but "1e+05" stays as it is.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

void TolvanASR::run(const speech::Locale& locale, Mode mode) {
    log(std::string("mode ") + modeText(mode) + " \u2014 " + logDescription(mode));
    std::shared_ptr<speech::Module> module = makeModule(locale, mode);
    const speech::ModuleKind kind = module->options().kind;
    std::vector<speech::Locale> installed = speech::installedLocales(kind);
    std::vector<speech::Locale> supported = speech::supportedLocales(kind);
    const speech::ModuleList modules{module};

    // Comes before the pipeline, so an unsupported locale or a failed install throws while no
    // thread is running yet.
    ensureInstalled(modules, locale, installed, supported);
    Pipeline pipeline = startPipeline(modules, locale, mode);

    try {
        // Runs on the calling thread while the reader and finisher work, and ends when next() has
        // no further result.
        while (std::optional<speech::Result> result = module->results().next())
            emitResult(result->text, result->isFinal, result->range);
    } catch (const std::exception& error) {
        // The exception is handled here so that control still reaches the join below; destroying a
        // std::thread that is still joinable ends the process.
        emit({{"type", std::string("error")},
              {"message", std::string("results stream failed: ") + error.what()}});
    }
    pipeline.finisher.join();
    log("analyzer finished");
}

void TolvanASR::ensureInstalled(const speech::ModuleList& modules, const speech::Locale& locale,
                                const std::vector<speech::Locale>& installed,
                                const std::vector<speech::Locale>& supported) {
    // Locales are compared by plain identifier on both sides, while the "installing" event carries
    // the BCP 47 form.
    const std::string plain = locale.plainIdentifier();
    for (const speech::Locale& l : installed)
        if (l.plainIdentifier() == plain) {
            log("locale " + plain + " already installed");
            return;
        }
    bool isSupported = false;
    for (const speech::Locale& l : supported)
        if (l.plainIdentifier() == plain) {
            isSupported = true;
            break;
        }
    // Checked only after the installed list, so a locale already installed is accepted even if the
    // supported list lacks it.
    if (!isSupported) throw TolvanError::unsupportedLocale(plain);

    log("locale " + plain + " not installed, requesting install (one-time, needs network)");
    emit({{"type", std::string("installing")}, {"locale", locale.bcp47Identifier()}});
    std::unique_ptr<speech::AssetInstallationRequest> request =
        speech::assetInstallationRequest(modules);
    // A null request means there is nothing to download, and startup goes on.
    if (request) {
        request->downloadAndInstall();
        log("install complete");
    }
}

Pipeline TolvanASR::startPipeline(const speech::ModuleList& modules, const speech::Locale& locale,
                                  Mode mode) {
    std::optional<audio::AudioFormat> analyzerFormat = speech::bestAvailableAudioFormat(modules);
    if (!analyzerFormat) throw TolvanError::noAudioFormat();
    std::optional<audio::AudioFormat> wireFormat =
        audio::makeFormat(audio::SampleType::int16, 16000.0, 1, true);
    if (!wireFormat) throw TolvanError::noAudioFormat();

    std::shared_ptr<audio::Converter> converter;
    // When the two formats are equal the converter stays null, and readStdin queues its buffers as
    // they are.
    if (*wireFormat != *analyzerFormat) {
        converter = audio::makeConverter(*wireFormat, *analyzerFormat);
        if (converter)
            log("converting wire format -> analyzer format " + rateText(analyzerFormat->sampleRate) +
                " Hz");
    }

    auto queue = std::make_shared<speech::InputQueue>();
    auto analyzer = std::make_shared<speech::SpeechAnalyzer>(modules);

    if (!vocabulary.empty()) {
        speech::AnalysisContext context;
        context.contextualStrings[speech::AnalysisContext::general] = vocabulary;
        try {
            analyzer->setContext(context);
            log("applied " + std::to_string(vocabulary.size()) + " contextual terms");
        } catch (const speech::ModelUnavailable&) {
            throw;  // no analysis at all: fatal, whatever the vocabulary
        } catch (const std::exception& error) {
            log(std::string("setContext failed, continuing without vocabulary: ") + error.what());
        }
    }

    analyzer->start(queue);

    // Sent after the analyzer has started and before the reader thread exists, so a program that
    // waits for "ready" can then send audio. The rate given is that of the input, not of the
    // analyzer's format.
    emit({{"type", std::string("ready")},
          {"locale", locale.bcp47Identifier()},
          {"sampleRate", int64_t{16000}},
          {"mode", std::string(modeText(mode))}});
    log("ready, locale " + locale.plainIdentifier() + ", mode " + modeText(mode));

    audio::AudioFormat wire = *wireFormat, target = *analyzerFormat;
    // The formats are captured by value and the converter and queue as shared pointers, because
    // the thread outlives this function and its local variables.
    std::thread reader([wire, target, converter, queue] {
        readStdin(wire, target, converter.get(), *queue);
    });
    // Takes over the reader thread, so the caller has just one thread to join. The join comes
    // first so that all input is queued and the queue finished before finalizing; the lambda is
    // mutable because join changes the captured thread.
    std::thread finisher([reader = std::move(reader), analyzer]() mutable {
        reader.join();
        // An exception leaving a thread function would end the process, so a failed finalize is
        // only logged.
        try {
            analyzer->finalizeAndFinishThroughEndOfInput();
        } catch (const std::exception& error) {
            log(std::string("finalize failed: ") + error.what());
        }
    });
    return Pipeline{analyzer, std::move(finisher)};
}

void TolvanASR::emitResult(const std::string& text, bool isFinal, const speech::TimeRange& range) {
    if (text.empty()) return;
    if (!isFinal) {
        emit({{"type", std::string("partial")}, {"text", text}});
        return;
    }
    Event event{{"type", std::string("final")}, {"text", text}};
    // A final result without a usable range is still sent, just without "start" and "end".
    if (range.valid && !range.isEmpty()) {
        event["start"] = range.start;
        event["end"] = range.end();
    }
    emit(event);
}

// ---------------------------------------------------------------- audio intake

namespace {
std::atomic<bool> readerCancelled{false};

// Blocks until bytes are there; an empty result is end of input (a failed
// read ends the input too).
std::string readAvailable() {
    // Static, so the 64 KiB do not sit on the thread's stack. The bytes are copied into the
    // returned string, and the one reader thread is the sole user.
    static char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitFor(STDIN_FILENO, POLLIN);
            continue;
        }
        if (n <= 0) return {};
        return std::string(buffer, static_cast<size_t>(n));
    }
}

struct Feed {
    // Holds the input buffer until the converter's callback hands it over; null afterwards.
    std::shared_ptr<audio::PcmBuffer> pending;
};
}  // namespace

void TolvanASR::readStdin(const audio::AudioFormat& wireFormat,
                          const audio::AudioFormat& analyzerFormat, audio::Converter* converter,
                          speech::InputQueue& continuation) {
    std::string carry;
    while (!readerCancelled.load()) {
        std::string bytes = readAvailable();
        if (bytes.empty()) break;
        // A read may end in the middle of a 2-byte sample, so the odd byte is kept in `carry` and
        // put before the next chunk. After a read of 5 bytes, 4 are used and 1 is kept; if 3 more
        // follow, these make 4 and nothing is left over. A half sample at end of input is
        // discarded.
        std::string data = carry + bytes;
        const size_t n = data.size();
        const size_t e = n & ~static_cast<size_t>(1);
        if (e < n) {
            carry = data.substr(e);
            data.resize(e);
        } else {
            carry.clear();
        }
        // One byte alone holds no sample; it is already in `carry`, so the loop just waits for
        // more.
        if (n < 2) continue;

        const uint32_t frames = static_cast<uint32_t>(e / 2);
        std::shared_ptr<audio::PcmBuffer> buffer = audio::makeBuffer(wireFormat, frames);
        if (!buffer || !buffer->int16ChannelData()) continue;
        // The buffer is created with room for `frames`; its length in use is set separately.
        buffer->frameLength = frames;
        std::memcpy(buffer->int16ChannelData(), data.data(), e);

        if (!converter) {
            continuation.yield(speech::AnalyzerInput{buffer});
        } else if (auto converted = convert(buffer, *converter, analyzerFormat)) {
            continuation.yield(speech::AnalyzerInput{converted});
        }
    }
    // Reached on end of input and after a failed read alike. It marks the end of the queue, and
    // the finisher can go on once this function returns.
    continuation.finish();
    log("stdin closed");
}

std::shared_ptr<audio::PcmBuffer> TolvanASR::convert(std::shared_ptr<audio::PcmBuffer> input,
                                                     audio::Converter& converter,
                                                     const audio::AudioFormat& analyzerFormat) {
    const double scaled =
        analyzerFormat.sampleRate / input->format.sampleRate * static_cast<double>(input->frameLength);
    // Written as a negated comparison so that NaN is refused too. The upper bound keeps the cast
    // and the added 1024 within uint32_t.
    if (!(scaled >= 0.0) || scaled > static_cast<double>(UINT32_MAX - 1024)) return nullptr;
    // The extra 1024 frames cover the fraction lost in the cast and give the converter room for
    // more output than the plain ratio. Going from 16000 to 48000 Hz, 1600 frames scale to 4800
    // and the capacity is 5824.
    const uint32_t capacity = static_cast<uint32_t>(scaled) + 1024;

    std::shared_ptr<audio::PcmBuffer> output = audio::makeBuffer(analyzerFormat, capacity);
    if (!output) return nullptr;

    Feed feed{std::move(input)};
    std::optional<audio::ConvertError> error;
    // The callback may be asked more than once: it gives the buffer the first time, with
    // std::exchange leaving null behind, and reports noDataNow after that. It does not signal an
    // end, since the same converter is used again for the next chunk.
    converter.convert(*output, error, [&feed](audio::InputStatus& status) {
        if (feed.pending) {
            status = audio::InputStatus::haveData;
            return std::exchange(feed.pending, nullptr);
        }
        status = audio::InputStatus::noDataNow;
        return std::shared_ptr<audio::PcmBuffer>();
    });
    if (error) {
        log("convert failed: " + error->description);
        return nullptr;
    }
    // No output and no error is a normal outcome; the caller then queues nothing for this chunk.
    if (output->frameLength == 0) return nullptr;
    return output;
}
