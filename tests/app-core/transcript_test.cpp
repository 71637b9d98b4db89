/*
 * Exercises Transcript directly, with no hub or event loop: each case builds its own object, feeds
 * it finals, revisions, snippets and AI updates, then reads the public `entries` and `partial`.
 * Finals, snippets and AI exchanges share one list in arrival order, so the cap of 800 and the
 * returned indexes count all kinds together. Finals and snippets that are stored clear `partial`,
 * while revisions and AI updates leave it alone. The last cases check that text taken in by any of
 * these calls is cut to a bounded length.
 */
#include "Transcript.h"
#include "../common/qt_print.h"

#include <gtest/gtest.h>

namespace {

using E = TranscriptEntry;

// Unicode spaces and separators count as blank here, not just ASCII ones. A refused final must
// also leave `partial` alone, or the words still being spoken would vanish with nothing stored in
// their place.
TEST(TranscriptAddFinal, BlankTextChangesNothing)
{
    Transcript t;
    t.partial = "still talking";
    t.addFinal(QString::fromUtf8(" \n\t\r\u00a0\u2003\u2028\u2029\u0085\u3000\v\f"), 1);
    EXPECT_TRUE(t.entries.isEmpty());
    EXPECT_EQ(t.partial, "still talking");
}

TEST(TranscriptAddFinal, TrimsBothEndsAndClearsPartial)
{
    Transcript t;
    t.partial = "word";
    t.addFinal("\tword\n", 7);
    ASSERT_EQ(t.entries.size(), 1);
    EXPECT_EQ(t.entries[0], E::line(7, "word"));
    EXPECT_TRUE(t.partial.isEmpty());

    // Only the ends are trimmed: the double space inside must survive, so a trim that also
    // collapses inner runs would fail here.
    t.addFinal(QString::fromUtf8("\u2002inner  spaces stay\u00a0\r\n"), 8);
    EXPECT_EQ(t.entries[1], E::line(8, "inner  spaces stay"));
}

// The emoji takes two UTF-16 units, so the text ends in a low surrogate, which trimming must not
// strip.
TEST(TranscriptAddFinal, KeepsNonSpaceCharactersAtTheEnds)
{
    Transcript t;
    // Zero-width space is not white space; an emoji outside the BMP survives.
    t.addFinal(QString::fromUtf8("\u200bhi \U0001F600"), 1);
    EXPECT_EQ(t.entries[0].text, QString::fromUtf8("\u200bhi \U0001F600"));
}

TEST(TranscriptCap, The801stEntryDropsTheOldest)
{
    Transcript t;
    for (int i = 1; i <= 800; ++i)
        t.addFinal(QString("line %1").arg(i), i);
    ASSERT_EQ(t.entries.size(), 800);
    t.addSnippet("code", "x.js");
    ASSERT_EQ(t.entries.size(), 800);
    EXPECT_EQ(t.entries.first(), E::line(2, "line 2"));
    EXPECT_EQ(t.entries.last(), E::snippet("code", "x.js"));

    t.addFinal("newest", 900);
    EXPECT_EQ(t.entries.size(), 800);
    EXPECT_EQ(t.entries.first(), E::line(3, "line 3"));
    EXPECT_EQ(t.entries.last(), E::line(900, "newest"));
}

TEST(TranscriptCap, UpsertAIWhenFullAnswers799New)
{
    Transcript t;
    for (int i = 0; i < 800; ++i)
        t.addFinal("x", i);
    // The line with id 5 is no match, since only AI entries are looked up, so a new entry is
    // appended. The list is full, so id 0 is dropped, and the index returned is the place after
    // that drop: 799, not 800.
    const auto r = t.upsertAI(5, QString("q?"), std::nullopt, "thinking");
    EXPECT_EQ(r.index, 799);
    EXPECT_TRUE(r.isNew);
    EXPECT_EQ(t.entries.size(), 800);
    EXPECT_EQ(t.entries[799], E::ai(5, "q?", "", "thinking"));
    EXPECT_EQ(t.entries[0], E::line(1, "x"));
}

TEST(TranscriptRevise, FindsTheNewestLineWithTheId)
{
    Transcript t;
    t.addFinal("first", 3);
    t.addSnippet("snip", "");
    t.addFinal("second", 3);
    t.upsertAI(3, QString("q"), QString("a"), "done");
    t.partial = "live";

    // All four entries relate to the search from the end: the AI entry at 3 has the id but is no
    // line, so the match is the line at 2, and the older line at 0 keeps its text.
    const auto index = t.revise(3, "  changed \n");
    ASSERT_EQ(index, std::optional<int>(2));
    EXPECT_EQ(t.entries[0], E::line(3, "first"));
    EXPECT_EQ(t.entries[2], E::line(3, "changed"));
    EXPECT_EQ(t.entries[3], E::ai(3, "q", "a", "done"));
    EXPECT_EQ(t.partial, "live");
}

TEST(TranscriptRevise, OnlyLinesMatchAndEmptyTextIsRefused)
{
    Transcript t;
    t.upsertAI(9, QString("q"), QString("a"), "done");
    t.addFinal("kept", 4);
    const auto before = t.entries;

    // The result is an optional index, so false means no line was changed; a match at index 0
    // would still be true.
    EXPECT_FALSE(t.revise(9, "text"));       // only an AI entry carries 9
    EXPECT_FALSE(t.revise(4, " \n "));       // empty after trimming
    EXPECT_FALSE(t.revise(5, "no such id"));
    EXPECT_EQ(t.entries, before);
}

TEST(TranscriptAddSnippet, StripsOnlyTrailingSpacesAndLineBreaks)
{
    struct Row {
        QString in;
        QString stored;  // empty: nothing added
    };
    // Snippets are trimmed less than finals, because leading indentation belongs to code.
    // Stripping stops at the first tab or no-break space from the end: "tab then space\t \r\n"
    // loses the line break and the space but keeps the tab.
    const Row rows[] = {
        {"let x = 1;\n\n  ", "let x = 1;"},
        {"\tindented();", "\tindented();"},
        {"ends in tab\t", "ends in tab\t"},
        {"tab then space\t \r\n", "tab then space\t"},
        {QString::fromUtf8("crlf and separators\r\n\u2028\u2029\u0085\v\f"), "crlf and separators"},
        {QString::fromUtf8("nbsp stays\u00a0"), QString::fromUtf8("nbsp stays\u00a0")},
        {"  leading kept", "  leading kept"},
        {" \n \r\n ", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        Transcript t;
        t.partial = "p";
        t.addSnippet(row.in, "label");
        if (row.stored.isEmpty()) {
            EXPECT_TRUE(t.entries.isEmpty()) << row.in.toStdString();
            EXPECT_EQ(t.partial, "p");
        } else {
            ASSERT_EQ(t.entries.size(), 1) << row.in.toStdString();
            EXPECT_EQ(t.entries[0], E::snippet(row.stored, "label")) << row.in.toStdString();
            EXPECT_TRUE(t.partial.isEmpty());
        }
    }
}

TEST(TranscriptUpsertAI, KeepsAbsentPartsAndNeverTouchesPartial)
{
    Transcript t;
    t.partial = "live words";
    auto r = t.upsertAI(1, QString("What is it?"), QString("\u2026"), "thinking");
    EXPECT_EQ(r.index, 0);
    EXPECT_TRUE(r.isNew);
    EXPECT_EQ(t.partial, "live words");

    t.addFinal("a line", 1);
    // The line just added also has id 1, yet the AI entry at 0 is the one updated. An absent
    // question keeps the stored one, and the answer is stored with its outer spaces.
    r = t.upsertAI(1, std::nullopt, QString("  It is. "), "streaming");
    EXPECT_EQ(r.index, 0);
    EXPECT_FALSE(r.isNew);
    EXPECT_EQ(t.entries[0], E::ai(1, "What is it?", "  It is. ", "streaming"));

    r = t.upsertAI(1, std::nullopt, std::nullopt, "whatever");
    EXPECT_EQ(t.entries[0], E::ai(1, "What is it?", "  It is. ", "whatever"));

    // With nothing stored to keep, absent parts of a new entry become empty strings.
    r = t.upsertAI(2, std::nullopt, std::nullopt, "thinking");
    EXPECT_EQ(r.index, 2);
    EXPECT_TRUE(r.isNew);
    EXPECT_EQ(t.entries[2], E::ai(2, "", "", "thinking"));
    EXPECT_TRUE(t.partial.isEmpty());  // cleared by addFinal only
}

TEST(TranscriptUpsertAI, UpdatesTheNewestEntryWithTheId)
{
    Transcript t;
    t.upsertAI(4, QString("old"), QString("a"), "done");
    t.addFinal("line", 4);
    // Appended by hand because `upsertAI` with id 4 would update the existing entry instead of
    // making a second one.
    t.entries.append(E::ai(4, "newer", "b", "done"));
    const auto r = t.upsertAI(4, std::nullopt, QString("c"), "done");
    EXPECT_EQ(r.index, 2);
    EXPECT_EQ(t.entries[0], E::ai(4, "old", "a", "done"));
    EXPECT_EQ(t.entries[2], E::ai(4, "newer", "c", "done"));
}

// One text keeps at most its start: the bound's worth of it, ended where a
// character ends, and never more than the allowed combining marks on one
// character; a shortened text says so at its end.
TEST(TranscriptBounds, LongTextsKeepTheirStartAndSaySo)
{
    // Lengths are in UTF-16 units, as QString counts them. In the surrogate row the text is max +
    // 1 units long and a cut at max would split the emoji, so the whole pair goes and max - 1
    // units stay.
    const qsizetype max = Transcript::maxTextLength;
    // The mark count starts anew at each base character and covers different marks together: in
    // the last row "b" already has its full allowance, so the single U+0302 is dropped, but "c"
    // follows as usual.
    const QString marks30(Transcript::maxCombiningMarks, QChar(0x0301));
    const struct {
        const char* name;
        QString text;
        QString kept; // empty: kept as it is
    } cases[] = {
        {"at the bound", QString(max, u'a'), {}},
        {"one past the bound", QString(max + 1, u'a'), QString(max, u'a')},
        {"ten megabytes", QString(10 << 20, u'b'), QString(max, u'b')},
        {"a pair of surrogates across the bound", QString(max - 1, u'c') + QString::fromUtf8("\U0001F600"),
         QString(max - 1, u'c')},
        {"the allowed marks on one letter", "e" + marks30 + " x", {}},
        {"a million marks on one letter", "e" + QString(1 << 20, QChar(0x0301)) + " end", "e" + marks30 + " end"},
        {"too many marks twice", "a" + marks30 + marks30 + "b" + marks30 + "\u0302c", "a" + marks30 + "b" + marks30 + "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString expected = c.kept.isEmpty() ? c.text : c.kept + Transcript::shortenedMark;
        EXPECT_EQ(Transcript::bounded(c.text), expected);

        Transcript t;
        t.addFinal(c.text, 1);
        ASSERT_EQ(t.entries.size(), 1);
        EXPECT_EQ(t.entries[0].text, expected);
        // The added "!" takes the row that is exactly at the bound one unit past it, so the
        // revision is shortened although the final was stored whole.
        EXPECT_EQ(t.revise(1, c.text + "!"), 0);
        EXPECT_LE(t.entries[0].text.size(), max + Transcript::shortenedMark.size());
        t.addSnippet(c.text, c.text);
        EXPECT_EQ(t.entries[1], E::snippet(expected, expected));
        t.upsertAI(2, c.text, c.text, "done");
        EXPECT_EQ(t.entries[2], E::ai(2, expected, expected, "done"));
        // Updating an existing entry must bound the text just as creating it does.
        t.upsertAI(2, std::nullopt, c.text, "streaming");
        EXPECT_EQ(t.entries[2].answer, expected);
    }
}

// Thirty ten-megabyte finals leave a transcript of thirty bounded lines.
TEST(TranscriptBounds, HugeLinesTakeBoundedMemory)
{
    Transcript t;
    for (int i = 0; i < 30; ++i)
        t.addFinal(QString(10 << 20, QChar(u'a' + i % 26)), i);
    qsizetype held = 0;
    // Capacity is summed rather than size, since a string cut short can still hold its
    // ten-megabyte buffer. The limit below allows 16 units of spare room per line.
    for (const E& e : t.entries)
        held += e.text.capacity();
    EXPECT_EQ(t.entries.size(), 30);
    EXPECT_LE(held, 30 * (Transcript::maxTextLength + Transcript::shortenedMark.size()) + 30 * 16);
    // Entry 3 was filled with 'a' + 3, which is 'd'.
    EXPECT_TRUE(t.entries[3].text.startsWith(QString(100, u'd')));
    EXPECT_TRUE(t.entries[3].text.endsWith(Transcript::shortenedMark));
}

} // namespace
