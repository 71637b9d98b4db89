// The engine as the hub runs it: a child process fed PCM on standard input,
// read line by line on standard output and standard error.
#include "asr_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

using namespace asrtest;
namespace fs = std::filesystem;

namespace {

// Both paths come from the build as macros. The second program is the same engine with an analyzer
// that asks for 48 kHz float audio; tests choose it through the last parameter of run().
const std::string kEngine = TOLVAN_ASR_BIN;
const std::string kEngine48k = TOLVAN_ASR_48K_BIN;

// Every run gets its own data folder, so no user model store leaks in.
class Engine : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir(); }
    // GoogleTest calls this even when an ASSERT has ended the test body early, so the folder is
    // removed after a failed test too. Everything a test writes has to lie below dir_ for that to
    // hold.
    void TearDown() override { removeTree(dir_); }
    // Completes a test's own environment entries with the defaults that it leaves open. With extra
    // = {"HOME="} the name HOME counts as given, so the default HOME is not added and runEngine
    // removes the variable from the child's environment.
    std::vector<std::string> env(std::vector<std::string> extra = {}) {
        // Defaults for what the test does not set itself ("NAME=" removes NAME).
        auto given = [&](const std::string& name) {
            // The "=" belongs to the compared prefix, so that a longer name which merely starts
            // with `name` does not count as given. rfind with position 0 tries a match at the
            // start of the string and nowhere else.
            return std::any_of(extra.begin(), extra.end(),
                               [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        };
        // The empty TOLVAN_ASR_ASSETS removes a value inherited from the developer's shell;
        // otherwise a test that expects no asset folder could find one and install from it.
        for (const std::string& d : {"XDG_DATA_HOME=" + dir_ + "/data", "HOME=" + dir_,
                                     "TMPDIR=" + dir_, std::string("TOLVAN_ASR_ASSETS=")})
            if (!given(d.substr(0, d.find('=')))) extra.push_back(d);
        return extra;
    }
    // Several runs within one test share dir_ and with it the data folder, so a model installed by
    // one run is there for the next. The install and reinstall tests build on this.
    EngineRun run(const std::vector<std::string>& args, const EngineInput& in = {},
                  std::vector<std::string> extraEnv = {}, const std::string& program = kEngine) {
        return runEngine(program, args, in, env(std::move(extraEnv)));
    }
    std::string dir_;
};

std::vector<std::string> prefixed(std::vector<std::string> lines) {
    for (auto& l : lines) l = "[tolvan-asr] " + l;
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The object is a std::map, so the keys come out in alphabetical order, whatever their order in
// the JSON line. Expected lists must be written sorted, as in {"locale", "mode", "sampleRate",
// "type"}.
std::vector<std::string> keysOf(const JsonObject& o) {
    std::vector<std::string> k;
    for (auto& [key, v] : o) k.push_back(key);
    return k;
}

// Tests pick sentences by index (0, 1 and 3) as well as using the whole list, so reordering or
// rewording them changes what those tests speak and the word error rates they measure.
const std::vector<std::string> kSentences = {
    "I would like to order a cup of coffee please.",
    "The meeting will start at ten o'clock tomorrow morning.",
    "Please send me the report before the end of the week.",
    "We need to talk about the budget for next year.",
    "Can you tell me where the nearest train station is?",
};

}  // namespace

TEST_F(Engine, DefaultsAndStdinClosedAtOnce) {
    EngineRun r = run({});
    EXPECT_EQ(r.status, 0);
    // Fatal on purpose: the next line indexes the first event, which must not happen on an empty
    // list. The same guard stands before indexing in the tests below.
    ASSERT_EQ(r.out.size(), 1u);
    auto ready = r.events()[0];
    EXPECT_EQ(keysOf(ready), (std::vector<std::string>{"locale", "mode", "sampleRate", "type"}));
    EXPECT_EQ(str(ready, "type"), "ready");
    EXPECT_EQ(str(ready, "locale"), "en-US");
    EXPECT_EQ(num(ready, "sampleRate"), 16000.0);
    EXPECT_EQ(str(ready, "mode"), "accurate");
    // Compares the complete log, so an added, dropped or reordered line fails here. Most other
    // tests look for single lines and would not notice.
    EXPECT_EQ(r.err, prefixed({"mode accurate \u2014 SpeechTranscriber (accuracy first)",
                               "locale en_US already installed", "ready, locale en_US, mode accurate",
                               "stdin closed", "analyzer finished"}));
}

TEST_F(Engine, ModeChoices) {
    struct Case {
        std::vector<std::string> args;
        std::string mode;
        std::string description;
    };
    // The last two cases pin how arguments are read: "--mode" with no value after it and the
    // joined form "--mode=fast" both leave the default, accurate, and neither is an error.
    const std::vector<Case> cases = {
        {{"--mode", "fast"}, "fast", "SpeechTranscriber + fastResults"},
        {{"--mode", "dictation"}, "dictation", "DictationTranscriber + frequentFinalization"},
        {{"--mode"}, "accurate", "SpeechTranscriber (accuracy first)"},
        {{"--mode=fast"}, "accurate", "SpeechTranscriber (accuracy first)"},
    };
    for (const auto& c : cases) {
        EngineRun r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.mode;
        ASSERT_EQ(r.out.size(), 1u) << c.mode;
        EXPECT_EQ(str(r.events()[0], "mode"), c.mode);
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err[0], "[tolvan-asr] mode " + c.mode + " \u2014 " + c.description);
        EXPECT_TRUE(contains(r.err, "[tolvan-asr] ready, locale en_US, mode " + c.mode));
    }
}

TEST_F(Engine, UnknownModeEndsWithStatus2AfterVocabularyLines) {
    std::string vocab = dir_ + "/vocab.txt";
    writeFile(vocab, "Parlora\n");
    struct Case {
        std::string mode;
        std::string message;
    };
    // Mode names are case sensitive, and an empty value is an unknown mode, unlike a missing
    // value, which means the default. The third name holds a two-byte UTF-8 character and a slash,
    // both of which a JSON writer might escape.
    for (const Case& c : {Case{"Fast", "Unknown mode 'Fast'. Valid: accurate, fast, dictation"},
                          Case{"", "Unknown mode ''. Valid: accurate, fast, dictation"},
                          Case{"caf\xC3\xA9/x", "Unknown mode 'caf\xC3\xA9/x'. Valid: accurate, fast, dictation"}}) {
        EngineInput in{silence(0.5)};
        EngineRun r = run({"--vocab", vocab, "--mode", c.mode}, in);
        EXPECT_EQ(r.status, 2);
        ASSERT_EQ(r.out.size(), 1u);
        auto e = r.events()[0];
        EXPECT_EQ(keysOf(e), (std::vector<std::string>{"message", "type"}));
        EXPECT_EQ(str(e, "type"), "error");
        EXPECT_EQ(str(e, "message"), c.message);
        // Searches the raw output line, because parsing would undo any escapes and hide them. For
        // the empty mode find returns 0, so the check holds there without testing anything more.
        EXPECT_NE(r.out[0].find(c.mode), std::string::npos) << "written without escapes";
        // The vocabulary line is the whole log: the file is read before the mode is judged, and
        // the mode error goes to standard output without a "fatal:" line, unlike the locale error
        // in the next test.
        EXPECT_EQ(r.err, prefixed({"loaded 1 vocabulary terms from " + vocab}));
    }
}

TEST_F(Engine, UnsupportedLocaleEndsWithStatus1) {
    struct Case {
        std::vector<std::string> args;
        std::string locale;
        std::string mode;
    };
    // In the second case "--locale" takes the next argument as its value even though that looks
    // like an option. The mode is nevertheless found, so the same "--mode" serves both as locale
    // name and as option.
    for (const Case& c : {Case{{"--locale", "xx_XX"}, "xx_XX", "accurate"},
                          Case{{"--locale", "--mode", "dictation"}, "--mode", "dictation"}}) {
        EngineRun r = run(c.args, EngineInput{silence(0.5)});
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(r.out.size(), 1u);
        auto e = r.events()[0];
        EXPECT_EQ(str(e, "type"), "error");
        const std::string message =
            "Locale " + c.locale + " is not supported by this speech module on this computer.";
        EXPECT_EQ(str(e, "message"), message);
        ASSERT_EQ(r.err.size(), 2u);
        EXPECT_EQ(r.err[0].rfind("[tolvan-asr] mode " + c.mode + " \u2014 ", 0), 0u);
        EXPECT_EQ(r.err[1], "[tolvan-asr] fatal: " + message);
    }
}

namespace {
// An asset folder offering the English model under the en-in name.
std::string makeAssets(const std::string& root) {
    // The layout mirrors what the engine looks for: a folder named after the locale, holding an
    // acoustic model folder, a .lm.bin and a .dict of that same name. The links avoid copying the
    // large model files; the returned path is meant for TOLVAN_ASR_ASSETS.
    const fs::path sys = "/usr/share/pocketsphinx/model/en-us";
    fs::path model = fs::path(root) / "assets" / "en-in";
    fs::create_directories(model);
    fs::create_directory_symlink(sys / "en-us", model / "en-in");
    fs::create_symlink(sys / "en-us.lm.bin", model / "en-in.lm.bin");
    fs::create_symlink(sys / "cmudict-en-us.dict", model / "en-in.dict");
    return (fs::path(root) / "assets").string();
}
}  // namespace

TEST_F(Engine, InstallsTheModelFromTheAssetFolder) {
    const std::string assets = makeAssets(dir_);
    // Real speech rather than silence, so that the run shows the installed files can be loaded and
    // used for recognition, not just that they were put in place.
    EngineRun first = run({"--locale", "en_IN"}, EngineInput{speak({kSentences[0]})},
                          {"TOLVAN_ASR_ASSETS=" + assets});
    EXPECT_EQ(first.status, 0);
    auto events = first.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(str(events[0], "type"), "installing");
    EXPECT_EQ(str(events[0], "locale"), "en-IN");
    EXPECT_EQ(keysOf(events[0]), (std::vector<std::string>{"locale", "type"}));
    EXPECT_EQ(str(events[1], "type"), "ready");
    EXPECT_EQ(str(events[1], "locale"), "en-IN");
    EXPECT_FALSE(first.eventsOfType("final").empty()) << "the installed model recognises speech";
    ASSERT_GE(first.err.size(), 4u);
    EXPECT_EQ(first.err[1],
              "[tolvan-asr] locale en_IN not installed, requesting install (one-time, needs network)");
    EXPECT_EQ(first.err[2], "[tolvan-asr] install complete");
    EXPECT_EQ(first.err[3], "[tolvan-asr] ready, locale en_IN, mode accurate");
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/data/tolvan-asr/models/en-in/en-in/mdef"));

    // The asset folder is still offered, so the missing "installing" line shows that the engine
    // took the stored copy and not that it had nowhere to install from.
    EngineRun second = run({"--locale", "en_IN"}, {}, {"TOLVAN_ASR_ASSETS=" + assets});
    EXPECT_EQ(second.status, 0);
    ASSERT_EQ(second.out.size(), 1u);
    EXPECT_EQ(str(second.events()[0], "type"), "ready");
    EXPECT_TRUE(contains(second.err, "[tolvan-asr] locale en_IN already installed"));
}

TEST_F(Engine, InstallationFailures) {
    fs::create_directories(dir_ + "/empty-assets");
    struct Case {
        std::string locale, bcp47;
        std::vector<std::string> env;
        std::string message;
    };
    // Both cases send "installing" before the error. They differ in where the run fails: in the
    // first the installation itself, in the second the later start of the analyzer, which finds no
    // model.
    const std::vector<Case> cases = {
        // an asset folder without the model: the installation fails
        {"de_DE", "de-DE", {"TOLVAN_ASR_ASSETS=" + dir_ + "/empty-assets"},
         "speech model de-de not found in asset folder " + dir_ + "/empty-assets"},
        // no asset folder: no installation is offered, the analyzer start fails
        {"fr_FR", "fr-FR", {}, "speech model for locale fr_FR is not installed"},
    };
    const std::string vocab = dir_ + "/vocab.txt";
    // The vocabulary is valid and given so that the setContext check at the end of the loop means
    // something: a run that fails this early must not log any trouble with the vocabulary as well.
    writeFile(vocab, "Parlora\n");
    for (const auto& c : cases) {
        EngineRun r = run({"--locale", c.locale, "--vocab", vocab}, EngineInput{silence(0.2)}, c.env);
        EXPECT_EQ(r.status, 1) << c.locale;
        auto events = r.events();
        ASSERT_EQ(events.size(), 2u) << c.locale;
        EXPECT_EQ(str(events[0], "type"), "installing");
        EXPECT_EQ(str(events[0], "locale"), c.bcp47);
        EXPECT_EQ(str(events[1], "type"), "error");
        EXPECT_EQ(str(events[1], "message"), c.message);
        EXPECT_FALSE(contains(r.err, "[tolvan-asr] install complete"));
        EXPECT_EQ(r.err.back(), "[tolvan-asr] fatal: " + c.message);
        for (auto& l : r.err) EXPECT_EQ(l.find("setContext"), std::string::npos) << l;
    }
}

TEST_F(Engine, RecognisesSpeechStreamedInOddPieces) {
    std::string audio = speak(kSentences);
    // 16000 samples a second at 2 bytes each make 32000 bytes a second.
    const double seconds = audio.size() / 32000.0;
    // All sizes are odd, so every other piece ends in the middle of a 16-bit sample: the running
    // totals are 1, 3202, 3979, 8074, 8077 and 9678. An engine that dropped or misplaced the half
    // sample would hear noise. One round carries about 0.3 s of audio and pauses 12 ms, far faster
    // than real time.
    EngineInput in{audio, {1, 3201, 777, 4095, 3, 1601}, 2000};
    EngineRun r = run({}, in);
    ASSERT_EQ(r.status, 0);
    auto events = r.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(str(events[0], "type"), "ready");

    // events.size() stands for "no final seen yet"; it is past the last index, so std::min
    // replaces it at the first final and the check after the loop can tell whether there was one.
    size_t firstFinal = events.size(), partialsBeforeClose = 0;
    std::vector<std::string> hyp;
    double lastStart = -1;
    // One index serves events, out and writtenAtLine, which relies on each output line giving
    // exactly one event.
    for (size_t i = 0; i < events.size(); ++i) {
        const std::string type = str(events[i], "type");
        // Reads as: a "ready" line may stand at index 0 and nowhere else, and any other line must
        // be a partial or a final. An "error" or "installing" line therefore stops the test and
        // prints the line.
        ASSERT_TRUE(type == "ready" ? i == 0 : type == "partial" || type == "final") << r.out[i];
        if (type == "partial") {
            EXPECT_FALSE(str(events[i], "text").empty());
            // Fewer bytes written than the audio holds means that the line arrived while input was
            // still flowing. The count is printed and not asserted, since it depends on the speed
            // of the machine.
            if (r.writtenAtLine[i] < audio.size()) ++partialsBeforeClose;
        }
        if (type != "final") continue;
        firstFinal = std::min(firstFinal, i);
        auto start = num(events[i], "start"), end = num(events[i], "end");
        ASSERT_TRUE(start && end) << r.out[i];
        EXPECT_LT(*start, *end);
        // Equal starts are allowed, going back is not. The end may pass the length of the audio by
        // 10 ms to leave room for rounding.
        EXPECT_GE(*start, lastStart);
        EXPECT_LE(*end, seconds + 0.01);
        lastStart = *start;
        for (auto& w : words(str(events[i], "text"))) hyp.push_back(w);
    }
    ASSERT_LT(firstFinal, events.size()) << "no final line";
    size_t partialsBeforeFirstFinal = 0;
    for (size_t i = 0; i < firstFinal; ++i) partialsBeforeFirstFinal += str(events[i], "type") == "partial";
    EXPECT_GE(partialsBeforeFirstFinal, 1u);
    // Five sentences with a second of silence between them should give about five finals; three
    // leaves room for neighbours that are joined into one.
    EXPECT_GE(r.eventsOfType("final").size(), 3u);

    std::vector<std::string> ref;
    for (auto& s : kSentences)
        for (auto& w : words(s)) ref.push_back(w);
    const double wer = wordErrorRate(ref, hyp);
    std::printf("word error rate %.3f over %zu words; %zu finals, %zu partials (%zu before stdin closed)\n",
                wer, ref.size(), r.eventsOfType("final").size(), r.eventsOfType("partial").size(),
                partialsBeforeClose);
    // The reference has about 50 words, so 0.4 allows some 20 edits. The limit is loose because
    // the voice is synthetic; it is there to catch broken audio or decoding, not small changes in
    // accuracy.
    EXPECT_LE(wer, 0.4);
    EXPECT_EQ(r.err.back(), "[tolvan-asr] analyzer finished");
    EXPECT_EQ(r.err[r.err.size() - 2], "[tolvan-asr] stdin closed");
}

// Each mode recognises; dictation adds sentence case and a full stop.
TEST_F(Engine, ModesShapeTheirResults) {
    const std::string audio = speak({kSentences[0]});
    for (const std::string mode : {"fast", "dictation"}) {
        EngineRun r = run({"--mode", mode}, EngineInput{audio, {999}, 0});
        ASSERT_EQ(r.status, 0) << mode;
        auto finals = r.eventsOfType("final");
        ASSERT_FALSE(finals.empty()) << mode;
        std::vector<std::string> hyp;
        for (auto& f : finals) {
            const std::string text = str(f, "text");
            if (mode == "dictation") {
                // The cast matters: isupper is undefined for negative values, which a plain char
                // can have when the text starts with a non-ASCII byte.
                EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text[0]))) << text;
                EXPECT_EQ(text.back(), '.') << text;
            }
            for (auto& w : words(text)) hyp.push_back(w);
        }
        const double wer = wordErrorRate(words(kSentences[0]), hyp);
        std::printf("%s: word error rate %.3f\n", mode.c_str(), wer);
        // The sentence has only ten words, so a single error already costs 0.1. That is why the
        // limit is higher than for the long recording.
        EXPECT_LE(wer, 0.7) << mode;
    }
}

TEST_F(Engine, SilenceGivesNoResultLines) {
    // Dictation is the mode that adds a full stop, so an empty result would be most likely to show
    // up here as a line with nothing but punctuation. Just the "ready" line may appear.
    EngineInput in{silence(4.0), {3333, 17}, 0};
    EngineRun r = run({"--mode", "dictation"}, in);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(str(r.events()[0], "type"), "ready");
    EXPECT_EQ(r.err.back(), "[tolvan-asr] analyzer finished");
}

TEST_F(Engine, VocabularyBecomesRecognisableWords) {
    const std::string audio = speak({"Please open Parlora."});
    std::string vocab = dir_ + "/vocab.txt";
    // The line starting with "#" is a comment and not a term, which is why the log below must say
    // 1 term and not 2.
    writeFile(vocab, "# product names\nParlora\n");
    auto finalText = [](const EngineRun& r) {
        std::string all;
        for (auto& e : r.eventsOfType("final")) all += str(e, "text") + " ";
        return all;
    };
    EngineRun with = run({"--vocab", vocab}, EngineInput{audio});
    EXPECT_EQ(with.status, 0);
    EXPECT_TRUE(contains(with.err, "[tolvan-asr] applied 1 contextual terms"));
    // The raw text is searched, capital letter included: the term has to come back in the spelling
    // of the vocabulary file.
    EXPECT_NE(finalText(with).find("Parlora"), std::string::npos) << finalText(with);

    // Without it the same audio is still recognised, just not as the term.
    EngineRun without = run({}, EngineInput{audio});
    EXPECT_EQ(without.status, 0);
    // The comparison goes through words() and uses lower case, so "Parlora" would be found in any
    // spelling. Its absence shows that the first run owed the name to the vocabulary and not to
    // the dictionary.
    const std::vector<std::string> heard = words(finalText(without));
    EXPECT_NE(std::find(heard.begin(), heard.end(), "please"), heard.end()) << finalText(without);
    EXPECT_EQ(std::find(heard.begin(), heard.end(), "parlora"), heard.end()) << finalText(without);
    for (auto& l : without.err) EXPECT_EQ(l.find("contextual"), std::string::npos) << l;
}

// Final lines are a function of the audio alone: the same audio written a
// byte at a time, in 64 KiB pieces, or slowly enough that the engine waits
// for every piece gives the same finals, times included, in every mode.
TEST_F(Engine, FinalsDependOnTheAudioAlone) {
    const std::string audio = speak({"Please open Parlora.", "Where is the station?"}, 0.6);
    std::string vocab = dir_ + "/vocab.txt";
    writeFile(vocab, "Parlora\nKubernetes\n");
    // The slow input sends 3200 bytes, a tenth of a second of audio, and then waits 20 ms. The
    // byte-wise input splits every sample over two writes.
    const EngineInput whole{audio, {65536}, 0}, bytes{audio, {1}, 0}, slow{audio, {3200}, 20000};
    // Each mode has at least two ways of feeding, since the first run provides the reference for
    // the others. Not every combination is run; the three modes together cover each pair of ways.
    const std::vector<std::pair<std::string, std::vector<EngineInput>>> cases = {
        {"accurate", {whole, bytes, slow}}, {"fast", {bytes, slow}}, {"dictation", {whole, slow}}};
    for (const auto& [mode, inputs] : cases) {
        std::vector<std::string> reference;
        for (const EngineInput& in : inputs) {
            EngineRun r = run({"--mode", mode, "--vocab", vocab}, in);
            ASSERT_EQ(r.status, 0) << mode;
            std::vector<std::string> finals;
            for (size_t i = 0; i < r.out.size(); ++i)
                if (r.out[i].find("\"final\"") != std::string::npos) {
                    auto e = *parseObject(r.out[i]);
                    // Text and times go into one string, so a single comparison covers both.
                    // std::to_string writes six decimals, so times that differ by a microsecond or
                    // more are told apart.
                    finals.push_back(str(e, "text") + " @ " + std::to_string(*num(e, "start")) + "-" +
                                     std::to_string(*num(e, "end")));
                }
            // Also keeps the next step right: an empty list of finals would leave the reference
            // empty, and the following run would then become the reference instead of being
            // compared.
            ASSERT_GE(finals.size(), 2u) << mode;
            if (reference.empty())
                reference = finals;
            else
                EXPECT_EQ(finals, reference) << mode << " in pieces of " << in.pieces[0];
        }
    }
}

TEST_F(Engine, UnusableVocabularyIsLoggedAndTheRunGoesOn) {
    std::string vocab = dir_ + "/vocab.txt";
    // The file is readable but its one term has no letters or digits, so the failure arises when
    // the vocabulary is applied, not when it is read. The text after the colon is left open on
    // purpose.
    writeFile(vocab, "---\n");
    EngineRun r = run({"--vocab", vocab});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(str(r.events()[0], "type"), "ready");
    bool logged = false;
    for (auto& l : r.err)
        logged |= l.rfind("[tolvan-asr] setContext failed, continuing without vocabulary: ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(Engine, VocabularyFileMissing) {
    const std::string missing = dir_ + "/nope.txt";
    EngineRun r = run({"--vocab", missing});
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err[0], "[tolvan-asr] vocabulary file not readable: " + missing);
    EXPECT_EQ(str(r.events()[0], "type"), "ready");
}

// The analyzer asks for 48 kHz float audio: every piece goes through the
// converter, and recognition still works.
TEST_F(Engine, ConvertsToA48kHzAnalyzerFormat) {
    std::string audio = speak({kSentences[0], kSentences[3]});
    // One round is 4803 bytes, an odd number, so the places where samples are split shift from
    // round to round and the converter is given pieces of changing length.
    EngineInput in{audio, {1601, 3, 3199}, 0};
    EngineRun r = run({}, in, {}, kEngine48k);
    ASSERT_EQ(r.status, 0);
    // Without this line in the log, good recognition would prove nothing about the converter, as
    // the engine might have passed the audio on unchanged.
    EXPECT_TRUE(contains(r.err, "[tolvan-asr] converting wire format -> analyzer format 48000.0 Hz"));
    std::vector<std::string> ref, hyp;
    for (auto& s : {kSentences[0], kSentences[3]})
        for (auto& w : words(s)) ref.push_back(w);
    for (auto& e : r.eventsOfType("final"))
        for (auto& w : words(str(e, "text"))) hyp.push_back(w);
    const double wer = wordErrorRate(ref, hyp);
    std::printf("48 kHz analyzer format: word error rate %.3f\n", wer);
    EXPECT_LE(wer, 0.5);
}

// Without HOME and XDG_DATA_HOME the model store is a private folder under
// XDG_RUNTIME_DIR, never a shared one; with no private place at all the
// installation is refused.
TEST_F(Engine, ModelStoreWithoutAHomeIsPrivate) {
    const std::string assets = makeAssets(dir_);
    const std::string runtime = dir_ + "/run";
    fs::create_directory(runtime);
    // Replaces the mode instead of relying on the umask, because the engine's decision depends on
    // the folder belonging to its owner alone.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    EngineRun r = run({"--locale", "en_IN"}, EngineInput{silence(0.2)},
                      {"TOLVAN_ASR_ASSETS=" + assets, "HOME=", "XDG_DATA_HOME=",
                       "XDG_RUNTIME_DIR=" + runtime});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "[tolvan-asr] install complete"));
    EXPECT_TRUE(fs::is_regular_file(runtime + "/tolvan-asr/models/en-in/en-in/mdef"));
    // The mask drops special bits such as setgid, which a new folder can inherit from its parent;
    // what remains must be exactly 0700.
    EXPECT_EQ(fs::status(runtime + "/tolvan-asr").permissions() & fs::perms::all, fs::perms::owner_all);

    const std::string shared = dir_ + "/shared";
    fs::create_directory(shared);
    // Has to be set after creation, since the umask would take away write access for others and
    // leave a folder that is not really shared.
    fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
    // The empty entry stands for no runtime folder at all, the second for one that everybody can
    // write to. TMPDIR still points at dir_ in both runs, so falling back to the temp folder would
    // show up as a run that is not refused.
    for (const std::string& place : {std::string(), shared}) {
        EngineRun refused = run({"--locale", "en_IN"}, EngineInput{silence(0.2)},
                                {"TOLVAN_ASR_ASSETS=" + assets, "HOME=", "XDG_DATA_HOME=",
                                 place.empty() ? "XDG_RUNTIME_DIR=" : "XDG_RUNTIME_DIR=" + place});
        EXPECT_EQ(refused.status, 1) << place;
        auto errors = refused.eventsOfType("error");
        ASSERT_EQ(errors.size(), 1u) << place;
        EXPECT_EQ(str(errors[0], "message").rfind("no private folder for speech models", 0), 0u)
            << str(errors[0], "message");
        EXPECT_FALSE(fs::exists(shared + "/tolvan-asr"));
    }
}

namespace {
// `count` distinct lower-case 8-letter words no dictionary has.
std::vector<std::string> randomWords(size_t count) {
    std::vector<std::string> out;
    // A fixed start value gives the same words in each run, so a failure can be repeated. The
    // unsigned 32-bit arithmetic wraps by definition, which the generator needs.
    uint32_t state = 12345;
    while (out.size() < count) {
        std::string w;
        for (int i = 0; i < 8; ++i) {
            state = state * 1103515245u + 12345u;
            // Takes the upper half of the state, since the low bits of such a generator repeat
            // after short cycles. The first state is 3554416254; shifted by 16 bits it is 54236,
            // which is 26 * 2086, so the first letter is 'a'.
            w += static_cast<char>('a' + (state >> 16) % 26);
        }
        if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    }
    return out;
}
}  // namespace

// A full vocabulary of words the dictionary lacks: every mode takes it and
// still recognises speech, the vocabulary's own word included.
TEST_F(Engine, FullVocabularyOfUnknownWordsInEveryMode) {
    std::string text = "Parlora\n";
    // 1999 random words and Parlora make the 2000 terms that the log line below has to report, so
    // the two numbers must change together.
    for (const auto& w : randomWords(1999)) text += w + "\n";
    const std::string vocab = dir_ + "/vocab.txt";
    writeFile(vocab, text);
    const std::vector<std::string> said = {"Please open Parlora.", kSentences[1]};
    const std::string audio = speak(said);
    std::vector<std::string> ref;
    for (auto& s : said)
        for (auto& w : words(s)) ref.push_back(w);
    for (const std::string mode : {"accurate", "fast", "dictation"}) {
        EngineRun r = run({"--mode", mode, "--vocab", vocab}, EngineInput{audio, {3200}, 0});
        ASSERT_EQ(r.status, 0) << mode;
        EXPECT_TRUE(contains(r.err, "[tolvan-asr] applied 2000 contextual terms")) << mode;
        std::vector<std::string> hyp;
        for (auto& e : r.eventsOfType("final"))
            for (auto& w : words(str(e, "text"))) hyp.push_back(w);
        const double wer = wordErrorRate(ref, hyp);
        std::printf("%s with 2000 unknown words: word error rate %.3f\n", mode.c_str(), wer);
        EXPECT_LE(wer, 0.5) << mode;
    }
}

// Vocabulary spelling applies to the words the vocabulary brought and to
// whole terms, never to ordinary words that a term happens to contain.
TEST_F(Engine, TermSpellingLeavesOrdinaryWordsAlone) {
    const std::string vocab = dir_ + "/vocab.txt";
    writeFile(vocab, "Visual Studio Code\nParlora\n");
    const std::string audio =
        speak({"Please open Parlora.", "The code is ready for the studio.", "Start Visual Studio Code now."});
    EngineRun r = run({"--vocab", vocab}, EngineInput{audio});
    ASSERT_EQ(r.status, 0);
    std::string all;
    // A space on both sides of each final lets the search for " code " match at the start or end
    // of a final too, and keeps words of neighbouring finals apart.
    for (auto& e : r.eventsOfType("final")) all += " " + str(e, "text") + " ";
    std::printf("finals:%s\n", all.c_str());
    EXPECT_NE(all.find(" code "), std::string::npos) << all;
    EXPECT_NE(all.find("Parlora"), std::string::npos) << all;
    // Every capitalised word of the term stands inside the whole term.
    std::string rest = all;
    // 18 is the length of "Visual Studio Code" (6 + 1 + 6 + 1 + 4). With whole terms erased, a
    // capitalised word that is left was respelled outside the term. If the term was not recognised
    // at all, the loop removes nothing and the check still applies.
    for (size_t p; (p = rest.find("Visual Studio Code")) != std::string::npos;) rest.erase(p, 18);
    for (const char* w : {"Visual", "Studio", "Code"})
        EXPECT_EQ(rest.find(w), std::string::npos) << w << " in:" << all;
}

namespace {

// `bit` counts from the lowest bit of a little-endian value at `offset` and may exceed 7: bit 30
// is bit 6 of the fourth byte. An offset beyond the file throws from at(). The file must be a
// copy, since writing through a link would reach the system's model.
void flipBit(const fs::path& file, uint64_t offset, int bit) {
    std::string bytes = readFile(file.string());
    bytes.at(offset + bit / 8) ^= static_cast<char>(1 << (bit % 8));
    writeFile(file.string(), bytes);
}

// A size beyond the end leaves the file as it is, because substr stops at the last byte.
void cutAt(const fs::path& file, uint64_t size) { writeFile(file.string(), readFile(file.string()).substr(0, size)); }

// memcpy is used because the offset need not be aligned for a 32-bit read. The bytes are taken in
// the order of the machine, and the caller must keep offset + 4 within the data.
uint32_t u32At(const std::string& bytes, uint64_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Where the parts of the system's binary model definition lie.
struct MdefLayout {
    // All are byte offsets from the start of the file, except size, the file's length, so they can
    // be handed to flipBit and cutAt directly.
    uint64_t header = 0, tree = 0, phones = 0, sseq = 0, size = 0;
    uint32_t nCiphone = 0;
};

MdefLayout mdefLayout(const std::string& m) {
    MdefLayout l;
    l.size = m.size();
    // The 32-bit number at byte 8 is the length of a block that follows the first 12 bytes; the
    // ten 32-bit fields of the header come after it. The offsets are worked out from an undamaged
    // file, as nothing here checks them.
    l.header = 12 + u32At(m, 8);
    l.nCiphone = u32At(m, l.header);
    uint64_t pos = l.header + 40;
    // The names lie one after another, each ended by a zero byte, so their total length is known
    // only by walking over all of them.
    for (uint32_t i = 0; i < l.nCiphone; ++i) pos = m.find('\0', pos) + 1;
    // Rounds the length of the names up to a multiple of 4, counted from the end of the header
    // fields: 117 bytes of names take 120. The tree then has 8 bytes an entry and the phones 12,
    // followed by 4 more bytes before the senone sequences.
    l.tree = l.header + 40 + ((pos - l.header - 40 + 3) & ~uint64_t{3});
    l.phones = l.tree + 8ull * u32At(m, l.header + 32);
    l.sseq = l.phones + 12ull * u32At(m, l.header + 4) + 4;
    return l;
}

const fs::path kSystemModel = "/usr/share/pocketsphinx/model/en-us";

// Where the parts of the system's binary trie language model lie.
struct TrieLayout {
    uint64_t counts = 0, weights = 0, unigrams = 0, bigrams = 0, words = 0, size = 0;
    uint64_t bigramRowBits = 0, bigramLinkAt = 0;  // a bigram row's size, and where in it its link lies
};

TrieLayout trieLayout(const std::string& lm) {
    // Counts the bits needed to write `max`: 0 gives 0, 5 gives 3, and 20000 gives 15. The widths
    // of the packed fields follow from the counts in the file in this way.
    auto bits = [](uint64_t max) {
        uint64_t n = 0;
        for (; max; max >>= 1) ++n;
        return n;
    };
    TrieLayout l;
    l.size = lm.size();
    l.counts = 20;
    const uint64_t unigrams = u32At(lm, 20), bigrams = u32At(lm, 24), trigrams = u32At(lm, 28);
    l.weights = l.counts + 16;  // after three counts and an unused word
    l.unigrams = l.weights + 3 * 65536 * 4;
    // One row more than there are unigrams. Each row is 12 bytes, with its weight at byte 0 and
    // its link at byte 8, which the damage cases below use.
    l.bigrams = l.unigrams + 12 * (unigrams + 1);
    l.bigramLinkAt = bits(unigrams) + 32;
    l.bigramRowBits = l.bigramLinkAt + bits(trigrams);
    const uint64_t trigramBits = bits(unigrams) + 16;
    // Bigram and trigram rows are packed bit by bit, so each table's bits are rounded up to whole
    // bytes: 1001 bits take 126. Both tables have one extra row and 8 bytes after them; a trigram
    // row has no link.
    l.words = l.bigrams + ((bigrams + 1) * l.bigramRowBits + 7) / 8 + 8 + ((trigrams + 1) * trigramBits + 7) / 8 + 8;
    return l;
}

// The system's English model under the en-in name in `model`, every file a
// link except `damaged` (relative to the model folder), which is a copy.
void linkSystemModel(const fs::path& model, const std::string& damaged) {
    // Clears the damage of the previous case. remove_all deletes links themselves and does not
    // follow them, so the system's files stay untouched.
    fs::remove_all(model);
    fs::create_directories(model / "en-in");
    for (auto& f : fs::directory_iterator(kSystemModel / "en-us"))
        fs::create_symlink(f.path(), model / "en-in" / f.path().filename());
    fs::create_symlink(kSystemModel / "en-us.lm.bin", model / "en-in.lm.bin");
    fs::create_symlink(kSystemModel / "cmudict-en-us.dict", model / "en-in.dict");
    // The target has to be read before the link is removed, as it names the file to copy. Had the
    // link stayed, the damage would go into the system's own model.
    const fs::path source = fs::read_symlink(model / damaged);
    fs::remove(model / damaged);
    fs::copy_file(source, model / damaged);
}

}  // namespace

// PocketSphinx walks its binary model files by the counts and links in them
// and trusts the files it parses: a damaged model file in a copy without a
// checksum list ends the run with the error line, in every mode, instead
// of a crash or a hang. The engine's own check names the file and what it
// found where the library would not refuse it safely.
TEST_F(Engine, DamagedModelFilesEndWithAnErrorLine) {
    // The offsets come from the system's intact files and hold for the copies too, because each
    // copy has the same bytes until it is damaged.
    const MdefLayout m = mdefLayout(readFile((kSystemModel / "en-us/mdef").string()));
    const uint64_t sendump = fs::file_size(kSystemModel / "en-us/sendump");
    const std::string lm = readFile((kSystemModel / "en-us.lm.bin").string());
    const TrieLayout t = trieLayout(lm);
    struct Case {
        std::string what, file;
        std::function<void(const fs::path&)> damage;
        bool named = true;  // the engine's check names it (else the library refuses it)
    };
    // The returned function runs long after this call has ended, so it must hold offset and bit by
    // value.
    auto flip = [](uint64_t offset, int bit) { return [=](const fs::path& p) { flipBit(p, offset, bit); }; };
    auto cut = [](uint64_t size) { return [=](const fs::path& p) { cutAt(p, size); }; };
    auto text = [](const fs::path& p) { writeFile(p.string(), "not a model file\n"); };
    // Bit `bit` of the link in bigram row `row`.
    auto bigramLink = [&](uint64_t row, int bit) {
        // Rows do not start on byte boundaries, so the position is first worked out in bits and
        // then split. With rows of 66 bits and the link at bit 49, bit 3 of row 2 is at 2 * 66 +
        // 49 + 3 = 184, which is bit 0 of byte 23.
        const uint64_t at = row * t.bigramRowBits + t.bigramLinkAt + bit;
        return flip(t.bigrams + at / 8, static_cast<int>(at % 8));
    };
    // The fixed row numbers in the language model cases belong to the installed system model; with
    // a smaller one they could point into another part of the file or past its end. A triphone
    // entry is reached by skipping the nCiphone plain phones, at 12 bytes each.
    const std::vector<Case> cases = {
        {"text", "mdef", text},
        {"text", "means", text},
        {"text", "transition_matrices", text, false},
        {"phone count bit 8", "mdef", flip(m.header, 8)},
        {"phone and triphone count bit 4", "mdef", flip(m.header + 4, 4)},
        {"state count bit 31", "mdef", flip(m.header + 8, 31)},
        {"senone count bit 30", "mdef", flip(m.header + 16, 30)},
        {"context tree size bit 0", "mdef", flip(m.header + 32, 0)},
        {"triphone's senone sequence bit 30", "mdef", flip(m.phones + 12 * m.nCiphone, 30)},
        {"context tree link bit 20", "mdef", flip(m.tree + 4, 20)},
        {"senone id bit 15", "mdef", flip(m.sseq, 15)},
        {"cut in the phone names", "mdef", cut(m.header + 60)},
        {"cut in the context tree", "mdef", cut(m.tree + 1000)},
        {"cut in the phones", "mdef", cut(m.phones + 100000)},
        {"cut in the senone sequences", "mdef", cut(m.sseq + 100)},
        {"last byte cut", "mdef", cut(m.size - 1)},
        {"cut in the header", "sendump", cut(1000)},
        {"cut in half", "sendump", cut(sendump / 2)},
        {"last byte cut", "sendump", cut(sendump - 1)},
        {"text", "en-in.lm.bin", text, false},
        // Flips that crashed the engine before it checked the language
        // model (found by a seeded sweep of bit flips over the file).
        {"order bit 2", "en-in.lm.bin", flip(t.counts - 1, 2)},
        {"unigram link bit 24", "en-in.lm.bin", flip(t.unigrams + 12 * 36971 + 8, 24)},
        {"unigram link bit 21", "en-in.lm.bin", flip(t.unigrams + 12 * 21821 + 8, 21)},
        {"bigram link bit 19", "en-in.lm.bin", bigramLink(1949216, 19)},
        {"bigram link bit 20", "en-in.lm.bin", bigramLink(1215052, 20)},
        {"bigram count bit 20", "en-in.lm.bin", flip(t.counts + 4, 20)},
        {"unigram weight bit 29", "en-in.lm.bin", flip(t.unigrams + 12 * 1000, 29)},
        {"quantised weight bit 29", "en-in.lm.bin", flip(t.weights + 4 * 1000, 29)},
        {"word list length bit 0", "en-in.lm.bin", flip(t.words, 0)},
        {"a word's end", "en-in.lm.bin", flip(lm.find('\0', t.words + 4), 0)},
        {"cut in the bigrams", "en-in.lm.bin", cut(t.bigrams + 1000000)},
        {"last byte cut", "en-in.lm.bin", cut(t.size - 1)},
    };
    const fs::path model = fs::path(dir_) / "data/tolvan-asr/models/en-in";
    const std::string message = "speech decoder could not load the model for locale en_IN";
    // One utterance of speech, so that a model the engine takes is also
    // searched, with histories that reach the damaged links.
    std::string said;
    for (const std::string& sentence : kSentences) said += sentence + " ";
    const EngineInput speech{speak({said})};
    for (const Case& c : cases) {
        // The language model lies beside the acoustic model folder and the other files inside it.
        // This decides both the path of the damaged file and the form in which the log names it.
        const bool languageModel = c.file == "en-in.lm.bin";
        const std::string relative = languageModel ? c.file : "en-in/" + c.file;
        linkSystemModel(model, relative);
        c.damage(model / relative);
        const std::string named = languageModel ? (model / c.file).string() + ": "
                                                : (model / "en-in").string() + ": " + c.file + ": ";
        for (const std::string mode : {"accurate", "fast", "dictation"}) {
            const std::string where = c.file + " " + c.what + ", " + mode;
            EngineRun r = run({"--locale", "en_IN", "--mode", mode}, speech);
            // A crash would give -1, the value for a process killed by a signal, so 1 shows that
            // the engine ended by itself.
            EXPECT_EQ(r.status, 1) << where;
            // Records the failure and goes on where an ASSERT would end the test, so one bad case
            // does not hide the rest. It also guards the access to the first event and to the last
            // but one log line.
            if (r.out.size() != 1u || r.err.size() < 2u) {
                ADD_FAILURE() << where << ": " << r.out.size() << " output lines, " << r.err.size() << " log lines";
                continue;
            }
            EXPECT_EQ(str(r.events()[0], "message"), message) << where;
            if (c.named)
                EXPECT_EQ(r.err[r.err.size() - 2].rfind("[tolvan-asr] speech model " + named, 0), 0u)
                    << where << ": " << r.err[r.err.size() - 2];
            EXPECT_EQ(r.err.back(), "[tolvan-asr] fatal: " + message) << where;
        }
    }
}

// An installed copy keeps the checksums of its files. A copy that no longer
// matches them is removed at the next start and installed again, from the
// asset folder or from the system package, and the run goes on.
TEST_F(Engine, DamagedInstalledCopyIsInstalledAgain) {
    const std::string assets = makeAssets(dir_);
    const fs::path store = fs::path(dir_) / "data/tolvan-asr/models";
    const std::vector<std::string> env = {"TOLVAN_ASR_ASSETS=" + assets};
    ASSERT_EQ(run({"--locale", "en_IN"}, EngineInput{silence(0.2)}, env).status, 0);
    // Each entry ends in two spaces, the path and a newline. Searching with both ends matches
    // whole paths only, so a file in some other folder with the same last name does not count.
    const std::string list = readFile((store / "en-in/.checksums").string());
    for (const char* file : {"en-in/mdef", "en-in/sendump", "en-in/means", "en-in.lm.bin", "en-in.dict"})
        EXPECT_NE(list.find("  " + std::string(file) + "\n"), std::string::npos) << file;
    // Taken while the copy is still good and kept outside the model store, where the engine does
    // not look. Each case starts from it, so that damage does not add up.
    const fs::path intact = fs::path(dir_) / "intact";
    fs::copy(store / "en-in", intact, fs::copy_options::recursive);

    const MdefLayout m = mdefLayout(readFile((kSystemModel / "en-us/mdef").string()));
    struct Case {
        std::string found;  // what the log line says
        std::function<void(const fs::path&)> damage;
    };
    // The ids are 2 bytes each, so the first case changes the lowest bit of id number 3000, a
    // shift by one that the checksum alone can reveal. The last case keeps 70 bytes of the list:
    // 64 hex digits, two spaces and four characters of the first path.
    const std::vector<Case> cases = {
        // a senone id that stays in range: the model's structure holds
        {"en-in/mdef differs from its checksum",
         [&](const fs::path& f) { flipBit(f / "en-in/mdef", m.sseq + 2 * 3000, 0); }},
        {"en-in/sendump differs from its checksum", [](const fs::path& f) { cutAt(f / "en-in/sendump", 1000); }},
        {"en-in.lm.bin differs from its checksum", [](const fs::path& f) { flipBit(f / "en-in.lm.bin", 5000, 3); }},
        {"en-in/noisedict missing", [](const fs::path& f) { fs::remove(f / "en-in/noisedict"); }},
        {"checksum list damaged", [](const fs::path& f) { cutAt(f / ".checksums", 70); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(store / "en-in");
        fs::copy(intact, store / "en-in", fs::copy_options::recursive);
        c.damage(store / "en-in");
        EngineRun r = run({"--locale", "en_IN"}, EngineInput{silence(0.2)}, env);
        EXPECT_EQ(r.status, 0) << c.found;
        EXPECT_TRUE(contains(r.err, "[tolvan-asr] installed speech model en-in is damaged (" + c.found +
                                        "), removing it"))
            << c.found;
        auto events = r.events();
        ASSERT_EQ(events.size(), 2u) << c.found;
        EXPECT_EQ(str(events[0], "type"), "installing") << c.found;
        EXPECT_EQ(str(events[1], "type"), "ready") << c.found;
        EXPECT_EQ(readFile((store / "en-in/en-in/mdef").string()), readFile((intact / "en-in/mdef").string()));
        // The new list must match the first one byte for byte, so its order and content may not
        // depend on when the installation ran.
        EXPECT_EQ(readFile((store / "en-in/.checksums").string()), list) << c.found;
    }

    // A copy of a model the system package carries is installed again from there.
    const fs::path copy = store / "en-us";
    fs::copy(kSystemModel, copy, fs::copy_options::recursive);
    // Runs inside the copy so that the listed paths are relative to the model folder, as in the
    // engine's own lists. It must come before the bit is flipped, or the checksum would describe
    // the damaged file and nothing would be found.
    ASSERT_EQ(std::system(("cd '" + copy.string() +
                           "' && sha256sum en-us/* en-us.lm.bin cmudict-en-us.dict | grep -v README > .checksums")
                              .c_str()),
              0);
    flipBit(copy / "en-us/mdef", m.sseq + 2 * 3000, 0);
    // No asset folder is given here, so the system package is the one source left. The damage is
    // repaired before the locale is looked up, which is why the log can still say "already
    // installed".
    EngineRun r = run({}, EngineInput{speak({kSentences[0]})});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "[tolvan-asr] installed speech model en-us is damaged (en-us/mdef differs from its "
                                "checksum), removing it"));
    EXPECT_TRUE(contains(r.err, "[tolvan-asr] reinstalled speech model en-us from /usr/share/pocketsphinx/model"));
    EXPECT_TRUE(contains(r.err, "[tolvan-asr] locale en_US already installed"));
    EXPECT_FALSE(r.eventsOfType("final").empty());
    EXPECT_EQ(readFile((copy / "en-us/mdef").string()), readFile((kSystemModel / "en-us/mdef").string()));
    EXPECT_TRUE(fs::is_regular_file(copy / ".checksums"));
}
