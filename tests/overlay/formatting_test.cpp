// Styled pieces of transcript entries, the live text and answer segments.
#include "SystemColors.h"
#include "TextFormatting.h"
#include "Transcript.h"

#include <QFontInfo>
#include <QGuiApplication>

#include <gtest/gtest.h>

namespace {

// The expected look of one run. Tests fill it by position, so the order of the fields must stay as
// it is or all the tables below change meaning.
struct RunSpec {
    QString text;
    qreal size;
    QFont::Weight weight;
    bool mono;
    QColor foreground;
    QColor background; // invalid: none
    ParagraphKind paragraph;
};

const QColor kWhite(255, 255, 255);

// The colour is taken by value, so shared constants such as kWhite are not changed.
QColor alpha(QColor c, qreal a)
{
    c.setAlphaF(float(a));
    return c;
}

// A run stores only a start and a length, so its text has to be cut from the text of the whole
// piece.
QString runText(const StyledText& t, const StyledRun& r)
{
    return t.text.mid(r.start, r.length);
}

// Allows a difference of 1 in each 8-bit channel, because fractions do not fall on whole steps: an
// alpha of 0.18 is 45.9 of 255 and may be seen as 45 or 46.
bool sameColor(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1
           && std::abs(a.blue() - b.blue()) <= 1 && std::abs(a.alpha() - b.alpha()) <= 1;
}

// Compares every run of the piece with the expected runs, in order.
void expectRuns(const StyledText& t, const QList<RunSpec>& expected)
{
    // Stops before the loop indexes runs that do not exist. A failed ASSERT returns from this
    // helper only, so the calling test goes on with its next piece.
    ASSERT_EQ(t.runs.size(), expected.size()) << qPrintable(t.text);
    QString whole;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const StyledRun& r = t.runs[i];
        const RunSpec& e = expected[i];
        SCOPED_TRACE(qPrintable(QStringLiteral("run %1 \"%2\"").arg(i).arg(e.text)));
        EXPECT_EQ(runText(t, r), e.text);
        const QFont f = r.format.font();
        EXPECT_DOUBLE_EQ(pointsOf(f), e.size);
        EXPECT_EQ(f.weight(), e.weight);
        // QFontInfo describes the font that the system really picked, not the one asked for, so
        // this check needs a fixed-pitch font to be available.
        EXPECT_EQ(QFontInfo(f).fixedPitch(), e.mono);
        EXPECT_TRUE(sameColor(r.format.foreground().color(), e.foreground))
            << qPrintable(r.format.foreground().color().name(QColor::HexArgb)) << " vs "
            << qPrintable(e.foreground.name(QColor::HexArgb));
        // No background means that the property is absent altogether. A transparent brush would
        // fail here.
        if (e.background.isValid()) {
            EXPECT_TRUE(r.format.hasProperty(QTextFormat::BackgroundBrush));
            EXPECT_TRUE(sameColor(r.format.background().color(), e.background));
        } else {
            EXPECT_FALSE(r.format.hasProperty(QTextFormat::BackgroundBrush));
        }
        EXPECT_EQ(r.paragraph, e.paragraph);
        whole += e.text;
    }
    // The expected texts joined together must give the whole text, so no part of the piece can lie
    // outside the runs.
    EXPECT_EQ(t.text, whole);
}

// All entries share the id 1, since the styling checks do not look at it.
TranscriptEntry ai(const QString& q, const QString& a, const QString& state)
{
    return TranscriptEntry::ai(1, q, a, state);
}

} // namespace

// At size 18 the label is 6 smaller and the code 3 smaller, which gives 12 and 15. At size 10 that
// would be 4 and 7, and both are raised to 10. Only the code run has a background and a
// fixed-pitch font, and its leading tab is kept.
TEST(OverlayFormatting, LineAndSnippetPieces)
{
    using K = ParagraphKind;
    expectRuns(TextFormatting::textFor(TranscriptEntry::line(3, QStringLiteral("Hello there")), 18),
               {{QStringLiteral("Hello there\n\n"), 18, QFont::Medium, false, kWhite, {}, K::plain}});

    expectRuns(TextFormatting::textFor(TranscriptEntry::snippet(QStringLiteral("x = 1"), QStringLiteral("a.py")), 18),
               {{QStringLiteral("a.py\n"), 12, QFont::DemiBold, false, kWhite, {}, K::plain},
                {QStringLiteral("x = 1\n\n"), 15, QFont::Normal, true, kWhite, alpha(Qt::black, 0.55), K::snippet}});

    // An empty label is captioned "snippet"; at size 10 the floors apply.
    expectRuns(TextFormatting::textFor(TranscriptEntry::snippet(QStringLiteral("\tcode"), QString()), 10),
               {{QStringLiteral("snippet\n"), 10, QFont::DemiBold, false, kWhite, {}, K::plain},
                {QStringLiteral("\tcode\n\n"), 10, QFont::Normal, true, kWhite, alpha(Qt::black, 0.55), K::snippet}});
}

TEST(OverlayFormatting, AnswerPiecesBySizeAndState)
{
    using K = ParagraphKind;
    const QColor header = blendedWithWhite(SystemColors::blue(), 0.35);
    // The caption is blended a little more strongly than the header, so the two colours are not
    // interchangeable in the tables below.
    const QColor caption = blendedWithWhite(SystemColors::blue(), 0.4);
    const QColor proseBg = alpha(SystemColors::blue(), 0.18);
    const QColor codeBg = alpha(Qt::black, 0.6);
    const QString answer = QStringLiteral("Here:\n```python\ndef f():\n    return 1\n```\nDone.");

    struct Case {
        qreal fs;
        qreal headerSize, proseSize, captionSize, codeSize;
    };
    // Header, prose, caption and code are 5, 1, 7 and 4 below the base size: 18 gives 13, 17, 11
    // and 14. At size 10 the differences would give 5, 9, 3 and 6, so the lower limits apply: 9
    // for the caption and 10 for the others.
    for (const Case& c : {Case{18, 13, 17, 11, 14}, Case{10, 10, 10, 9, 10}, Case{48, 43, 47, 41, 44}}) {
        SCOPED_TRACE(c.fs);
        // The fence lines vanish from the text and the language becomes a caption line of its own.
        // Each segment ends in one newline, and a last run with just a newline, in the prose
        // format, separates the entry from the next one.
        expectRuns(TextFormatting::textFor(ai(QStringLiteral("Why?"), answer, QStringLiteral("done")), c.fs),
                   {{QStringLiteral("AI \u25B8 Why?\n"), c.headerSize, QFont::DemiBold, false, header, {}, K::answer},
                    {QStringLiteral("Here:\n"), c.proseSize, QFont::Medium, false, kWhite, proseBg, K::answer},
                    {QStringLiteral("python\n"), c.captionSize, QFont::DemiBold, false, caption, {}, K::code},
                    {QStringLiteral("def f():\n    return 1\n"), c.codeSize, QFont::Normal, true, kWhite, codeBg, K::code},
                    {QStringLiteral("Done.\n"), c.proseSize, QFont::Medium, false, kWhite, proseBg, K::answer},
                    {QStringLiteral("\n"), c.proseSize, QFont::Medium, false, kWhite, proseBg, K::answer}});
    }

    // Thinking: the dimmed ellipsis for an empty answer.
    expectRuns(TextFormatting::textFor(ai(QStringLiteral("Q"), QString(), QStringLiteral("thinking")), 18),
               {{QStringLiteral("AI \u25B8 Q\n"), 13, QFont::DemiBold, false, header, {}, K::answer},
                {QStringLiteral("\u2026\n"), 17, QFont::Medium, false, alpha(kWhite, 0.6), proseBg, K::answer},
                {QStringLiteral("\n"), 17, QFont::Medium, false, alpha(kWhite, 0.6), proseBg, K::answer}});

    // Streaming: the cursor line after the last segment, an open block as code
    // captioned "code".
    expectRuns(TextFormatting::textFor(ai(QStringLiteral("Q"), QStringLiteral("  Step one  \n```\nls -l"),
                                          QStringLiteral("streaming")), 18),
               {{QStringLiteral("AI \u25B8 Q\n"), 13, QFont::DemiBold, false, header, {}, K::answer},
                {QStringLiteral("Step one\n"), 17, QFont::Medium, false, kWhite, proseBg, K::answer},
                {QStringLiteral("code\n"), 11, QFont::DemiBold, false, caption, {}, K::code},
                {QStringLiteral("ls -l\n"), 14, QFont::Normal, true, kWhite, codeBg, K::code},
                {QStringLiteral("\u258D\n"), 17, QFont::Medium, false, kWhite, proseBg, K::answer},
                {QStringLiteral("\n"), 17, QFont::Medium, false, kWhite, proseBg, K::answer}});

    // Error: the header is tinted red. An answer of spaces gives no segments
    // and then no cursor either.
    expectRuns(TextFormatting::textFor(ai(QStringLiteral("Q"), QStringLiteral("   "), QStringLiteral("streaming")), 18),
               {{QStringLiteral("AI \u25B8 Q\n"), 13, QFont::DemiBold, false, header, {}, K::answer},
                {QStringLiteral("\n"), 17, QFont::Medium, false, kWhite, proseBg, K::answer}});
    // Only the first run is checked here, because the header is where the error state shows its
    // colour. The blend factor is the same 0.35 as for the blue header.
    const StyledText err = TextFormatting::textFor(ai(QStringLiteral("Q"), QStringLiteral("No key"), QStringLiteral("error")), 18);
    EXPECT_TRUE(sameColor(err.runs.first().format.foreground().color(),
                          blendedWithWhite(SystemColors::red(), 0.35)));
}

TEST(OverlayFormatting, LiveText)
{
    using K = ParagraphKind;
    // The cursor is a run of its own, so it can be green while the words stay white. It includes
    // the space before it, so the spoken text is left unchanged.
    expectRuns(TextFormatting::liveText(QStringLiteral("so we"), false, 18, QStringLiteral("transcribe")),
               {{QStringLiteral("so we"), 18, QFont::Medium, false, kWhite, {}, K::plain},
                {QStringLiteral(" \u258D"), 18, QFont::Medium, false, SystemColors::green(), {}, K::plain}});
    // With no text a hint appears in its place, 3 below the base size and without a cursor: 18
    // gives 15, and 20 gives 17 below. The last argument selects the wording of the hint.
    expectRuns(TextFormatting::liveText(QString(), false, 18, QStringLiteral("transcribe")),
               {{QStringLiteral("Waiting for the recording device\u2026"), 15, QFont::Normal, false, kWhite, {}, K::plain}});
    expectRuns(TextFormatting::liveText(QString(), false, 20, QStringLiteral("autoai")),
               {{QStringLiteral("Auto AI \u2014 listening to this computer's meeting audio\u2026"), 17, QFont::Normal, false, kWhite, {}, K::plain}});
    // With the second argument true and no text there is no hint, not even in the mode that has
    // its own wording.
    EXPECT_TRUE(TextFormatting::liveText(QString(), true, 18, QStringLiteral("autoai")).isEmpty());
}

// Blank prose is dropped but an empty code block is kept. The language is trimmed, so "  sh  "
// becomes "sh", while white space inside code stays. Words after a closing fence are discarded,
// and a block that is never closed runs to the end of the answer, which is the usual state while
// text is still arriving.
TEST(OverlayFormatting, AnswerSegments)
{
    using S = AnswerSegment;
    struct Case {
        const char* name;
        QString answer;
        QList<S> segments;
    };
    const QList<Case> cases = {
        {"prose only", QStringLiteral("One\n\nTwo"), {S{false, {}, QStringLiteral("One\n\nTwo")}}},
        {"prose, code, prose", QStringLiteral("Here:\n```python\ndef f():\n    return 1\n```\nDone."),
         {S{false, {}, QStringLiteral("Here:")}, S{true, QStringLiteral("python"), QStringLiteral("def f():\n    return 1")},
          S{false, {}, QStringLiteral("Done.")}}},
        {"fence without a language", QStringLiteral("```\nx\n```"), {S{true, {}, QStringLiteral("x")}}},
        {"unclosed fence", QStringLiteral("```js\nconst a = 1"), {S{true, QStringLiteral("js"), QStringLiteral("const a = 1")}}},
        {"blank prose between blocks", QStringLiteral("```a\n1\n```\n\n  \n```b\n2\n```"),
         {S{true, QStringLiteral("a"), QStringLiteral("1")}, S{true, QStringLiteral("b"), QStringLiteral("2")}}},
        {"indented fences, text after the closing one",
         QStringLiteral("  ```  sh  \n\techo hi\n   ``` trailing words\nEnd"),
         {S{true, QStringLiteral("sh"), QStringLiteral("\techo hi")}, S{false, {}, QStringLiteral("End")}}},
        {"empty code block is kept", QStringLiteral("```\n```"), {S{true, {}, QString()}}},
        {"spaces only", QStringLiteral("   \n\n"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<S> got = TextFormatting::answerSegments(c.answer);
        // Must hold before the loop, which uses one index for both lists. On failure the remaining
        // cases are not run.
        ASSERT_EQ(got.size(), c.segments.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            // Streaming the index tells which segment differs, and the trace above adds the name
            // of the case.
            EXPECT_EQ(got[i].code, c.segments[i].code) << i;
            EXPECT_EQ(got[i].lang, c.segments[i].lang) << i;
            EXPECT_EQ(got[i].text, c.segments[i].text) << i;
        }
    }
}

// Code is indented by 18, deeper than the 10 of answers and snippets, which sets it off inside an
// answer. It has no space above or below, so the caption and the code lines stay close together.
TEST(OverlayFormatting, ParagraphStyles)
{
    struct Case {
        ParagraphKind kind;
        qreal indent, before, after;
    };
    for (const Case& c : {Case{ParagraphKind::plain, 0, 0, 0}, Case{ParagraphKind::snippet, 10, 4, 4},
                          Case{ParagraphKind::answer, 10, 0, 2}, Case{ParagraphKind::code, 18, 0, 0}}) {
        const QTextBlockFormat f = paragraphFormat(c.kind);
        EXPECT_EQ(f.leftMargin(), c.indent);
        // A first-line indent would shift the first line of each block against the left margin, so
        // it must be 0 for each kind.
        EXPECT_EQ(f.textIndent(), 0);
        EXPECT_EQ(f.topMargin(), c.before);
        EXPECT_EQ(f.bottomMargin(), c.after);
    }
}

int main(int argc, char** argv)
{
    // Fonts need a QGuiApplication, so it is created before any test runs and lives until the
    // tests are done. It takes Qt's own options out of the arguments first, and GoogleTest then
    // parses what is left.
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
