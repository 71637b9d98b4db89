// In-process tests of the engine's option lookup, vocabulary reader, event
// serialisation, standard-input reader and conversion pass.
#include "tolvan_asr.h"

#include "asr_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

using asrtest::makeTempDir;
using asrtest::readFile;
using asrtest::removeTree;
using asrtest::writeFile;

namespace {

// Sends everything written to a descriptor (standard error unless told)
// into a file until text().
class StderrCapture {
public:
    // The original descriptor is duplicated before dup2() replaces it, because afterwards there
    // would be nothing left to restore. The redirection covers the whole process, so output from
    // other threads, such as the stdin reader's log lines, is captured too.
    explicit StderrCapture(int target = 2) : target_(target) {
        dir_ = makeTempDir();
        path_ = dir_ + "/stderr";
        saved_ = dup(target_);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, target_);
        close(fd);
    }
    // Restoring comes first so that the descriptor no longer points into the directory being
    // removed. After text() the restore does nothing.
    ~StderrCapture() {
        restore();
        removeTree(dir_);
    }
    // Ends the capture as well as returning it: anything written later goes to the original
    // descriptor. A thread that logs must therefore be joined before this call, or its last lines
    // can be missed.
    std::string text() {
        restore();
        return readFile(path_);
    }

private:
    // Can run more than once, from text() and again from the destructor. Setting saved_ to -1
    // keeps the second run from closing a descriptor number that may have been reused since.
    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, target_);
            close(saved_);
            saved_ = -1;
        }
    }
    int target_;
    std::string dir_, path_;
    int saved_ = -1;
};

// Waits until `condition` holds; false when it did not within 10 s (a guard
// against hangs, not a speed target).
bool eventually(const std::function<bool()>& condition) {
    // The steady clock is used so that a change of the wall clock can't shorten or stretch the
    // wait. The condition is tested before the deadline, so it runs at least once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether thread `tid` of this process is blocked waiting in poll().
bool waitsInPoll(pid_t tid) {
    // For a blocked thread the kernel puts the system call number first in this file. For a
    // running thread it holds a word instead, the extraction fails and number becomes 0; if the
    // file can't be opened it stays -1. Neither value matches the calls tested below.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
#ifdef SYS_poll
    // Some architectures, arm64 among them, have no poll system call and carry out poll() through
    // ppoll, hence the #ifdef and the second test.
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

// Returns only lines ended by a newline: "a\nb" gives just "a". A log or event line written
// without its newline therefore shows up in the tests as a missing line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t b = 0;
    for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1)
        out.push_back(text.substr(b, e - b));
    return out;
}

}  // namespace

// ------------------------------------------------------------------ options

TEST(Arguments, LookupTable) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"prog"}, "--mode", std::nullopt},
        {{"prog", "--mode", "fast"}, "--mode", "fast"},
        {{"prog", "--mode"}, "--mode", std::nullopt},                        // last: nothing
        {{"prog", "--mode", "--mode", "fast"}, "--mode", "--mode"},          // next element as is
        {{"prog", "--mode", "dictation", "--mode", "fast"}, "--mode", "dictation"},
        {{"prog", "x", "--mode"}, "--mode", std::nullopt},
        {{"prog", "--mode=fast"}, "--mode", std::nullopt},                   // no equals form
        {{"prog", "--locale", "--mode", "dictation"}, "--locale", "--mode"},
        {{"prog", "--locale", "--mode", "dictation"}, "--mode", "dictation"},
        {{"--mode", "fast"}, "--mode", "fast"},                              // program path scanned too
    };
    for (const auto& c : cases) {
        // The argument list is shared static state that argument() searches, so it is replaced
        // before each lookup. The last row's list stays in place after the test.
        TolvanASR::arguments = c.args;
        EXPECT_EQ(TolvanASR::argument(c.name), c.want) << c.name << " in case " << c.args.size();
    }
}

// The match is on the whole text, with no trimming or case folding, so "Fast" and "fast " both
// yield no mode rather than a default.
TEST(Modes, ExactCaseSensitiveTexts) {
    EXPECT_EQ(modeFromText("accurate"), Mode::accurate);
    EXPECT_EQ(modeFromText("fast"), Mode::fast);
    EXPECT_EQ(modeFromText("dictation"), Mode::dictation);
    EXPECT_EQ(modeFromText("Fast"), std::nullopt);
    EXPECT_EQ(modeFromText("fast "), std::nullopt);
    EXPECT_EQ(modeFromText(""), std::nullopt);
}

TEST(Errors, Descriptions) {
    EXPECT_STREQ(TolvanError::unsupportedLocale("xx_YY").what(),
                 "Locale xx_YY is not supported by this speech module on this computer.");
    EXPECT_STREQ(TolvanError::noAudioFormat().what(),
                 "No compatible on-device audio format available.");
}

// ------------------------------------------------------------------ vocabulary

class Vocabulary : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir(); }
    void TearDown() override { removeTree(dir_); }
    // Numbers the files from vocab0.txt upwards within one test. Tests that compare log lines rely
    // on this count to know the path that load() used.
    std::string file(const std::string& bytes) {
        std::string p = dir_ + "/vocab" + std::to_string(n_++) + ".txt";
        writeFile(p, bytes);
        return p;
    }
    // The file is written before the capture starts, so the log holds just what loadVocabulary()
    // prints. Each call uses up one file number, even when the caller passes no log.
    std::vector<std::string> load(const std::string& bytes, std::string* log = nullptr) {
        std::string p = file(bytes);
        StderrCapture cap;
        auto terms = TolvanASR::loadVocabulary(p);
        std::string text = cap.text();
        if (log) *log = text;
        return terms;
    }
    std::string dir_;
    int n_ = 0;
};

TEST_F(Vocabulary, RulesTable) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string bytes;
        V want;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x0Bb"
    // would be read as one escape, while "\x0B" "b" is two characters. The rows also fix the order
    // of steps: blanks are trimmed before the test for '#' and before duplicates are compared, so
    // "  Parlora  " and "Parlora" count as one term.
    const std::vector<Case> cases = {
        {"LF", "alpha\nbeta\n", V{"alpha", "beta"}},
        {"CR LF", "alpha\r\nbeta\r\n", V{"alpha", "beta"}},
        {"lone CR", "alpha\rbeta", V{"alpha", "beta"}},
        {"VT FF NEL LS PS", "a\x0B" "b\x0C" "c\xC2\x85" "d\xE2\x80\xA8" "e\xE2\x80\xA9" "f",
         V{"a", "b", "c", "d", "e", "f"}},
        {"comment, blanks, duplicate, case",
         "# comment\n  Parlora  \nParlora\nparlora\n\n", V{"Parlora", "parlora"}},
        {"tab and Zs trimmed (NBSP, ideographic, thin space)",
         "\t\xC2\xA0term one\xE3\x80\x80\n\xE2\x80\x89term one\t\n", V{"term one"}},
        {"inner blanks kept", "New  York\n", V{"New  York"}},
        {"hash after blanks is a comment", "   # not a term\nreal\n", V{"real"}},
        {"hash inside kept", "C# language\n", V{"C# language"}},
        {"canonical equivalence: first spelling wins", "caf\xC3\xA9\ncafe\xCC\x81\n",
         V{"caf\xC3\xA9"}},
        {"decomposed first", "cafe\xCC\x81\ncaf\xC3\xA9\n", V{"cafe\xCC\x81"}},
        {"compatibility forms differ", "\xEF\xAC\x81le\nfile\n", V{"\xEF\xAC\x81le", "file"}},
        {"no trailing newline", "last", V{"last"}},
        {"zero-width space is not trimmed", "\xE2\x80\x8Bx\n", V{"\xE2\x80\x8Bx"}},
        {"empty file", "", V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(load(c.bytes), c.want) << c.what;
}

TEST_F(Vocabulary, LogLines) {
    // Takes the name vocab0.txt, so the two load() calls below write vocab1.txt and vocab2.txt,
    // the paths expected in the log.
    std::string p = file("one\ntwo\n");
    std::string log;
    load("one\ntwo\n", &log);
    EXPECT_EQ(lines(log), std::vector<std::string>{
                              "[tolvan-asr] loaded 2 vocabulary terms from " + dir_ + "/vocab1.txt"});
    load("# only a comment\n", &log);
    EXPECT_EQ(lines(log), std::vector<std::string>{
                              "[tolvan-asr] loaded 0 vocabulary terms from " + dir_ + "/vocab2.txt"});
}

TEST_F(Vocabulary, TruncatesAt2000InFileOrder) {
    std::string text;
    for (int i = 0; i < 2500; ++i) text += "term" + std::to_string(i) + "\n";
    std::string log;
    // All 2500 terms are distinct, so 500 have to go. Checking the first and last survivors shows
    // that the excess is cut from the end of the file: term0 stays and term1999 is the last one
    // kept.
    auto terms = load(text, &log);
    ASSERT_EQ(terms.size(), 2000u);
    EXPECT_EQ(terms.front(), "term0");
    EXPECT_EQ(terms.back(), "term1999");
    std::string path = dir_ + "/vocab0.txt";
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces. The order matters as well: the truncation line comes before the
    // summary, which reports the count after the cut.
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              "[tolvan-asr] vocabulary truncated from 2500 to 2000 terms",
                              "[tolvan-asr] loaded 2000 vocabulary terms from " + path}));
}

TEST_F(Vocabulary, DuplicatesDoNotCountTowardsTheCap) {
    std::string text;
    // Writes 4000 lines holding 2000 distinct terms. Applying the cap before removing duplicates
    // would leave 1000 terms and log a truncation, so both checks below would fail.
    for (int i = 0; i < 2000; ++i) text += "t" + std::to_string(i) + "\nt" + std::to_string(i) + "\n";
    std::string log;
    EXPECT_EQ(load(text, &log).size(), 2000u);
    EXPECT_EQ(log.find("truncated"), std::string::npos);
}

TEST_F(Vocabulary, UnreadableOrInvalid) {
    struct Case {
        std::string path;
    };
    std::string missing = dir_ + "/does-not-exist.txt";
    // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte. One bad sequence
    // rejects the whole file, so even the valid line "good" yields no term.
    std::string invalid = file("good\n\xC3\x28 bad\n");
    std::string directory = dir_;
    // Not regular files: a FIFO nobody writes to (opening it for reading
    // would wait for a writer) and an endless device.
    std::string fifo = dir_ + "/fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The five kinds of failure share one message and an empty result. The loader must come back
    // for the FIFO and for /dev/zero too, since a blocking open or a read to the end would hang
    // the test here.
    for (const std::string& p : {missing, invalid, directory, fifo, std::string("/dev/zero")}) {
        StderrCapture cap;
        EXPECT_TRUE(TolvanASR::loadVocabulary(p).empty()) << p;
        EXPECT_EQ(lines(cap.text()),
                  std::vector<std::string>{"[tolvan-asr] vocabulary file not readable: " + p});
    }
}

// Only a bounded prefix is read: a huge file costs no more than the terms
// the rules can use, and the line cut at the limit is dropped rather than
// taken as a term.
TEST_F(Vocabulary, ReadsABoundedPrefixOfCompleteLines) {
    const std::string huge(10 * 1024 * 1024, 'a');
    std::string terms2000;
    for (int i = 0; i < 2000; ++i) terms2000 += "term" + std::to_string(i) + "\n";
    std::string nelTerms;  // terms ended by NEL, crossing the limit
    // The names repeat after 1500 terms, which take 9390 bytes, so 300 KiB holds over 32 rounds.
    // The count stays 1500 wherever the limit falls, provided one full round is read. NEL is two
    // bytes in UTF-8, so a cut may also land in the middle of a character, and that must not make
    // the file count as unreadable.
    for (int i = 0; nelTerms.size() < 300 * 1024; ++i) nelTerms += "n" + std::to_string(i % 1500) + "\xC2\x85";
    struct Case {
        const char* what;
        std::string path;
        size_t count;
        std::string last;
    };
    // In the second row the 2000 terms take 16890 bytes and the long line follows them. "late"
    // lies beyond 10 MB and is not expected in the result.
    const std::vector<Case> cases = {
        {"one 10 MB line", file(huge), 0, ""},
        {"terms, then a 10 MB line", file(terms2000 + huge + "\nlate\n"), 2000, "term1999"},
        {"lines that end in NEL past the limit", file(nelTerms), 1500, "n1499"},
    };
    for (const auto& c : cases) {
        StderrCapture cap;
        auto terms = TolvanASR::loadVocabulary(c.path);
        EXPECT_EQ(terms.size(), c.count) << c.what;
        if (!terms.empty()) EXPECT_EQ(terms.back(), c.last) << c.what;
        EXPECT_EQ(lines(cap.text()).back(), "[tolvan-asr] loaded " + std::to_string(c.count) +
                                                " vocabulary terms from " + c.path)
            << c.what;
    }
}

// No path means that no vocabulary was asked for, and an empty path is treated the same way. A
// path that names a missing file does log a line, as UnreadableOrInvalid checks.
TEST_F(Vocabulary, NoPathOrEmptyPathLogsNothing) {
    StderrCapture cap;
    EXPECT_TRUE(TolvanASR::loadVocabulary(std::nullopt).empty());
    EXPECT_TRUE(TolvanASR::loadVocabulary(std::string()).empty());
    EXPECT_EQ(cap.text(), "");
}

// ------------------------------------------------------------------ events

TEST(Events, SerialisedCompactWithoutNeedlessEscapes) {
    auto json = serializeEvent({{"message", std::string("a/b caf\xC3\xA9 \"q\" \\ \t\n\x01")}});
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, "{\"message\":\"a/b caf\xC3\xA9 \\\"q\\\" \\\\ \\t\\n\\u0001\"}");
}

TEST(Events, NumbersAndRoundTrip) {
    Event e{{"type", std::string("final")}, {"text", std::string("hi")}, {"start", 1.25},
            {"end", 2.0}, {"sampleRate", int64_t{16000}}};
    auto json = serializeEvent(e);
    ASSERT_TRUE(json);
    // None of the values contains a space, so one found here could only come from padding between
    // the tokens.
    EXPECT_EQ(json->find(' '), std::string::npos);
    auto o = asrtest::parseObject(*json);
    ASSERT_TRUE(o);
    EXPECT_EQ(asrtest::str(*o, "type"), "final");
    EXPECT_EQ(asrtest::num(*o, "start"), 1.25);
    EXPECT_EQ(asrtest::num(*o, "end"), 2.0);
    EXPECT_EQ(asrtest::num(*o, "sampleRate"), 16000.0);
    // Parsing yields a double, so the check above can't tell 16000 from 16000.0. The text is
    // searched to make sure that the integer is written without a fraction.
    EXPECT_NE(json->find("\"sampleRate\":16000"), std::string::npos);
}

TEST(Events, UnserialisableObjectsAreDropped) {
    // JSON has no notation for NaN, and the byte FF never occurs in valid UTF-8. In both cases no
    // text comes back at all, rather than a partial line.
    EXPECT_FALSE(serializeEvent({{"end", std::nan("")}}));
    EXPECT_FALSE(serializeEvent({{"text", std::string("\xFF")}}));
}

TEST(Events, ResultLines) {
    using speech::TimeRange;
    struct Case {
        const char* what;
        std::string text;
        bool isFinal;
        TimeRange range;
        std::vector<std::string> keys;  // empty: no line at all
    };
    // The range fields are start, duration and validity. Times appear only on a final result whose
    // range is valid and longer than zero; otherwise the text is still sent, without "start" and
    // "end". The keys are listed in the order in which the parsed object yields them.
    const std::vector<Case> cases = {
        {"empty partial", "", false, {0, 1, true}, {}},
        {"empty final", "", true, {0, 1, true}, {}},
        {"partial", "hello there", false, {0, 1, true}, {"text", "type"}},
        {"final with range", "hello", true, {1.5, 0.75, true}, {"end", "start", "text", "type"}},
        {"final, invalid range", "hello", true, {1.5, 0.75, false}, {"text", "type"}},
        {"final, empty range", "hello", true, {1.5, 0.0, true}, {"text", "type"}},
    };
    for (const auto& c : cases) {
        // Captures standard output, which the test framework also uses for its own messages.
        // text() restores it before the first check, so a failure report isn't swallowed by the
        // capture file.
        StderrCapture out(1);
        TolvanASR::emitResult(c.text, c.isFinal, c.range);
        std::vector<std::string> got = lines(out.text());
        if (c.keys.empty()) {
            EXPECT_TRUE(got.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        auto o = asrtest::parseObject(got[0]);
        ASSERT_TRUE(o) << got[0];
        std::vector<std::string> keys;
        for (auto& [k, v] : *o) keys.push_back(k);
        EXPECT_EQ(keys, c.keys) << c.what;
        EXPECT_EQ(asrtest::str(*o, "type"), c.isFinal ? "final" : "partial");
        EXPECT_EQ(asrtest::str(*o, "text"), c.text);
        if (o->count("start")) {
            EXPECT_EQ(asrtest::num(*o, "start"), 1.5);
            // 1.5 + 0.75 = 2.25. These values are exact in binary, so comparing for equality is
            // sound.
            EXPECT_EQ(asrtest::num(*o, "end"), 2.25);  // the range's end, not its duration
        }
    }
}

// A line longer than the pipe holds still arrives whole when standard output
// is non-blocking and the reader is slow.
TEST(Events, WholeLineOnANonBlockingPipe) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    // The flag belongs to the open pipe end, not to the descriptor number, so descriptor 1 is
    // non-blocking too once dup2() has run.
    fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
    const int saved = dup(1);
    dup2(p[1], 1);
    // Leaves descriptor 1 as the pipe's one write end. If this copy stayed open, the read loop
    // below would never see the end of input.
    close(p[1]);
    const std::string text(200000, 'x');
    // emit() needs its own thread: it can't finish 200000 characters until this thread starts to
    // read.
    std::thread writer([&] {
        emit({{"type", std::string("partial")}, {"text", text}});
        dup2(saved, 1);  // closes the pipe's last write end
        close(saved);
    });
    // The pipe fills up, so the writer meets a full non-blocking pipe.
    const int capacity = fcntl(p[0], F_GETPIPE_SZ);
    EXPECT_TRUE(eventually([&] {
        int queued = 0;
        return ioctl(p[0], FIONREAD, &queued) == 0 && queued >= capacity;
    })) << "the pipe never filled";
    std::string got;
    char chunk[8192];
    // Zero means that the write end is closed, which happens once emit() has returned and the
    // writer has restored descriptor 1. A negative result, such as an interrupted read, is simply
    // tried again.
    for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) != 0;)
        if (n > 0) got.append(chunk, static_cast<size_t>(n));
    writer.join();
    close(p[0]);
    // The 29 extra bytes are the 28 of {"type":"partial","text":""} and the newline.
    EXPECT_EQ(got.size(), text.size() + 29);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), '\n');
    auto o = asrtest::parseObject(got.substr(0, got.size() - 1));
    ASSERT_TRUE(o);
    EXPECT_EQ(asrtest::str(*o, "text"), text);
}

TEST(Locales, PlainAndLanguageTagForms) {
    struct Case {
        const char* text;
        const char* plain;
        const char* tag;
    };
    for (const Case& c : {Case{"en_US", "en_US", "en-US"}, Case{"en_IN", "en_IN", "en-IN"},
                          Case{"de", "de", "de"}, Case{"pt_BR", "pt_BR", "pt-BR"}}) {
        speech::Locale l{c.text};
        EXPECT_EQ(l.plainIdentifier(), c.plain);
        EXPECT_EQ(l.bcp47Identifier(), c.tag);
    }
}

// ------------------------------------------------------------------ intake

namespace {

// One mono int16 frame is two bytes, so 3200 bytes of input make 1600 frames.
audio::AudioFormat wire() { return *audio::makeFormat(audio::SampleType::int16, 16000, 1, true); }
audio::AudioFormat float48k() {
    return *audio::makeFormat(audio::SampleType::float32, 48000, 1, true);
}

// Runs the reader on a pipe standing in for standard input.
class Intake : public ::testing::Test {
protected:
    // Descriptor 0 becomes the pipe's read end and the spare copy is closed. The write end is
    // kept, because the reader sees the end of input only when closeInput() closes it.
    void SetUp() override {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        savedIn_ = dup(0);
        dup2(p[0], 0);
        close(p[0]);
        writeEnd_ = p[1];
    }
    // The order matters: closing the input lets the reader finish, joining waits for that, and
    // only then is the real standard input put back. Restoring it earlier could leave the reader
    // reading the wrong descriptor. Tests that have already joined the reader are covered by the
    // joinable() check.
    void TearDown() override {
        closeInput();
        if (reader_.joinable()) reader_.join();
        dup2(savedIn_, 0);
        close(savedIn_);
    }
    // The target format is copied into the thread, but the converter is held by pointer and must
    // outlive the reader. Pass null to get the wire buffers unconverted.
    void startReader(audio::Converter* converter, const audio::AudioFormat& target) {
        reader_ = std::thread([this, converter, target] {
            readerTid_ = static_cast<pid_t>(::gettid());
            TolvanASR::readStdin(wire(), target, converter, queue_);
        });
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(write(writeEnd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Marking the end as closed lets a test call this and TearDown() call it again without closing
    // the same number twice.
    void closeInput() {
        if (writeEnd_ >= 0) close(writeEnd_);
        writeEnd_ = -1;
    }
    std::vector<int16_t> samplesOf(const audio::PcmBuffer& b) {
        return std::vector<int16_t>(b.int16ChannelData(), b.int16ChannelData() + b.frameLength);
    }
    speech::InputQueue queue_;
    std::thread reader_;
    // Written by the reader thread and polled by the test thread, hence atomic. Zero means that
    // the thread has not started yet.
    std::atomic<pid_t> readerTid_{0};
    int writeEnd_ = -1;
    int savedIn_ = -1;
};

}  // namespace

TEST_F(Intake, OddByteCarriedIntoTheNextRead) {
    StderrCapture cap;
    startReader(nullptr, wire());
    // Three bytes give one sample, 0x0201, and 03 is held back. The next byte, 04, completes
    // 0x0403. Waiting on the queue after each send keeps the pieces from merging into a single
    // read, which would hide the carry.
    send(std::string("\x01\x02\x03", 3));
    auto a = queue_.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(samplesOf(*a->buffer), std::vector<int16_t>{0x0201});
    send(std::string("\x04", 1));
    auto b = queue_.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(samplesOf(*b->buffer), std::vector<int16_t>{0x0403});
    send(std::string("\x05\x06", 2));
    auto c = queue_.next();
    ASSERT_TRUE(c);
    EXPECT_EQ(samplesOf(*c->buffer), std::vector<int16_t>{0x0605});
    EXPECT_EQ(c->buffer->format, wire());  // no converter: wire buffers as they are
    closeInput();
    EXPECT_FALSE(queue_.next());
    // The queue can end before the reader has logged its last line, so the thread is joined before
    // the captured text is read.
    reader_.join();
    EXPECT_EQ(lines(cap.text()), std::vector<std::string>{"[tolvan-asr] stdin closed"});
}

TEST_F(Intake, LoneByteThenEndSendsNothing) {
    StderrCapture cap;
    startReader(nullptr, wire());
    send("\x7f");
    closeInput();
    // The first call already reports the end, so half a sample does not even produce an empty
    // buffer.
    EXPECT_FALSE(queue_.next());
    reader_.join();
    EXPECT_EQ(lines(cap.text()), std::vector<std::string>{"[tolvan-asr] stdin closed"});
}

// Standard input left non-blocking by the parent: an empty pipe is not the
// end of input.
TEST_F(Intake, NonBlockingInputWaitsForData) {
    // Set before the reader starts, so that its first read of the empty pipe fails at once instead
    // of blocking. The write end has its own flags and stays blocking.
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    StderrCapture cap;
    startReader(nullptr, wire());
    // The reader finds the pipe empty and waits for it.
    ASSERT_TRUE(eventually([&] { return readerTid_ != 0 && waitsInPoll(readerTid_); }))
        << "the reader never waited on the empty pipe";
    // Sent only after the reader was seen waiting in poll(), so the empty pipe has really been
    // met. Data sent earlier could let the test pass without reaching that case.
    send(std::string("\x01\x02", 2));
    auto a = queue_.next();
    ASSERT_TRUE(a) << "input ended before any data was written";
    EXPECT_EQ(samplesOf(*a->buffer), std::vector<int16_t>{0x0201});
    closeInput();
    EXPECT_FALSE(queue_.next());
    reader_.join();
    EXPECT_EQ(lines(cap.text()), std::vector<std::string>{"[tolvan-asr] stdin closed"});
}

TEST_F(Intake, ClosedAtOnceFinishesTheQueue) {
    StderrCapture cap;
    startReader(nullptr, wire());
    closeInput();
    EXPECT_FALSE(queue_.next());
    reader_.join();
    EXPECT_EQ(lines(cap.text()), std::vector<std::string>{"[tolvan-asr] stdin closed"});
}

TEST_F(Intake, AnyPieceSizesGiveTheSameSamples) {
    std::string bytes;
    // Since 37 is odd, the pattern runs through all 256 byte values before it repeats, which
    // includes bytes with the high bit set. The total is odd so that one byte is left over at the
    // end.
    for (int i = 0; i < 20001; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
    startReader(nullptr, wire());
    std::thread writer([&] {
        // The sizes add up to 3859, an odd number, so each round starts at the opposite alignment
        // from the one before, and the pieces split samples at both odd and even offsets.
        const size_t sizes[] = {1, 3, 2, 7, 1, 1, 640, 5, 3199};
        size_t pos = 0, k = 0;
        while (pos < bytes.size()) {
            size_t n = std::min(sizes[k++ % 9], bytes.size() - pos);
            send(bytes.substr(pos, n));
            pos += n;
        }
        closeInput();
    });
    std::vector<int16_t> got;
    // Buffers are joined without looking at their sizes, because one read may cover several
    // writes. Only the sequence of samples is fixed.
    while (auto in = queue_.next()) {
        auto s = samplesOf(*in->buffer);
        got.insert(got.end(), s.begin(), s.end());
    }
    writer.join();
    ASSERT_EQ(got.size(), 10000u);  // the odd last byte is dropped
    for (size_t i = 0; i < got.size(); ++i) {
        // The low byte comes first: 0B 30 is 0x300B. The casts to uint8_t keep a byte such as 0x90
        // from being sign-extended and spoiling the other half where char is signed.
        int16_t want = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                            static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
        ASSERT_EQ(got[i], want) << i;
    }
}

TEST(Conversion, CapacityRuleAt48kHz) {
    auto converter = audio::makeConverter(wire(), float48k());
    ASSERT_TRUE(converter);
    auto in = audio::makeBuffer(wire(), 1600);
    in->frameLength = 1600;
    for (uint32_t i = 0; i < 1600; ++i)
        in->int16ChannelData()[i] = static_cast<int16_t>(8000 * std::sin(i * 0.1));
    auto out = TolvanASR::convert(in, *converter, float48k());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frameCapacity, 5824u);  // 3 x 1600 + 1024
    EXPECT_EQ(out->format, float48k());
    EXPECT_GT(out->frameLength, 0u);
    // 1600 frames at 16 kHz correspond to 4800 at 48 kHz. The converter may hold some back in its
    // filter, so the length has only an upper limit here and no exact value.
    EXPECT_LE(out->frameLength, 4800u);
}

// The converter keeps its filter history: a stream converted piece by piece
// matches the same stream converted in one pass.
TEST(Conversion, StateCarriesAcrossPieces) {
    std::vector<int16_t> signal(16000);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / 16000.0));
    // Each run builds its own converter, so no history passes from the one-pass run to the
    // piecewise run. Within a run the same converter sees all the pieces in order.
    auto run = [&](size_t piece) {
        auto converter = audio::makeConverter(wire(), float48k());
        std::vector<float> out;
        for (size_t pos = 0; pos < signal.size(); pos += piece) {
            size_t n = std::min(piece, signal.size() - pos);
            auto in = audio::makeBuffer(wire(), static_cast<uint32_t>(n));
            in->frameLength = static_cast<uint32_t>(n);
            std::copy(signal.begin() + pos, signal.begin() + pos + n, in->int16ChannelData());
            if (auto o = TolvanASR::convert(in, *converter, float48k()))
                out.insert(out.end(), o->floatChannelData(), o->floatChannelData() + o->frameLength);
        }
        return out;
    };
    std::vector<float> whole = run(signal.size());
    // 1601 does not divide 16000, so there are nine full pieces and a last one of 1591 frames.
    std::vector<float> pieces = run(1601);
    // One second at 48 kHz is 48000 frames. The margin allows for the tail that the filter still
    // holds when the input stops, and only the length common to both runs is compared.
    ASSERT_GT(whole.size(), 46000u);
    ASSERT_GT(pieces.size(), 46000u);
    size_t n = std::min(whole.size(), pieces.size());
    double worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, double(std::fabs(whole[i] - pieces[i])));
    EXPECT_LT(worst, 1e-3);
}

namespace {
// Wraps a real converter and fails on one chosen pass.
class FlakyConverter : public audio::Converter {
public:
    // Passes are counted from 1, so failOn 2 makes the second call to convert() fail.
    explicit FlakyConverter(int failOn) : real_(audio::makeConverter(wire(), float48k())), failOn_(failOn) {}
    const audio::AudioFormat& inputFormat() const override { return real_->inputFormat(); }
    const audio::AudioFormat& outputFormat() const override { return real_->outputFormat(); }
    bool convert(audio::PcmBuffer& output, std::optional<audio::ConvertError>& error,
                 const audio::InputBlock& input) override {
        if (++calls_ == failOn_) {
            audio::InputStatus status;
            // Calling the input block is what uses up the piece. The failure thus comes after the
            // data was taken, and the next pass must begin with new data.
            input(status);  // the piece is taken and lost
            error = audio::ConvertError{"simulated failure"};
            return false;
        }
        return real_->convert(output, error, input);
    }
    // The reader thread increments this while the test thread reads it to learn when a pass has
    // begun.
    std::atomic<int> calls_{0};

private:
    std::unique_ptr<audio::Converter> real_;
    int failOn_;
};
}  // namespace

TEST_F(Intake, ConverterErrorDropsOnePieceOnly) {
    StderrCapture cap;
    FlakyConverter converter(2);
    startReader(&converter, float48k());
    std::vector<size_t> got;
    for (int piece = 0; piece < 3; ++piece) {
        // 3200 bytes are below the size up to which Linux writes to a pipe in one go (4096), so a
        // piece isn't split between two reads.
        send(std::string(3200, static_cast<char>(piece + 1)));
        if (piece == 1) {  // this one fails and yields nothing
            while (converter.calls_.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        auto in = queue_.next();
        ASSERT_TRUE(in);
        EXPECT_EQ(in->buffer->format, float48k());
        got.push_back(in->buffer->frameLength);
    }
    closeInput();
    EXPECT_FALSE(queue_.next());
    reader_.join();
    // Three pieces mean three passes: the failed one is not tried again. Two buffers arrive, and
    // the failure is logged once, ahead of the closing line.
    EXPECT_EQ(converter.calls_, 3);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(lines(cap.text()), (std::vector<std::string>{"[tolvan-asr] convert failed: simulated failure",
                                                           "[tolvan-asr] stdin closed"}));
}
