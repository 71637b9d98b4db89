// Read-aloud: the prose rules as a table, the user defaults, and speech
// through a private speech-dispatcher into a null sink.
#include "AudioTestSupport.h"
#include "ReadAloud.h"
#include "SpeechSynthesizer.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace {

struct ProseCase {
    const char* in;
    const char* out;
};

TEST(ReadAloudProse, Clean)
{
    // Marks are dropped, each run of whitespace becomes one space, and a line without closing
    // punctuation gets a full stop. So "One line\nSecond line" becomes "One line. Second line.",
    // while "ends with comma," keeps its comma. A dash counts as a bullet just when a space
    // follows, and input made of marks alone gives an empty string.
    const ProseCase cases[] = {
        {"## Cost: *savings*", "Cost: savings."},
        {"- first item", "first item."},
        {"\u2022 bullet item", "bullet item."},
        {"Is it cheaper?", "Is it cheaper?"},
        {"One line\nSecond line", "One line. Second line."},
        {"# * ` _ > |", ""},
        {"", ""},
        {"  \t spaced \t  out\r  words  ", "spaced out words."},
        {"ends with comma,\nends; with\nend: ", "ends with comma, ends; with. end:"},
        {"**bold** and `code`", "bold and code."},
        {"> quoted line", "quoted line."},
        {"a | b | c", "a b c."},
        {"-not a list", "-not a list."},
        {"   - indented list", "indented list."},
        {"\n\n only \n\n", "only."},
        {"x\u00a0\u2003y", "x y."},
    };
    for (const ProseCase& c : cases)
        EXPECT_EQ(ReadAloud::clean(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
}

TEST(ReadAloudProse, WithoutCode)
{
    // A fence counts at the start of a line, after optional spaces. An unclosed fence takes
    // everything to the end of the text, and two blocks in a row give two notices. Line breaks
    // outside the blocks stay, because clean needs them to place its full stops.
    const ProseCase cases[] = {
        {"Use this:\n```python\nx = 1\ny = 2\nprint(x)\n```\nThat is all.",
         "Use this:\nCode shown on screen.\nThat is all."},
        {"Before\n  ```\ninside\n", "Before\nCode shown on screen."},
        {"No code here\nat all", "No code here\nat all"},
        {"```\na\n```\n```\nb\n```", "Code shown on screen.\nCode shown on screen."},
        {"inline ``` not at the start", "inline ``` not at the start"},
    };
    for (const ProseCase& c : cases)
        EXPECT_EQ(ReadAloud::withoutCode(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
    // The order matters: clean strips backticks, so the fences have to be replaced before it runs.
    // The notice already ends in a full stop and gets no second one.
    EXPECT_EQ(ReadAloud::clean(ReadAloud::withoutCode(QString::fromUtf8(cases[0].in))),
              "Use this: Code shown on screen. That is all.");
}

TEST(ReadAloudDefaults, OnAndVolume)
{
    // An invalid QVariant stands for a key that is not stored at all.
    struct Case {
        QVariant on;
        QVariant volume;
        bool isOn;
        float expected;
    };
    // With nothing stored, reading is off at full volume. Volumes are held between 0.1 and 1, so
    // 0.05 becomes 0.1 and 2.0 becomes 1.0; text that is no number gives 1.0 rather than silence.
    const Case cases[] = {
        {QVariant(), QVariant(), false, 1.0f},
        {true, 0.5, true, 0.5f},
        {false, 0.05, false, 0.1f},
        {true, 2.0, true, 1.0f},
        {true, QStringLiteral("loud"), true, 1.0f},
    };
    for (const Case& c : cases) {
        {
            // The inner scope destroys this object, which writes out pending changes, before
            // ReadAloud is built. Clearing first keeps the previous row's keys out of this one.
            QSettings s;
            s.clear();
            if (c.on.isValid())
                s.setValue("ReadAloud", c.on);
            if (c.volume.isValid())
                s.setValue("ReadAloudVolume", c.volume);
        }
        ReadAloud r;
        EXPECT_EQ(r.isOn, c.isOn);
        EXPECT_FLOAT_EQ(r.volume, c.expected);
    }
    // Leaves no stored switch or volume for the Speech tests, which build their own ReadAloud.
    QSettings().clear();
}

// A ReadAloud switched on, with what it speaks and when each utterance ends.
class Speech : public ::testing::Test {
protected:
    void SetUp() override
    {
        r = std::make_unique<ReadAloud>();
        r->isOn = true;
        // Texts go into both lists: spoken holds just the texts, while events mixes them with the
        // "end" marks so that a test can check the order.
        r->willSpeak = [this](const QString& text) {
            spoken << text;
            events << "speak:" + text;
        };
        QObject::connect(r->synth, &SpeechSynthesizer::didFinish, [this] { events << "end"; });
    }
    // The queue alone is not enough, since the line being read has already left it.
    bool idle() const { return !r->speaking && r->queue.isEmpty(); }
    bool waitIdle() { return waitFor([this] { return idle(); }, 120000); }

    std::unique_ptr<ReadAloud> r;
    QStringList spoken;
    QStringList events;
};

TEST_F(Speech, LinesInOrderRepeatsSkipped)
{
    // What reaches the sound server while speaking.
    QProcess rec;
    // Recording starts before the first line is queued, so the beginning of the speech is captured
    // too.
    rec.start("parec", {"--device=nullsink.monitor", "--format=s16le", "--rate=16000",
                        "--channels=1", "--raw"});
    ASSERT_TRUE(rec.waitForStarted());
    QByteArray heard;
    QObject::connect(&rec, &QProcess::readyReadStandardOutput, [&] { heard += rec.readAllStandardOutput(); });

    r->speakLine("First line");
    r->speakLine("second line");
    // Case and spacing are ignored when looking for a repeat, and the match need not be the latest
    // line: "second line" lies in between.
    r->speakLine("FIRST LINE");
    r->speakLine("  first   line ");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(spoken, QStringList({"First line.", "second line."}));
    // Each text is announced just before it starts, after the one before ended.
    EXPECT_EQ(events, QStringList({"speak:First line.", "end", "speak:second line.", "end"}));

    // Gives the last samples time to pass through the recorder before it is killed.
    settle(300);
    rec.kill();
    rec.waitForFinished();
    int peak = 0;
    for (int s : samplesOf(heard))
        peak = std::max(peak, std::abs(s));
    // Samples reach at most 32767, so 1000 is about 3% of full scale, well above digital silence.
    EXPECT_GT(peak, 1000) << "no speech reached the null sink";
}

TEST_F(Speech, OnlyTheNewestThreeWait)
{
    r->speakLine("Number one is being spoken now");
    // The first line starts at once and leaves the queue. "two", "three" and "four" fill it, then
    // "five" pushes out "two" and "six" pushes out "three". No event loop runs here, so no
    // utterance can end in between.
    for (const char* line : {"two", "three", "four", "five", "six"})
        r->speakLine(line);
    EXPECT_EQ(r->queue, QStringList({"four.", "five.", "six."}));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(spoken, QStringList({"Number one is being spoken now.", "four.", "five.", "six."}));
}

TEST_F(Speech, AnAnswerCutsIn)
{
    r->speakLine("This is a long transcript line that takes a good few seconds to read out loud");
    r->speakLine("Waiting line");
    ASSERT_TRUE(waitFor([&] { return r->synth->isSpeaking() && spoken.size() == 1; }, kAudioGuardMs));
    settle(300);
    // The same text as the line waiting: an answer is never skipped.
    r->answer("Waiting line\n```\ncode\n```");
    // Checked before the event loop runs again: the answer is announced inside the call, and the
    // waiting line is gone from the queue.
    EXPECT_EQ(spoken.size(), 2);
    EXPECT_EQ(spoken.value(1), "Waiting line. Code shown on screen.");
    EXPECT_TRUE(r->queue.isEmpty());
    ASSERT_TRUE(waitIdle());
    // The cut-off line's report started nothing else.
    settle(1000);
    EXPECT_EQ(spoken.size(), 2);
    // The single end belongs to the answer; the interrupted line adds none.
    EXPECT_EQ(events.count("end"), 1);
    // A line cut off by the answer is still remembered.
    r->speakLine("this is a long transcript line that takes a good few seconds to read out loud");
    EXPECT_EQ(spoken.size(), 2);
}

TEST_F(Speech, StopAndSwitchingOff)
{
    r->speakLine("A line that is stopped before it has finished speaking");
    r->speakLine("Never spoken");
    ASSERT_TRUE(waitFor([&] { return r->synth->isSpeaking(); }, kAudioGuardMs));
    r->stop();
    EXPECT_TRUE(idle());
    // Time for a late report from the stopped line, which must not start "Never spoken".
    settle(1000);
    EXPECT_EQ(spoken.size(), 1);

    r->isOn = false;
    r->speakLine("Said while off");
    r->answer("An answer while off");
    EXPECT_TRUE(idle());
    r->isOn = true;
    settle(300);
    EXPECT_EQ(spoken.size(), 1);
    // Nothing said while off was remembered; marks alone are never spoken.
    r->speakLine("## **");
    r->speakLine("Said while off");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(spoken, QStringList({"A line that is stopped before it has finished speaking.",
                                   "Said while off."}));
}

// A flood of distinct lines (a hub sending finals as fast as it can) is
// taken in time proportional to its length: ten times the lines take about
// ten times as long, not a hundred. Measured in this thread's processor
// time, which other load on the machine does not stretch.
TEST_F(Speech, AFloodOfDistinctLinesTakesTimeInProportion)
{
    auto cpuNanos = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
    };
    int serial = 0;
    auto flood = [&](int lines) {
        const double start = cpuNanos();
        for (int i = 0; i < lines; ++i)
            r->speakLine(QStringLiteral("flood line %1").arg(++serial));
        return cpuNanos() - start;
    };
    flood(500);
    const double few = flood(3000);
    const double many = flood(30000);
    std::printf("3 000 lines: %.1f ms, 30 000: %.1f ms\n", few / 1e6, many / 1e6);
    EXPECT_LT(many / few, 35);
    EXPECT_LE(r->queue.size(), ReadAloud::kMaxWaiting);
    r->stop();
}

// A repeat is skipped for 30 s after it was queued, and spoken after that.
TEST_F(Speech, RepeatWindowEnds)
{
    r->speakLine("Hello again");
    ASSERT_TRUE(waitIdle());
    settle(20000);
    r->speakLine("hello AGAIN");
    EXPECT_EQ(spoken.size(), 1);
    // The window counts from the first, spoken line. The attempt after 20 s is skipped and must
    // not restart it, or this one, only 11 s later, would be skipped as well.
    settle(11000);
    r->speakLine("hello AGAIN");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(spoken, QStringList({"Hello again.", "hello AGAIN."}));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A QSettings built without arguments takes its storage place from these names, so they are
    // set before the tests run.
    QCoreApplication::setOrganizationName("Parlora");
    QCoreApplication::setApplicationName("Parlora");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
