// Unit tests of the engine's pure parts: output formatting, options, text
// cleaning, glossary and the segmenter driven by scripted probabilities.
#define TOLVAN_WHISPER_NO_MAIN
#include "../../engines/whisper/tolvan_whisper.cpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

namespace {

// ---------------------------------------------------------------------------
// Output formatting

TEST(Output, EscapeTable) {
    struct Row { std::string in, out; };
    const Row rows[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\tb", "a\\tb"},
        {"a\nb", "a\\nb"},
        {"a\rb", "a\\rb"},
        {std::string("a\x01" "b"), "a\\u0001b"},
        {std::string("\x1b"), "\\u001b"},
        {std::string("\x1f\x08\x0c"), "\\u001f\\u0008\\u000c"},
        {std::string(1, '\0'), "\\u0000"},
        {"/ \x7f", "/ \x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xff\xfe", "\xff\xfe"},
    };
    for (const auto & r : rows) EXPECT_EQ(json_escape(r.in), r.out) << r.in;
}

// %g keeps six significant digits and changes to an exponent below 1e-4 or from 1e6 on. So
// 1234.5678 becomes 1234.57, 0.0001 and 999999 stay plain, and 0.00003 becomes 3e-05.
TEST(Output, TimesAsPercentG) {
    struct Row { double v; const char * out; };
    const Row rows[] = {
        {0.0, "0"}, {1.0, "1"}, {3.456, "3.456"}, {12.5, "12.5"}, {1234.5678, "1234.57"},
        {1234567.8, "1.23457e+06"}, {0.00003, "3e-05"}, {0.0001, "0.0001"}, {12345.67, "12345.7"},
        {123456.7, "123457"}, {999999.0, "999999"}, {0.332, "0.332"},
    };
    for (const auto & r : rows) EXPECT_EQ(format_time(r.v), r.out) << r.v;
}

TEST(Output, LinesHaveFixedKeyOrder) {
    EXPECT_EQ(final_line(7, "He said \"hi\"\n", 0.34, 2.5),
              "{\"type\":\"final\",\"id\":7,\"text\":\"He said \\\"hi\\\"\\n\",\"start\":0.34,\"end\":2.5}");
    EXPECT_EQ(revise_line(12, "caf\xc3\xa9"), "{\"type\":\"revise\",\"id\":12,\"text\":\"caf\xc3\xa9\"}");

    // The capture redirects the whole process's stdout, and gtest allows one capture per stream at
    // a time, so it must be ended by GetCapturedStdout before another starts. The emit functions
    // are expected to add the newline that final_line and revise_line leave out.
    testing::internal::CaptureStdout();
    emit_error("whisper_full failed");
    emit_partial("");
    emit_partial("a\tb");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"type\":\"error\",\"message\":\"whisper_full failed\"}\n"
              "{\"type\":\"partial\",\"text\":\"\"}\n"
              "{\"type\":\"partial\",\"text\":\"a\\tb\"}\n");
}

TEST(Output, ConcurrentLinesStayWhole) {
    testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([t] {
            // Length and letter both depend on the thread, so a line mixed from two writers cannot
            // equal the line rebuilt below from its id.
            const std::string text(5000 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) emit_raw(revise_line(t, text));
        });
    }
    // The writers have to be finished before the capture is read, or the tail of their output
    // would escape the count.
    for (auto & w : writers) w.join();
    const std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0, pos = 0;
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string line = out.substr(pos, nl - pos);
        // The prefix {"type":"revise","id": is 22 characters long, so index 22 holds the one-digit
        // id. The two range checks come before the id is used to choose the expected length and
        // letter.
        const int t = line[22] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LE(t, 2);
        EXPECT_EQ(line, revise_line(t, std::string(5000 + t, static_cast<char>('a' + t))));
        ++lines;
        pos = nl + 1;
    }
    // Three writers with 200 lines each. A lost or merged line shows up here even if the remaining
    // ones are whole.
    EXPECT_EQ(lines, 600u);
}

// ---------------------------------------------------------------------------
// Options

Config parse(std::vector<std::string> args) {
    // Index 0 is the program name, as in main. The insertion has to come before the pointers are
    // taken, because it moves the strings they would point into.
    args.insert(args.begin(), "tolvan-whisper");
    std::vector<char *> argv;
    for (auto & a : args) argv.push_back(a.data());
    // The argv pointers die with args when this returns, so the checks in ParseTable rely on a
    // Config that owns its strings.
    return parse_config(static_cast<int>(argv.size()), argv.data());
}

TEST(Options, ParseTable) {
    struct Row {
        std::vector<std::string> args;
        std::string model, live, vad, mode, vocab, terms;
        int threads;
    };
    // Columns are model, live, vad, mode, vocab, terms and threads. The first of two equal options
    // wins (a.bin over b.bin, 2 over 9), an option at the very end has no value and is ignored,
    // and an empty mode falls back to fast while unknown modes are kept. Thread counts are read as
    // a numeric prefix: 4x gives 4, abc gives 0, and a number too large for the type gives 0.
    const Row rows[] = {
        {{}, "", "", "", "fast", "", "", 0},
        {{"--model"}, "", "", "", "fast", "", "", 0},
        {{"--model", "a.bin", "--model", "b.bin"}, "a.bin", "", "", "fast", "", "", 0},
        {{"--threads", "4", "--model"}, "", "", "", "fast", "", "", 4},
        {{"--model", "m", "--live-model", "l", "--vad-model", "v", "--vocab", "voc", "--prompt-terms", "pt",
          "--mode", "accurate", "--threads", "7"},
         "m", "l", "v", "accurate", "voc", "pt", 7},
        // Values are not skipped: "--model" here is the mode's value and an option.
        {{"--mode", "--model", "m.bin"}, "m.bin", "", "", "--model", "", "", 0},
        {{"--MODEL", "x", "model", "y"}, "", "", "", "fast", "", "", 0},
        {{"--model", "m", "--mode", ""}, "m", "", "", "fast", "", "", 0},
        {{"--mode", "dictation"}, "", "", "", "dictation", "", "", 0},
        {{"--mode", "Accurate"}, "", "", "", "Accurate", "", "", 0},
        {{"--threads", "0"}, "", "", "", "fast", "", "", 0},
        {{"--threads", "-3"}, "", "", "", "fast", "", "", -3},
        {{"--threads", "abc"}, "", "", "", "fast", "", "", 0},
        {{"--threads", "4x"}, "", "", "", "fast", "", "", 4},
        {{"--threads", "  +5"}, "", "", "", "fast", "", "", 5},
        {{"--threads", ""}, "", "", "", "fast", "", "", 0},
        {{"--threads", "99999999999999999999"}, "", "", "", "fast", "", "", 0},
        {{"--threads", "2", "--threads", "9"}, "", "", "", "fast", "", "", 2},
    };
    for (const auto & r : rows) {
        const Config c = parse(r.args);
        // Lists the row's arguments in brackets, so a failed check names its row and an empty
        // argument still shows as [].
        std::string where;
        for (const auto & a : r.args) where += "[" + a + "]";
        EXPECT_EQ(c.model_path, r.model) << where;
        EXPECT_EQ(c.live_model_path, r.live) << where;
        EXPECT_EQ(c.vad_model_path, r.vad) << where;
        EXPECT_EQ(c.mode, r.mode) << where;
        EXPECT_EQ(c.vocab_path, r.vocab) << where;
        EXPECT_EQ(c.prompt_terms_path, r.terms) << where;
        EXPECT_EQ(c.n_threads, r.threads) << where;
    }
}

TEST(Options, ProbeSearchIncludesLastArgument) {
    std::vector<std::string> args = {"x", "--model", "m", "--cpu-check"};
    std::vector<char *> argv;
    for (auto & a : args) argv.push_back(a.data());
    // The flag stands last, which is fine for a presence test. find_option wants a value after the
    // name, so the same argument yields nullptr there.
    EXPECT_TRUE(has_argument(4, argv.data(), "--cpu-check"));
    EXPECT_FALSE(has_argument(4, argv.data(), "--gpu-check"));
    EXPECT_EQ(find_option(4, argv.data(), "--cpu-check"), nullptr);
}

TEST(Options, BasenameTable) {
    EXPECT_EQ(basename_of("C:\\models\\ggml-base.bin"), "ggml-base.bin");
    EXPECT_EQ(basename_of("/a/b/ggml-small.en.bin"), "ggml-small.en.bin");
    EXPECT_EQ(basename_of("ggml.bin"), "ggml.bin");
    EXPECT_EQ(basename_of("/models/"), "");
    // Both separators count and the last one of either kind decides. A path that ends in a
    // separator therefore has an empty base name, as in the row above.
    EXPECT_EQ(basename_of("a\\b/c"), "c");
}

TEST(Options, AutomaticThreadCount) {
    // The first argument is the core count and the second the logical thread count. The rows fit
    // cores minus one with a floor of two: 4 gives 3, and 1 still gives 2. Zero cores means
    // unknown, and then half the threads are taken with a floor of one: 8 gives 4, and 1 or 0
    // gives 1.
    EXPECT_EQ(auto_thread_count(1, 8), 2);
    EXPECT_EQ(auto_thread_count(4, 8), 3);
    EXPECT_EQ(auto_thread_count(10, 20), 9);
    EXPECT_EQ(auto_thread_count(0, 8), 4);
    EXPECT_EQ(auto_thread_count(0, 1), 1);
    EXPECT_EQ(auto_thread_count(0, 0), 1);
    const UsableCores::Count usable = UsableCores::ofThisProcess();
    // The real counts depend on the machine and its limits, so just their order is checked: one
    // core at least, no more cores than threads, and no more threads than the system reports.
    EXPECT_GE(usable.cores, 1);
    EXPECT_LE(usable.cores, usable.threads);
    EXPECT_LE(usable.threads, static_cast<int>(std::thread::hardware_concurrency()));
}

// cpu.max files of a cgroup v2 tree: each group's quota and its parents'
// bound the whole CPUs a process in it may use.
TEST(Options, CgroupQuota) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tw-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const struct {
        const char * top;     // cpu.max of /a (nullptr: none)
        const char * inner;   // cpu.max of /a/b
        int          cpus;
    } cases[] = {
        {nullptr, nullptr, 0},
        {nullptr, "max 100000\n", 0},
        {nullptr, "200000 100000\n", 2},
        {nullptr, "150000 100000\n", 2},
        {nullptr, "50000 100000\n", 1},
        {"300000 100000\n", "max 100000\n", 3},
        {"300000 100000\n", "100000 100000\n", 1},
        {"100000 100000\n", "400000 100000\n", 1},
        {nullptr, "junk\n", 0},
        {nullptr, "100000 0\n", 0},
    };
    // Quota divided by period is rounded up: 150000 / 100000 gives 2 and 50000 / 100000 gives 1.
    // With limits on both levels the smaller one counts, so 300000 above 100000 gives 1, and so
    // does 100000 above 400000. Zero stands for no limit, which is also the answer for unreadable
    // text or a period of zero.
    for (const auto & c : cases) {
        // Clearing the tree first makes a nullptr mean that the file does not exist. Otherwise the
        // previous case's cpu.max would still be there.
        std::filesystem::remove_all(root + "/a");
        std::filesystem::create_directories(root + "/a/b");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before cgroupQuotaCpus reads it.
        if (c.top) std::ofstream(root + "/a/cpu.max") << c.top;
        if (c.inner) std::ofstream(root + "/a/b/cpu.max") << c.inner;
        EXPECT_EQ(UsableCores::cgroupQuotaCpus(root, "/a/b"), c.cpus)
            << (c.top ? c.top : "-") << " / " << (c.inner ? c.inner : "-");
    }
    std::filesystem::remove_all(root);
}

TEST(Options, LogHook) {
    testing::internal::CaptureStderr();
    on_whisper_log(GGML_LOG_LEVEL_INFO, "loading model\n", nullptr);
    on_whisper_log(GGML_LOG_LEVEL_WARN, "careful\n", nullptr);
    on_whisper_log(GGML_LOG_LEVEL_ERROR, nullptr, nullptr);
    on_whisper_log(GGML_LOG_LEVEL_ERROR, "whisper_model_load: bad magic", nullptr);
    on_whisper_log(GGML_LOG_LEVEL_CONT, ".", nullptr);
    // Of the five messages just the error with text gets through, unchanged and with no newline
    // added. The info and warning texts are dropped, a null text is tolerated, and the
    // continuation after the error is not printed either.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "whisper_model_load: bad magic");
    EXPECT_FALSE(gpu_init_failed.load());
    for (const char * text : {"ggml_metal_init: failed to initialize Metal backend", "x failed to initialize GPU",
                              "failed to initialize Vulkan"}) {
        // Clearing the flag in each round makes every text raise it by itself. The texts arrive at
        // info level, so the search for the failure has to happen even for messages that are not
        // printed.
        gpu_init_failed.store(false);
        on_whisper_log(GGML_LOG_LEVEL_INFO, text, nullptr);
        EXPECT_TRUE(gpu_init_failed.load()) << text;
    }
    // The flag is global to the test program, so it is put back for whatever runs next.
    gpu_init_failed.store(false);
}

// ---------------------------------------------------------------------------
// Transcription pass through a scripted decoder

struct FakeDecoder {
    std::vector<std::string> segments;
    int status = 0;
    int calls = 0;
    // Length of the audio as the decoder received it, after transcribe has padded it.
    size_t samples = 0;
    // A shallow copy: pointers in it, such as initial_prompt, may dangle once transcribe has
    // returned. Compare them with nullptr, and read the text from the prompt member below, which
    // is copied during the call.
    whisper_full_params params{};
    std::string prompt;

    FakeDecoder() {
        // The hook is global and holds this object's address, so the fake must not be copied or
        // moved and there may be one hook owner at a time. It hands out the segments even with a
        // failing status, which lets a test prove that such text is thrown away.
        g_decode = [this](whisper_context *, const whisper_full_params & p, const std::vector<float> & s,
                          std::vector<std::string> & out) {
            ++calls;
            samples = s.size();
            params = p;
            prompt = p.initial_prompt ? p.initial_prompt : "";
            out = segments;
            return status;
        };
    }
    // Done in the destructor so that the real decoder comes back even when an ASSERT leaves the
    // test early.
    ~FakeDecoder() { g_decode = decode_with_whisper; }
};

// Decodes one scripted segment over the given number of seconds of audio. Stderr is captured
// because the note about a dropped loop goes there. The capture is ended before returning, so the
// callers may loop over run.
std::string run(FakeDecoder & fake, const std::string & text, double seconds, bool final_pass, std::string * err = nullptr) {
    fake.segments = {text};
    DecodeOptions o;
    o.final_pass = final_pass;
    std::vector<float> audio(static_cast<size_t>(seconds * kSampleRate), 0.1f);
    testing::internal::CaptureStderr();
    std::string out = transcribe(nullptr, audio, o);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return out;
}

TEST(Transcribe, PaddingAndTokenBudget) {
    FakeDecoder fake;
    fake.segments = {"hi"};
    DecodeOptions o;
    o.n_threads = 3;
    EXPECT_EQ(transcribe(nullptr, std::vector<float>(8000, 0.2f), o), "hi");
    EXPECT_EQ(fake.samples, 17600u);
    // The token budgets here fit 12 plus 12 per second of real audio, rounded down: 0.5 s gives
    // 18, 2 s gives 36 and 17601 samples give 25. Counted over the padded 1.1 s, this call would
    // get 25 instead of 18.
    EXPECT_EQ(fake.params.max_tokens, 18);
    EXPECT_EQ(fake.params.n_threads, 3);
    EXPECT_EQ(fake.params.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_TRUE(fake.params.no_context);
    EXPECT_TRUE(fake.params.no_timestamps);
    EXPECT_TRUE(fake.params.suppress_blank);
    EXPECT_FALSE(fake.params.translate);
    EXPECT_FALSE(fake.params.single_segment);
    EXPECT_GT(fake.params.temperature_inc, 0.0f);
    EXPECT_STREQ(fake.params.language, "en");
    // Without a prompt the pointer stays null; an empty string is not passed in its place.
    EXPECT_EQ(fake.params.initial_prompt, nullptr);

    EXPECT_EQ(transcribe(nullptr, std::vector<float>(32000, 0.2f), o), "hi");
    EXPECT_EQ(fake.samples, 32000u);
    EXPECT_EQ(fake.params.max_tokens, 36);

    // 17601 samples are decoded as they are.
    transcribe(nullptr, std::vector<float>(17601, 0.2f), o);
    EXPECT_EQ(fake.samples, 17601u);
    EXPECT_EQ(fake.params.max_tokens, 25);

    // No samples: no decoding at all.
    const int calls = fake.calls;
    EXPECT_EQ(transcribe(nullptr, {}, o), "");
    EXPECT_EQ(fake.calls, calls);
}

TEST(Transcribe, PassParameters) {
    FakeDecoder fake;
    fake.segments = {"ok"};
    DecodeOptions o;
    o.prompt = "Glossary: alpha.";
    o.beam_size = 5;
    transcribe(nullptr, std::vector<float>(16000, 0.f), o);
    // A beam size of 5 selects beam search, while the size of 1 set further down selects greedy
    // sampling.
    EXPECT_EQ(fake.params.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(fake.params.beam_search.beam_size, 5);
    EXPECT_EQ(fake.prompt, "Glossary: alpha.");

    // The same options are reused, so each field that matters to the second half is set again
    // here, including the prompt, which would otherwise carry over.
    o.beam_size = 1;
    o.single_segment = true;
    o.prompt.clear();
    transcribe(nullptr, std::vector<float>(16000, 0.f), o);
    EXPECT_EQ(fake.params.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_TRUE(fake.params.single_segment);
    // whisper.cpp retries a poor decode at higher temperatures in steps of this size. Zero turns
    // the retries off for single-segment passes, whereas the default options above keep a positive
    // step.
    EXPECT_EQ(fake.params.temperature_inc, 0.0f);
    EXPECT_EQ(fake.params.initial_prompt, nullptr);
}

TEST(Transcribe, SegmentsJoinedAndTrimmed) {
    FakeDecoder fake;
    fake.segments = {" Hello", "", " world.\n", "\t"};
    // Segments are joined without a separator, so the space between the words is the one that
    // begins " world." White space at both ends goes afterwards, including the newline and the tab
    // from separate segments.
    EXPECT_EQ(transcribe(nullptr, std::vector<float>(16000, 0.f), DecodeOptions{}), "Hello world.");
}

TEST(Transcribe, FailedDecodeWritesErrorAndYieldsNothing) {
    FakeDecoder fake;
    // This text is handed to transcribe together with the failing status, so the empty result
    // shows that the status is checked before the segments are used.
    fake.segments = {"never"};
    fake.status = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(transcribe(nullptr, std::vector<float>(16000, 0.f), DecodeOptions{}), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"type\":\"error\",\"message\":\"whisper_full failed\"}\n");
}

TEST(Transcribe, CleaningTable) {
    FakeDecoder fake;
    // loop tells whether stderr must mention a dropped loop. final_pass picks the reaction to one:
    // a live pass returns nothing, a final pass returns the collapsed text.
    struct Row { std::string in; double seconds; bool final_pass; std::string out; bool loop; };
    const std::string words20 = "a b c d e f g h i j k l m n o p q r s t";
    // Text that is bracketed or starred from its first to its last character is dropped, so
    // "[Music] hello [Music]" goes and "(laughs) hello" stays. One word must occur four times in a
    // row to be a loop, a phrase of two to ten words three times. Words are compared without case
    // and punctuation, and the first occurrence is kept as written. Too many words also count as a
    // loop, but with nothing repeated a final pass just evens out the spaces.
    const Row rows[] = {
        {"[BLANK_AUDIO]", 2, true, "", false},
        {"  \t\n ", 2, true, "", false},
        {"(laughs) hello", 2, true, "(laughs) hello", false},
        {"[Music] hello [Music]", 2, true, "", false},
        {"(inaudible)", 2, true, "", false},
        {"*", 2, true, "", false},
        {"*sigh*", 2, true, "", false},
        {"[open", 2, true, "[open", false},
        {"the the the the", 2, false, "", true},
        {"the the the", 2, false, "the the the", false},
        {"Thank you. Thank you. Thank you.", 2, false, "", true},
        {"Thank you. Thank you. Thank you.", 2, true, "Thank you.", true},
        {"I said no no no no to it", 2, true, "I said no to it", true},
        {"I said no no no no to it", 2, false, "", true},
        {"caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9", 2, false, "", true},
        {"- - - -", 2, false, "", true},
        {"- . , !", 2, true, "-", true},
        {"The THE the, the!", 2, true, "The", true},
        // Word-count limit at 2 s is 20 words.
        {words20, 2, false, words20, false},
        {words20 + " u", 2, false, "", true},
        {"a  b\tc d e f g h i j k l m n o p q r s t u", 2, true, words20 + " u", true},
        // One ten-word phrase three times over.
        {"one two three four five six seven eight nine ten one two three four five six seven eight nine ten "
         "one two three four five six seven eight nine ten",
         6, true, "one two three four five six seven eight nine ten", true},
        // Eleven-word phrases are beyond the n-gram search.
        {"a b c d e f g h i j k a b c d e f g h i j k a b c d e f g h i j k", 6, true,
         "a b c d e f g h i j k a b c d e f g h i j k a b c d e f g h i j k", false},
        // Two runs: both collapse.
        {"go go go go stop now stop now stop now end", 3, true, "go stop now end", true},
    };
    for (const auto & r : rows) {
        std::string err;
        EXPECT_EQ(run(fake, r.in, r.seconds, r.final_pass, &err), r.out) << r.in;
        // Compares both ways: the note must appear for rows marked as loops and must be absent for
        // the others, even where the text comes out empty.
        EXPECT_EQ(err.find("dropped a repeat loop from ") != std::string::npos, r.loop) << r.in << " / " << err;
    }
}

TEST(Transcribe, LoopLogReportsTrimmedLength) {
    FakeDecoder fake;
    std::string err;
    EXPECT_EQ(run(fake, "  I said no no no no to it \n", 2, true, &err), "I said no to it");
    // 24 is the length of the decoder's text after trimming and before collapsing; the result
    // itself has 15 characters.
    EXPECT_EQ(err, "[tolvan-whisper] dropped a repeat loop from 24 chars of output\n");
}

TEST(Transcribe, PaddedZerosDoNotLoosenTheWordLimit) {
    FakeDecoder fake;
    // 0.5 s: limit 9.5 words, although 1.1 s are decoded.
    EXPECT_EQ(run(fake, "a b c d e f g h i", 0.5, false), "a b c d e f g h i");
    // The limits fit 6 words plus 7 per second of real audio: 9.5 at 0.5 s and 20 at 2 s. Ten
    // words exceed the first. Measured over 1.1 s the limit would be 13.7 and this text would
    // pass.
    EXPECT_EQ(run(fake, "a b c d e f g h i j", 0.5, false), "");
}

TEST(Collapse, Table) {
    EXPECT_EQ(collapse_loops("I said no no no no to it"), "I said no to it");
    // Words are split and joined again with single spaces, so the spacing changes even when no
    // loop is found.
    EXPECT_EQ(collapse_loops("  spaced   out\ttext "), "spaced out text");
    EXPECT_EQ(collapse_loops("Yes. yes YES! yes? ok"), "Yes. ok");
    // Eight equal words are also four equal pairs. The expected result is one word, not the pair
    // "la la".
    EXPECT_EQ(collapse_loops("la la la la la la la la"), "la");
    // Three in a row is one short of a loop for a single word, though a pair repeated three times
    // would collapse.
    EXPECT_EQ(collapse_loops("ab ab ab"), "ab ab ab");
    EXPECT_EQ(collapse_loops("x y x y x y x y z"), "x y z");
    EXPECT_EQ(collapse_loops(""), "");
}

TEST(Words, SplitOnAllWhiteSpace) {
    EXPECT_EQ(split_words(" a\tb\nc\vd\fe\rf  "), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_TRUE(split_words(" \t ").empty());
    // ASCII letters are lowered and punctuation is removed, while the UTF-8 bytes of the accented
    // letter stay. Words made of punctuation alone become empty and so equal each other, which is
    // why "- - - -" counts as a loop in the cleaning table.
    EXPECT_EQ(normalise_word("Caf\xc3\xa9!"), "caf\xc3\xa9");
    EXPECT_EQ(normalise_word("--"), "");
}

// ---------------------------------------------------------------------------
// Glossary

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tw-unit-XXXXXX";
        // mkdtemp returns a pointer to the local array, so the name must be copied into the string
        // before the constructor ends.
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string & name, const std::string & content) const {
        std::string p = path + "/" + name;
        // Binary mode keeps bytes such as \r\n exactly as the test spells them. The temporary
        // stream is closed before the path is returned, so the file is complete when it is read.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

TEST(Glossary, Rules) {
    TempDir d;
    EXPECT_EQ(build_prompt("", ""), "");
    EXPECT_EQ(build_prompt(d.path + "/missing", d.path + "/also-missing"), "");
    // An empty file and a path that is a directory both add no terms. Without terms the prompt is
    // empty, with no bare "Glossary:" heading.
    EXPECT_EQ(build_prompt(d.write("empty", ""), d.path), "");
    // A line starting with # is skipped, a leading ! is taken off and the rest kept, and blank
    // lines and repeated terms add nothing.
    EXPECT_EQ(build_prompt(d.write("t1", "alpha\n#beta\n!gamma\n\nalpha\n"), ""), "Glossary: alpha, gamma.");
    // Spaces and carriage returns are cut at the end of a line, but leading spaces and a trailing
    // tab stay, which makes the second and third alpha terms of their own. The ! protects a term
    // that begins with #, and a lone ! leaves nothing.
    EXPECT_EQ(build_prompt(d.write("t2", "alpha\r\n  alpha\nalpha\t\n!#tag\n!\nlast  \r \n"), ""),
              "Glossary: alpha,   alpha, alpha\t, #tag, last.");
    // A byte order mark is not removed and becomes part of the first term. The last line counts
    // even without a newline.
    EXPECT_EQ(build_prompt(d.write("t3", "\xef\xbb\xbf" "one\ntwo"), ""), "Glossary: \xef\xbb\xbf" "one, two.");
    // The prompt terms come before the vocabulary, and duplicates are detected across the two
    // files, so "shared" keeps its first place.
    EXPECT_EQ(build_prompt(d.write("pt", "shared\nfirst\n"), d.write("voc", "second\nshared\n")),
              "Glossary: shared, first, second.");
}

TEST(Glossary, Budget) {
    TempDir d;
    // A 799-byte line: its first 511-byte piece is a term, the rest no longer fits.
    const std::string p = build_prompt(d.write("long", std::string(799, 'x') + "\nshort\n"), d.write("voc", "vocab\n"));
    // The line splits into 511 and 288 bytes, and 511 + 2 + 288 = 801 is over the limit of 800.
    // "short" would still fit but is absent: the first term that does not fit ends the reading of
    // its file, and reading goes on with the next file.
    EXPECT_EQ(p, "Glossary: " + std::string(511, 'x') + ", vocab.");

    // Terms of 100 bytes: seven fit (7*100 + 6*2 = 712), the eighth would make 814.
    std::string many, expect;
    for (int i = 0; i < 10; ++i) {
        std::string term = std::string(1, static_cast<char>('a' + i)) + std::string(99, '-');
        many += term + "\n";
        if (i < 7) expect += (expect.empty() ? "" : ", ") + term;
    }
    // In the case after this one, "abc" brings the length to 717 and the 90 z's would make 809, so
    // that file ends there and "de" is left out although it is short enough.
    EXPECT_EQ(build_prompt(d.write("many", many), ""), "Glossary: " + expect + ".");
    // The vocabulary file is still read after the first file filled up; a short term fits.
    EXPECT_EQ(build_prompt(d.write("many2", many), d.write("v2", "abc\n" + std::string(90, 'z') + "\nde\n")),
              "Glossary: " + expect + ", abc.");

    // Exactly at the budget: joined length 798 + 2 separators = 800.
    const std::string t1(399, 'a'), t2(399, 'b');
    const std::string full = build_prompt(d.write("edge", t1 + "\n" + t2 + "\nc\n"), "");
    EXPECT_EQ(full, "Glossary: " + t1 + ", " + t2 + ".");
    // 811 is the budget of 800 for the joined terms plus ten characters of heading and the full
    // stop.
    EXPECT_LE(full.size(), 811u);

    // 10 MB on one line: the first piece is taken, the next no longer fits.
    std::string varied;
    while (varied.size() < 10u * 1024 * 1024) varied += "abcdefghij";
    // A period of 10 bytes against pieces of 511 makes neighbouring pieces differ, so the second
    // is a new term and ends the file. In the next case the pieces are equal, and duplicates must
    // be sorted out before the budget is checked, or the second piece would stop the reading
    // before the last 40 bytes.
    EXPECT_EQ(build_prompt(d.write("huge", varied), ""), "Glossary: " + varied.substr(0, 511) + ".");
    // Identical pieces are duplicates and skipped; the short last piece (40 bytes) still fits.
    EXPECT_EQ(build_prompt(d.write("same", std::string(10 * 1024 * 1024, 'q')), ""),
              "Glossary: " + std::string(511, 'q') + ", " + std::string(40, 'q') + ".");
}

// ---------------------------------------------------------------------------
// Audio intake

TEST(Intake, OddByteCarry) {
    // A fixed seed gives the same bytes in every run. The odd count of 4001 leaves 2000 samples
    // and one byte over.
    std::mt19937 rng(7);
    std::vector<unsigned char> bytes(4001);
    for (auto & b : bytes) b = static_cast<unsigned char>(rng());

    std::vector<float> whole;
    // Holds the first byte of a half-received sample between calls, or -1 if there is none. An int
    // is needed, as all 256 byte values are possible data.
    int carry = -1;
    pcm_to_floats(bytes.data(), bytes.size(), carry, whole);
    EXPECT_EQ(whole.size(), 2000u);
    EXPECT_EQ(carry, bytes.back());

    // The sizes are odd, so a piece boundary often falls inside a sample. With single bytes, one
    // call stores a byte and the next completes the sample. The carry c has to live across the
    // whole loop for this.
    for (size_t piece : {1u, 3u, 7u, 3199u}) {
        std::vector<float> parts;
        int c = -1;
        for (size_t i = 0; i < bytes.size(); i += piece) {
            pcm_to_floats(bytes.data() + i, std::min(piece, bytes.size() - i), c, parts);
        }
        EXPECT_EQ(parts, whole) << piece;
    }

    // Little-endian signed 16-bit samples divided by 32768: 00 80 is -32768 and gives exactly -1,
    // ff 7f is 32767 and stays just below 1.
    const unsigned char s[] = {0x00, 0x80, 0xff, 0x7f, 0xff, 0xff, 0x01, 0x00};
    std::vector<float> v;
    carry = -1;
    pcm_to_floats(s, sizeof(s), carry, v);
    EXPECT_EQ(v, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f, 1.0f / 32768.0f}));
    EXPECT_EQ(carry, -1);
}

// ---------------------------------------------------------------------------
// Segmenter

// Feeds frames whose samples carry their frame number, scored by a script.
struct SegRig {
    Segmenter seg;
    SpeechDetector det;
    Shared shared;
    // Scores still to be handed out, one per frame. Taking from an empty queue is undefined, so
    // segment_batch must ask for no more scores than feed has queued.
    std::deque<float> script;
    // Counts from 1 and keeps counting across feeds. Every sample of a frame holds this number, so
    // a test can read from a stored sample which frame it came from.
    int frames = 0;
    std::string out;

    explicit SegRig(double end_silence = 0.45) {
        seg.end_silence = end_silence;
        // The script takes the place of a model or the energy measure. The lambda holds this rig's
        // address, so a rig must not be copied or moved.
        det.scripted = [this](const float *) {
            float p = script.front();
            script.pop_front();
            return p;
        };
    }
    // Queues the scores first and then passes the matching samples in pieces of chunk samples,
    // where 0 means one piece. The samples make up whole frames, so nothing is left half-filled
    // between two feeds, even if the pieces cut through frames.
    void feed(const std::vector<float> & probs, size_t chunk = 0) {
        std::vector<float> samples;
        for (float p : probs) {
            script.push_back(p);
            ++frames;
            samples.insert(samples.end(), kFrame, static_cast<float>(frames));
        }
        testing::internal::CaptureStdout();
        if (chunk == 0) chunk = samples.size();
        for (size_t i = 0; i < samples.size(); i += chunk) {
            std::vector<float> piece(samples.begin() + i, samples.begin() + std::min(samples.size(), i + chunk));
            segment_batch(seg, det, shared, piece);
        }
        out += testing::internal::GetCapturedStdout();
    }
    static std::vector<float> n(int count, float p) { return std::vector<float>(count, p); }
};

// What loads is the file that was checked: a FIFO put in its place between
// the check and the load neither blocks the loader nor is read.
TEST(Models, LoadedFromTheCheckedFile) {
    char tmpl[] = "/tmp/tw-swap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const bool vad : {false, true}) {
        const std::string path = dir + "/model.bin", fifo = dir + "/fifo";
        // The path is free again in the second round because the first one ends by unlinking the
        // FIFO.
        std::filesystem::copy_file(vad ? TEST_SILERO_MODEL : TEST_WHISPER_MODEL, path,
                                   std::filesystem::copy_options::overwrite_existing);
        CheckedModel model;
        check_model_file(path, vad, model);
        ASSERT_EQ(model.problem, "") << vad;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // rename replaces the name in one step. The checked file has no name from here on, so a
        // loader that opens the path again meets the FIFO instead.
        ASSERT_EQ(rename(fifo.c_str(), path.c_str()), 0);
        // Opening a FIFO for reading waits for a writer, so the load runs on its own thread where
        // the test can time it. The async policy is required: a deferred task would never report
        // ready.
        auto loading = std::async(std::launch::async, [&] {
            if (vad) {
                whisper_vad_context * ctx = load_checked_vad_model(model);
                if (ctx) whisper_vad_free(ctx);
                return ctx != nullptr;
            }
            whisper_context * ctx = load_checked_model(model, whisper_context_default_params());
            if (ctx) whisper_free(ctx);
            return ctx != nullptr;
        });
        if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // A loader waiting for a writer is let go with an empty stream.
            close(open(path.c_str(), O_WRONLY | O_NONBLOCK));
            // This failure does not leave the test, so the result is still collected below and the
            // thread ends before model, which it uses by reference, is destroyed.
            ADD_FAILURE() << "the loader opened the FIFO, " << (vad ? "VAD model" : "whisper model");
        }
        EXPECT_TRUE(loading.get()) << vad;
        unlink(path.c_str());
    }
    std::filesystem::remove_all(dir);
}

// whisper.cpp allocates the detector's recurrent state without clearing it,
// and the streaming call never clears it either. Leave the heap full of
// non-zero bytes first, so a loader that forgets the reset is caught.
TEST(Segmenter, SileroStartsFromAZeroState) {
    std::vector<void *> dirty;
    for (int i = 0; i < 4096; ++i) {
        // Sizes run from 256 to 4288 bytes in steps of 64, with 64 blocks of each, so that later
        // allocations of many sizes are likely to land on used memory.
        const size_t n = 256 + static_cast<size_t>(i % 64) * 64;
        void * p = std::malloc(n);
        std::memset(p, 0x3f, n);
        dirty.push_back(p);
    }
    // Freed in a second pass, since freeing inside the first loop could hand back the same few
    // blocks again and again.
    for (void * p : dirty) std::free(p);

    whisper_vad_context * vad = load_vad_model(TEST_SILERO_MODEL);
    ASSERT_NE(vad, nullptr);
    SpeechDetector det;
    det.vad = vad;
    const std::vector<float> zeros(kFrame, 0.0f);
    std::vector<float> loaded, reset;
    // These scores must be taken straight after loading. The model carries state from frame to
    // frame, so the same eight frames give the same scores after the reset only if loading left
    // the same starting state.
    for (int i = 0; i < 8; ++i) loaded.push_back(score_frame(det, zeros.data()));
    whisper_vad_reset_state(vad);
    for (int i = 0; i < 8; ++i) reset.push_back(score_frame(det, zeros.data()));
    whisper_vad_free(vad);
    EXPECT_EQ(loaded, reset);
    for (float p : loaded) EXPECT_LT(p, kSpeechThreshold);
}

TEST(Segmenter, OnsetAfterSilenceWithPreRoll) {
    SegRig r;
    r.feed(SegRig::n(20, 0.1f));
    EXPECT_FALSE(r.seg.in_speech);
    EXPECT_EQ(r.seg.pre_roll.size(), kPreRoll);
    // Speech opens at 0.5, and 0.49 is just too low.
    r.feed({0.49f});
    EXPECT_FALSE(r.seg.in_speech);
    r.feed({0.5f});  // frame 22 opens
    ASSERT_TRUE(r.seg.in_speech);
    // Frame 22 covers 0.672 s to 0.704 s. Taking off the 0.3 s of pre-roll gives a start of 0.372
    // s.
    EXPECT_NEAR(r.seg.utterance_start, 22 * 0.032 - 0.032 - 0.3, 1e-9);
    EXPECT_NEAR(r.seg.utterance_start, 22 * 0.032 - 0.332, 1e-9);
    EXPECT_EQ(r.seg.utterance.size(), kPreRoll + kFrame);
    // The pre-roll is 9.375 frames long, and its nine whole frames get an entry besides the onset
    // frame, ten in total.
    EXPECT_EQ(r.seg.frame_probs.size(), 4800u / 512u + 1u);
    // The pre-roll is the newest 4800 samples before the onset frame.
    EXPECT_EQ(r.seg.utterance.front(), 12.0f);
    // Frames 13 to 21 fill 4608 samples of the pre-roll, and the remaining 192 come from the end
    // of frame 12, hence the 12 at the front.
    EXPECT_EQ(r.seg.utterance[kPreRoll - 1], 21.0f);
    EXPECT_EQ(r.seg.utterance.back(), 22.0f);

    // 0.4 would not open an utterance but is enough to keep one going. With the onset frame this
    // makes ten frames of speech, and the 15 silent frames after it bring the utterance to 25
    // frames plus pre-roll.
    r.feed(SegRig::n(9, 0.4f));
    r.feed(SegRig::n(15, 0.0f));
    ASSERT_EQ(r.shared.finals.size(), 1u);
    const Sentence & s = r.shared.finals.front();
    EXPECT_EQ(s.id, 1);
    EXPECT_NEAR(s.start, 22 * 0.032 - 0.332, 1e-9);
    EXPECT_EQ(s.samples.size(), kPreRoll + 25u * kFrame);
    EXPECT_NEAR(s.end, s.start + s.samples.size() / 16000.0, 1e-9);
    EXPECT_EQ(r.shared.generation, 1u);
    EXPECT_FALSE(r.seg.in_speech);
    EXPECT_TRUE(r.seg.pre_roll.empty());
    EXPECT_EQ(r.out, "");
}

TEST(Segmenter, EarlyOnsetStartsAtZero) {
    SegRig r;
    r.feed(SegRig::n(3, 0.0f));
    r.feed(SegRig::n(10, 0.9f));
    ASSERT_TRUE(r.seg.in_speech);
    // Just three frames were heard before the onset, less than a full pre-roll, so the utterance
    // takes them all and begins at zero rather than at a negative time.
    EXPECT_NEAR(r.seg.utterance_start, 0.0, 1e-9);
    EXPECT_EQ(r.seg.utterance.front(), 1.0f);
    EXPECT_EQ(r.seg.frame_probs.size(), 13u);
}

TEST(Segmenter, EndSilencePerMode) {
    // 15 frames last 0.48 s, the first count to reach 0.45 s, since 14 make 0.448 s. For 0.7 s it
    // takes 22 frames, or 0.704 s.
    for (auto [end_silence, frames] : {std::pair{0.45, 15}, std::pair{0.7, 22}}) {
        SegRig r(end_silence);
        r.feed(SegRig::n(10, 0.9f));
        r.feed(SegRig::n(frames - 1, 0.2f));
        EXPECT_TRUE(r.seg.in_speech) << end_silence;
        EXPECT_TRUE(r.shared.finals.empty());
        r.feed({0.34f});
        EXPECT_FALSE(r.seg.in_speech) << end_silence;
        EXPECT_EQ(r.shared.finals.size(), 1u);
    }
}

TEST(Segmenter, SpeechFrameResetsSilence) {
    SegRig r;
    r.feed(SegRig::n(10, 0.9f));
    r.feed(SegRig::n(14, 0.0f));
    // 0.35 itself still counts as speech and restarts the silence count. The 28 silent frames
    // around it would be more than enough to close the utterance if they were added up.
    r.feed({0.35f});
    r.feed(SegRig::n(14, 0.0f));
    EXPECT_TRUE(r.seg.in_speech);
    r.feed({0.0f});
    EXPECT_FALSE(r.seg.in_speech);
}

TEST(Segmenter, MinimumSpeechToQueue) {
    SegRig r;
    r.feed(SegRig::n(7, 0.9f));
    r.feed(SegRig::n(15, 0.0f));
    EXPECT_TRUE(r.shared.finals.empty());
    // Seven speech frames are too few and the utterance is dropped. The generation rises all the
    // same, so that a partial still being decoded is recognised as outdated, and an empty partial
    // clears the text on display. No id is used up, so the next sentence gets 1.
    EXPECT_EQ(r.shared.generation, 1u);
    EXPECT_EQ(r.seg.next_id, 1);
    EXPECT_EQ(r.out, "{\"type\":\"partial\",\"text\":\"\"}\n");

    r.feed(SegRig::n(8, 0.9f));
    r.feed(SegRig::n(15, 0.0f));
    ASSERT_EQ(r.shared.finals.size(), 1u);
    EXPECT_EQ(r.shared.finals.front().id, 1);
    EXPECT_EQ(r.shared.generation, 2u);
}

TEST(Segmenter, LiveSnapshotAfterFiveSpeechFrames) {
    SegRig r;
    r.feed(SegRig::n(4, 0.9f));
    EXPECT_FALSE(r.shared.live_ready);
    r.feed({0.9f});
    EXPECT_TRUE(r.shared.live_ready);
    // The snapshot holds the utterance so far, pre-roll included, and not just the newest frames.
    EXPECT_EQ(r.shared.live_audio, r.seg.utterance);
    r.feed(SegRig::n(15, 0.0f));
    // Closing withdraws a snapshot that nobody has picked up, so a finished utterance is not
    // decoded as a partial afterwards.
    EXPECT_FALSE(r.shared.live_ready);
    EXPECT_TRUE(r.shared.live_audio.empty());
}

TEST(Segmenter, ForcedSplitAtLeastSpeechLikeFrame) {
    SegRig r;
    // 468 frames of speech from the very start make 239616 samples; frame
    // 469 reaches 240128. One dip 10 frames before the end.
    std::vector<float> probs = SegRig::n(469, 0.9f);
    // Index 458 is frame 459. Both dips stay at or above 0.35, so neither counts as silence, and
    // the lower one must win over the earlier one.
    probs[469 - 11] = 0.36f;
    probs[469 - 30] = 0.40f;
    r.feed(probs);
    ASSERT_EQ(r.shared.finals.size(), 1u);
    const Sentence & s = r.shared.finals.front();
    // The least speech-like frame ends the first part, and frames 460 to 469 stay behind as the
    // open utterance.
    EXPECT_EQ(s.samples.size(), (469u - 10u) * kFrame);
    EXPECT_EQ(s.samples.back(), static_cast<float>(469 - 10));
    EXPECT_NEAR(s.start, 0.0, 1e-9);
    EXPECT_TRUE(r.seg.in_speech);
    EXPECT_EQ(r.seg.utterance.size(), 10u * kFrame);
    EXPECT_EQ(r.seg.frame_probs.size(), 10u);
    // Speech time is counted anew for the ten frames left, 10 * 0.032 s. Keeping the old total
    // would let a remainder without enough speech be queued.
    EXPECT_NEAR(r.seg.speech_time, 0.32, 1e-9);
    // The remainder starts exactly where the sentence ends, so no audio is lost or doubled.
    EXPECT_NEAR(r.seg.utterance_start, s.end, 1e-12);

    // The remainder closes as the next utterance, starting at the split.
    r.feed(SegRig::n(15, 0.0f));
    ASSERT_EQ(r.shared.finals.size(), 2u);
    EXPECT_EQ(r.shared.finals.back().id, 2);
    EXPECT_DOUBLE_EQ(r.shared.finals.back().start, s.end);
    EXPECT_EQ(r.shared.finals.back().samples.front(), static_cast<float>(469 - 9));
}

TEST(Segmenter, ForcedSplitEqualProbabilitiesKeeps61) {
    SegRig r;
    r.feed(SegRig::n(469, 0.9f));
    ASSERT_EQ(r.shared.finals.size(), 1u);
    // With equal scores the cut falls after frame 408 and leaves 61 frames, 1.952 s, so a tie does
    // not cut at the newest frame.
    EXPECT_EQ(r.seg.frame_probs.size(), 61u);
    EXPECT_EQ(r.shared.finals.front().samples.size(), (469u - 61u) * kFrame);
}

TEST(Segmenter, ForcedSplitOnLastFrameReturnsToIdle) {
    SegRig r;
    r.feed(SegRig::n(20, 0.0f));
    // The pre-roll of 4800 samples counts towards the limit of 240000. 459 more frames reach
    // 239808 and the 460th reaches 240320, so the split happens on the last score.
    std::vector<float> probs = SegRig::n(460, 0.9f);
    probs.back() = 0.1f;  // utterance reaches 15 s on this frame, which is also the lowest
    r.feed(probs);
    ASSERT_EQ(r.shared.finals.size(), 1u);
    // A cut after the newest frame leaves nothing over, so the segmenter has to go idle instead of
    // keeping an empty utterance open.
    EXPECT_FALSE(r.seg.in_speech);
    EXPECT_TRUE(r.seg.pre_roll.empty());
    const double end = r.shared.finals.front().end;
    // The next onset's pre-roll holds only audio heard after the split.
    r.feed(SegRig::n(2, 0.0f));
    r.feed({0.9f});
    EXPECT_NEAR(r.seg.utterance_start, end, 1e-9);
    // Two silent frames and the onset. Audio from before the split would make this longer and move
    // the start ahead of the previous sentence's end.
    EXPECT_EQ(r.seg.utterance.size(), 3u * kFrame);
}

TEST(Segmenter, ChunkingDoesNotChangeUtterances) {
    std::mt19937 rng(3);
    std::vector<float> probs;
    // Blocks of 40 frames alternate between quiet scores below 0.3 and speech. 40 quiet frames are
    // more than the 15 that close an utterance, so the seven speech blocks stay separate.
    for (int i = 0; i < 600; ++i) probs.push_back((i / 40) % 2 ? 0.9f : static_cast<float>(rng() % 30) / 100.f);
    std::vector<std::pair<double, size_t>> ref;
    // Zero has to come first because it sets the reference. 511 and 513 drift across the frame
    // boundaries, and 1 delivers single samples.
    for (size_t chunk : {0u, 1u, 100u, 511u, 513u, 3200u}) {
        SegRig r;
        r.feed(probs, chunk);
        std::vector<std::pair<double, size_t>> got;
        for (const auto & s : r.shared.finals) got.emplace_back(s.start, s.samples.size());
        if (chunk == 0) {
            ref = got;
            EXPECT_GE(ref.size(), 5u);
        } else {
            EXPECT_EQ(got, ref) << chunk;
        }
    }
}

TEST(Segmenter, EnergyDetectorBurstIsTooShort) {
    Segmenter seg;
    // With neither a model nor a script set, score_frame falls back to measuring the level of the
    // frame.
    SpeechDetector det;
    Shared shared;
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.f, 0.001f);
    std::vector<float> audio;
    for (int i = 0; i < 16000; ++i) audio.push_back(noise(rng));
    // The burst begins inside frame 32 and ends inside frame 38. It touches seven frames, one
    // fewer than the eight that a sentence needs.
    for (int i = 0; i < 3200; ++i) audio.push_back(0.3f * std::sin(i * 0.1f));  // 0.2 s burst
    for (int i = 0; i < 16000; ++i) audio.push_back(noise(rng));
    testing::internal::CaptureStdout();
    segment_batch(seg, det, shared, audio);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"type\":\"partial\",\"text\":\"\"}\n");
    EXPECT_TRUE(shared.finals.empty());
    EXPECT_EQ(shared.generation, 1u);
    EXPECT_EQ(seg.next_id, 1);
    // The floor starts at 0.006 and sinks towards the noise level in the quiet frames. The burst
    // must not pull it up.
    EXPECT_LT(det.noise_floor, 0.006f);
    EXPECT_GT(det.noise_floor, 0.0f);
}

TEST(Segmenter, EnergyDetectorScoring) {
    SpeechDetector det;
    std::vector<float> quiet(kFrame, 0.01f), loud(kFrame, 0.016f);
    // Threshold is 2.5 * 0.006 = 0.015.
    EXPECT_EQ(score_frame(det, quiet.data()), 0.0f);
    // A quiet frame moves the floor 3 percent of the way to its own level, here from 0.006 to
    // 0.00612. The threshold rises to 0.0153, still below the loud frame's 0.016.
    EXPECT_FLOAT_EQ(det.noise_floor, 0.006f * 0.97f + 0.01f * 0.03f);
    const float floor = det.noise_floor;
    EXPECT_EQ(score_frame(det, loud.data()), 1.0f);
    EXPECT_EQ(det.noise_floor, floor);
    // A floor far down keeps the threshold at 0.006.
    det.noise_floor = 0.0001f;
    std::vector<float> faint(kFrame, 0.005f), just(kFrame, 0.0065f);
    // 2.5 times the lowered floor would be 0.00025 and would let this frame pass as speech; the
    // lower bound of 0.006 stops it.
    EXPECT_EQ(score_frame(det, faint.data()), 0.0f);
    EXPECT_EQ(score_frame(det, just.data()), 1.0f);
}

TEST(Segmenter, CloseAtEndOfInput) {
    SegRig r;
    r.feed(SegRig::n(9, 0.9f));
    ASSERT_TRUE(r.seg.in_speech);
    // Input may end in the middle of speech, with no silence to close the utterance. All nine
    // frames are queued.
    close_utterance(r.seg, r.shared, 0);
    ASSERT_EQ(r.shared.finals.size(), 1u);
    EXPECT_EQ(r.shared.finals.front().samples.size(), 9u * kFrame);
    EXPECT_FALSE(r.seg.in_speech);
}

// ---------------------------------------------------------------------------
// Lanes, with a scripted decoder

Sentence make_sentence(int64_t id, float value, double start) {
    Sentence s;
    s.id = id;
    // One second of a constant value, which lets a scripted decoder tell from the first sample
    // which sentence it was given.
    s.samples.assign(16000, value);
    s.start = start;
    s.end = start + 1.0;
    return s;
}

TEST(Lanes, FinalsInOrderThenCorrections) {
    std::vector<std::pair<float, whisper_full_params>> seen;
    g_decode = [&](whisper_context *, const whisper_full_params & p, const std::vector<float> & s,
                   std::vector<std::string> & out) {
        // Recording comes first, so seen.size() below already counts the running call. Calls 4 and
        // 5 are therefore the corrections and get the "better" texts.
        seen.emplace_back(s[0], p);
        if (s[0] == 2.0f) return 0;  // decodes to nothing
        out = {s[0] == 1.0f ? " one one one one" : " three"};
        if (seen.size() > 3) out = {"better " + std::to_string(static_cast<int>(s[0]))};
        return 0;
    };
    Shared shared;
    shared.finals.push_back(make_sentence(1, 1.0f, 0.5));
    shared.finals.push_back(make_sentence(2, 2.0f, 2.0));
    shared.finals.push_back(make_sentence(3, 3.0f, 3.25));
    // Set before the lanes run on this very thread: each works off its queue and returns. Without
    // it live_lane would wait for more input and the test would hang.
    shared.stop = true;

    DecodeOptions live;
    live.n_threads = 2;
    DecodeOptions corr;
    corr.beam_size = 5;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    live_lane(nullptr, shared, live, std::chrono::milliseconds(300), true);
    EXPECT_TRUE(shared.live_done);
    // Sentence 2 decoded to nothing, so it is not queued for correction, and an empty partial
    // takes the place of its final line.
    ASSERT_EQ(shared.corrections.size(), 2u);
    // Runs after live_lane has set live_done, which tells it that no more sentences will come once
    // its queue is empty.
    correction_lane(nullptr, shared, corr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"type\":\"final\",\"id\":1,\"text\":\"one\",\"start\":0.5,\"end\":1.5}\n"
              "{\"type\":\"partial\",\"text\":\"\"}\n"
              "{\"type\":\"final\",\"id\":3,\"text\":\"three\",\"start\":3.25,\"end\":4.25}\n"
              "{\"type\":\"revise\",\"id\":1,\"text\":\"better 1\"}\n"
              "{\"type\":\"revise\",\"id\":3,\"text\":\"better 3\"}\n");
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].second.strategy, WHISPER_SAMPLING_GREEDY);
        EXPECT_FALSE(seen[i].second.single_segment);
        EXPECT_EQ(seen[i].second.n_threads, 2);
    }
    for (int i = 3; i < 5; ++i) {
        EXPECT_EQ(seen[i].second.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
        EXPECT_EQ(seen[i].second.beam_search.beam_size, 5);
        EXPECT_FALSE(seen[i].second.single_segment);
    }
    // The hook refers to the local list seen, so it must be replaced before that list is
    // destroyed.
    g_decode = decode_with_whisper;
}

TEST(Lanes, SingleModelKeepsNoSentence) {
    FakeDecoder fake;
    fake.segments = {"hello"};
    Shared shared;
    shared.finals.push_back(make_sentence(1, 1.0f, 0));
    shared.stop = true;
    testing::internal::CaptureStdout();
    live_lane(nullptr, shared, DecodeOptions{}, std::chrono::milliseconds(300), false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"type\":\"final\",\"id\":1,\"text\":\"hello\",\"start\":0,\"end\":1}\n");
    // The last argument of live_lane was false, so the sentence is not kept for a second decode
    // that nobody would run.
    EXPECT_TRUE(shared.corrections.empty());
}

// Partial decodes block until the test lets them finish.
struct GatedDecoder {
    std::mutex m;
    std::condition_variable cv;
    // Decodes are numbered from 1. started is the number of the newest one, and released is the
    // highest number allowed to finish.
    int started = 0, released = 0;
    std::string text = "live words";
    // One entry per decode in call order: true for a partial, false for a final.
    std::vector<bool> single;

    GatedDecoder() {
        g_decode = [this](whisper_context *, const whisper_full_params & p, const std::vector<float> &,
                          std::vector<std::string> & out) {
            std::unique_lock<std::mutex> lock(m);
            single.push_back(p.single_segment);
            const int me = ++started;
            cv.notify_all();
            cv.wait(lock, [&] { return released >= me; });
            // Read after the wait, so it is the text given to release. Release one decode and let
            // the next one start before releasing that, or its text could replace this one.
            out = {text};
            return 0;
        };
    }
    // The lane must be joined before this runs, since a decode in progress still uses the mutex
    // and the text.
    ~GatedDecoder() { g_decode = decode_with_whisper; }
    void wait_started(int n) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return started >= n; });
    }
    // Lets decode number n finish with `result`.
    void release(int n, const std::string & result) {
        std::lock_guard<std::mutex> lock(m);
        released = n;
        text = result;
        cv.notify_all();
    }
};

void post_snapshot(Shared & shared, bool new_generation = false) {
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (new_generation) shared.generation += 1;
        // Replaces a snapshot that the lane has not picked up yet, so post the next one only after
        // wait_started has confirmed the last.
        shared.live_audio.assign(8000, 0.5f);
        shared.live_ready = true;
    }
    shared.cv.notify_all();
}

void stop_lane(Shared & shared, std::thread & lane) {
    {
        // stop changes under the mutex so that a lane about to wait cannot miss it. Release every
        // started decode before calling this, or the join waits forever.
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.stop = true;
    }
    shared.cv.notify_all();
    lane.join();
}

TEST(Lanes, PartialOfAClosedUtteranceIsDropped) {
    GatedDecoder dec;
    Shared shared;
    testing::internal::CaptureStdout();
    // std::thread copies its arguments, hence std::ref, so that test and lane work on the same
    // Shared. The interval of 1 ms keeps the pause between partials out of the way.
    std::thread lane(live_lane, nullptr, std::ref(shared), DecodeOptions{}, std::chrono::milliseconds(1), false);
    post_snapshot(shared);
    // Once decode 1 has started, the lane has taken the snapshot under the old generation. Closing
    // the utterance earlier would just withdraw the snapshot and test something else.
    dec.wait_started(1);
    {
        // The utterance closes while its partial is decoded.
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.generation += 1;
        shared.live_audio.clear();
        shared.live_ready = false;
    }
    dec.release(1, "live words");
    // The next snapshot, same text, new generation: written.
    post_snapshot(shared);
    dec.wait_started(2);
    dec.release(2, "live words");
    stop_lane(shared, lane);
    // One line and not two: the result of decode 1 belonged to a closed utterance and was
    // discarded, while decode 2 ran under the current generation.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"type\":\"partial\",\"text\":\"live words\"}\n");
    EXPECT_EQ(dec.single, (std::vector<bool>{true, true}));
}

TEST(Lanes, SameTextTwiceIsOnePartial) {
    GatedDecoder dec;
    Shared shared;
    testing::internal::CaptureStdout();
    std::thread lane(live_lane, nullptr, std::ref(shared), DecodeOptions{}, std::chrono::milliseconds(1), false);
    post_snapshot(shared);
    dec.wait_started(1);
    dec.release(1, "same");
    post_snapshot(shared);
    dec.wait_started(2);
    dec.release(2, "same");
    post_snapshot(shared);
    dec.wait_started(3);
    dec.release(3, "other");
    post_snapshot(shared);
    dec.wait_started(4);  // decode 3 is fully handled once decode 4 runs
    dec.release(4, "other");
    // A new generation makes the lane forget the last text, so the same "other" is written once
    // more. If decode 4 is still being handled at this point the output stays the same, because
    // its text is either a repeat or outdated.
    post_snapshot(shared, true);
    dec.wait_started(5);
    dec.release(5, "other");
    stop_lane(shared, lane);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"type\":\"partial\",\"text\":\"same\"}\n"
              "{\"type\":\"partial\",\"text\":\"other\"}\n"
              "{\"type\":\"partial\",\"text\":\"other\"}\n");
}

TEST(Lanes, QueuedFinalGoesBeforeSnapshot) {
    GatedDecoder dec;
    Shared shared;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        // Both jobs are in place before the lane starts, so its first look finds the two together
        // and the order is its own choice.
        shared.finals.push_back(make_sentence(4, 1.0f, 1.0));
        shared.live_audio.assign(8000, 0.5f);
        shared.live_ready = true;
    }
    testing::internal::CaptureStdout();
    std::thread lane(live_lane, nullptr, std::ref(shared), DecodeOptions{}, std::chrono::milliseconds(1), false);
    dec.wait_started(1);
    dec.release(1, "final text");
    // Waiting for the second decode makes sure that the snapshot has been taken up before stop is
    // set.
    dec.wait_started(2);
    dec.release(2, "partial text");
    stop_lane(shared, lane);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"type\":\"final\",\"id\":4,\"text\":\"final text\",\"start\":1,\"end\":2}\n"
              "{\"type\":\"partial\",\"text\":\"partial text\"}\n");
    // The final ran first and without the single-segment setting, and the partial ran second with
    // it.
    EXPECT_EQ(dec.single, (std::vector<bool>{false, true}));
}

}  // namespace
