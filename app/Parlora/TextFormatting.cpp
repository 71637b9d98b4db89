/*
 * Turns transcript entries and the live partial words into styled runs, and writes such runs into
 * a QTextDocument. textFor() and liveText() build a StyledText; insertStyled() inserts it with its
 * colour, paragraph kind and outline width kept as character properties. refreshParagraphs() reads
 * the kind back and sets the margins, so it has to run after the insertion, which applies no
 * paragraph format of its own.
 */
#include "TextFormatting.h"

#include "SystemColors.h"
#include "Transcript.h"

#include <QFontDatabase>
#include <QPen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

QColor blendedWithWhite(const QColor& color, qreal fraction)
{
    const QColor c = color.toRgb();
    auto mix = [fraction](qreal v) { return v + (1.0 - v) * fraction; };
    return QColor::fromRgbF(float(mix(c.redF())), float(mix(c.greenF())),
                            float(mix(c.blueF())), c.alphaF());
}

// A size of 16 gives 12 Qt points. pointsOf() undoes this for sizes of 1 and above; smaller ones
// have been raised to 1 and come back as 1.
qreal qtPointSize(qreal points)
{
    // Qt refuses sizes of zero or less; keep the smallest drawable size.
    return std::max(points, 1.0) * 0.75;
}

qreal pointsOf(const QFont& font)
{
    // Holds only for fonts sized in points, as the two functions below make them: pointSizeF() is
    // -1 for a font sized in pixels.
    return font.pointSizeF() / 0.75;
}

QFont systemFont(qreal points, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(qtPointSize(points));
    font.setWeight(weight);
    return font;
}

QFont monospacedSystemFont(qreal points, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSizeF(qtPointSize(points));
    font.setWeight(weight);
    return font;
}

QTextBlockFormat paragraphFormat(ParagraphKind kind)
{
    QTextBlockFormat f;
    qreal indent = 0, before = 0, after = 0;
    switch (kind) {
    case ParagraphKind::plain: break;
    case ParagraphKind::snippet:
    case ParagraphKind::notice: indent = 10; before = 4; after = 4; break;
    case ParagraphKind::answer: indent = 10; before = 0; after = 2; break;
    case ParagraphKind::code: indent = 18; break;
    }
    // Head indent and first-line head indent are equal: a plain left margin.
    f.setLeftMargin(indent);
    f.setTextIndent(0);
    f.setTopMargin(before);
    f.setBottomMargin(after);
    // The kind is part of the format, so snippet and notice blocks compare as different although
    // their margins are equal.
    f.setProperty(TextFormatting::paragraphProperty, int(kind));
    return f;
}

// The start is taken before the text grows, so runs added here lie end to end without gaps.
// Skipping an empty piece keeps runs of length zero out of the list.
void StyledText::append(const QString& piece, const QTextCharFormat& format,
                        ParagraphKind paragraph)
{
    if (piece.isEmpty())
        return;
    runs.append(StyledRun{int(text.size()), int(piece.size()), format, paragraph});
    text += piece;
}

// The end is exclusive: a run with start 0 and length 3 covers offsets 0 to 2, and offset 3
// belongs to the next run. An offset at or past the end of the text gives null.
const StyledRun* StyledText::runAt(int offset) const
{
    for (const StyledRun& r : runs)
        if (offset >= r.start && offset < r.start + r.length)
            return &r;
    return nullptr;
}

namespace {

const QColor kWhite(255, 255, 255);

QTextCharFormat style(const QFont& font, const QColor& foreground,
                      const QColor& background = QColor())
{
    QTextCharFormat f;
    // Writes out every font property, not just those set explicitly, so a run does not take the
    // rest from the document's default font.
    f.setFont(font, QTextCharFormat::FontPropertiesAll);
    f.setForeground(foreground);
    // An invalid colour, the default argument, means no background at all.
    if (background.isValid())
        f.setBackground(background);
    return f;
}

QColor withAlpha(QColor c, qreal alpha)
{
    c.setAlphaF(float(alpha));
    return c;
}

// Spaces and tabs at both ends; line breaks stay.
QString trimmedOfSpaces(const QString& s)
{
    auto isSpace = [](QChar c) {
        return c == u'\t' || c.category() == QChar::Separator_Space;
    };
    qsizetype b = 0, e = s.size();
    while (b < e && isSpace(s.at(b)))
        ++b;
    while (e > b && isSpace(s.at(e - 1)))
        --e;
    return s.mid(b, e - b);
}

} // namespace

namespace TextFormatting {

// Every kind ends in a line break, so the next entry starts in a paragraph of its own. Smaller
// sizes are taken off fs with a floor: at fs 12 a snippet's body would be 9 and its caption 6, and
// both become 10.
StyledText textFor(const TranscriptEntry& entry, qreal fs)
{
    StyledText out;
    switch (entry.kind) {
    case TranscriptEntry::Kind::line:
        out.append(entry.text + QStringLiteral("\n\n"),
                   style(systemFont(fs, QFont::Medium), kWhite));
        break;
    case TranscriptEntry::Kind::snippet: {
        const QString caption = entry.label.isEmpty() ? QStringLiteral("snippet") : entry.label;
        out.append(caption + u'\n',
                   style(systemFont(std::max(fs - 6, 10.0), QFont::DemiBold), kWhite));
        // A notice is prose in the overlay's own font, wrapped at words.
        const QFont body = entry.notice ? systemFont(std::max(fs - 3, 10.0), QFont::Normal)
                                        : monospacedSystemFont(std::max(fs - 3, 10.0), QFont::Normal);
        out.append(entry.text + QStringLiteral("\n\n"),
                   style(body, kWhite, withAlpha(Qt::black, 0.55)),
                   entry.notice ? ParagraphKind::notice : ParagraphKind::snippet);
        break;
    }
    case TranscriptEntry::Kind::ai: {
        const bool isError = entry.state == QLatin1String("error");
        const QColor accent = isError ? SystemColors::red() : SystemColors::blue();
        out.append(QStringLiteral("AI \u25B8 ") + entry.question + u'\n',
                   style(systemFont(std::max(fs - 5, 10.0), QFont::DemiBold),
                         blendedWithWhite(accent, 0.35)),
                   ParagraphKind::answer);

        // The answer's own colours do not depend on the error state, which shows only in the
        // heading. While thinking, the text is dimmed to 60 % opacity.
        const QTextCharFormat prose =
            style(systemFont(std::max(fs - 1, 10.0), QFont::Medium),
                  entry.state == QLatin1String("thinking") ? withAlpha(kWhite, 0.6) : kWhite,
                  withAlpha(SystemColors::blue(), 0.18));
        const QTextCharFormat caption =
            style(systemFont(std::max(fs - 7, 9.0), QFont::DemiBold),
                  blendedWithWhite(SystemColors::blue(), 0.4));
        const QTextCharFormat code =
            style(monospacedSystemFont(std::max(fs - 4, 10.0), QFont::Normal), kWhite,
                  withAlpha(Qt::black, 0.6));

        // An empty answer is shown as an ellipsis, so the heading has a body below it before any
        // words arrive.
        const QString answer = entry.answer.isEmpty() ? QStringLiteral("\u2026") : entry.answer;
        const QList<AnswerSegment> segments = answerSegments(answer);
        for (const AnswerSegment& seg : segments) {
            // Code goes in exactly as split, since its indentation and blank lines matter; only
            // prose is trimmed.
            if (seg.code) {
                out.append((seg.lang.isEmpty() ? QStringLiteral("code") : seg.lang) + u'\n',
                           caption, ParagraphKind::code);
                out.append(seg.text + u'\n', code, ParagraphKind::code);
            } else {
                out.append(seg.text.trimmed() + u'\n', prose, ParagraphKind::answer);
            }
        }
        // The typing cursor needs a segment to follow. An answer of nothing but blank lines has
        // none and gets no cursor.
        if (!segments.isEmpty() && entry.state == QLatin1String("streaming"))
            out.append(QStringLiteral("\u258D\n"), prose, ParagraphKind::answer);
        out.append(QStringLiteral("\n"), prose, ParagraphKind::answer);
        break;
    }
    }
    return out;
}

// Partial words take precedence over the placeholder. With entries present and no partial words
// the result is empty.
StyledText liveText(const QString& partial, bool hasEntries, qreal fs, const QString& appMode)
{
    StyledText out;
    if (!partial.isEmpty()) {
        out.append(partial, style(systemFont(fs, QFont::Medium), kWhite));
        out.append(QStringLiteral(" \u258D"), style(systemFont(fs, QFont::Medium), SystemColors::green()));
    } else if (!hasEntries) {
        const QString placeholder = appMode == QLatin1String("autoai")
            ? QStringLiteral("Auto AI \u2014 listening to this computer's meeting audio\u2026")
            : QStringLiteral("Waiting for the recording device\u2026");
        out.append(placeholder, style(systemFont(fs - 3, QFont::Normal), kWhite));
    }
    return out;
}

// Goes line by line, each fence line switching between prose and code. "Hi", "```py", "x = 1",
// "```", "Bye" gives prose "Hi", code "x = 1" with language "py", and prose "Bye". The fence lines
// themselves are dropped.
QList<AnswerSegment> answerSegments(const QString& answer)
{
    QList<AnswerSegment> segments;
    QStringList prose;
    bool inCode = false;
    QString lang;
    QStringList codeLines;

    auto flushProse = [&] {
        if (!prose.isEmpty()) {
            segments.append(AnswerSegment{false, QString(), prose.join(u'\n')});
            prose.clear();
        }
    };

    const QStringList lines = answer.split(u'\n');
    for (const QString& line : lines) {
        const QString trimmed = trimmedOfSpaces(line);
        if (trimmed.startsWith(QLatin1String("```"))) {
            if (inCode) {
                segments.append(AnswerSegment{true, lang, codeLines.join(u'\n')});
                codeLines.clear();
                inCode = false;
            } else {
                // Prose gathered so far must be stored before the code, or the segments would come
                // out of order.
                flushProse();
                inCode = true;
                lang = trimmedOfSpaces(trimmed.mid(3));
            }
        } else if (inCode) {
            codeLines.append(line);
        } else {
            prose.append(line);
        }
    }
    // A block still open at the end, as happens while an answer streams in, counts as code up to
    // there. Prose was flushed when the block opened, so the flush below then adds nothing.
    if (inCode)
        segments.append(AnswerSegment{true, lang, codeLines.join(u'\n')});
    flushProse();

    // Drops the blank stretches between or around code blocks. Blank lines inside a prose segment
    // survive, and so does an empty code block.
    segments.erase(std::remove_if(segments.begin(), segments.end(),
                                  [](const AnswerSegment& s) {
                                      return !s.code && s.text.trimmed().isEmpty();
                                  }),
                   segments.end());
    return segments;
}

int insertStyled(QTextCursor& cursor, const StyledText& text)
{
    // The count is the distance the cursor moved. A line break becomes a block separator, which
    // also takes one unit.
    const int start = cursor.position();
    for (const StyledRun& run : text.runs) {
        QTextCharFormat f = run.format;
        // The real colour is saved from the run's own format, because the foreground is made
        // transparent below. The outline grows with the font: size 20 gives a width of 2.6.
        f.setProperty(fillColorProperty, run.format.foreground().color());
        f.setProperty(paragraphProperty, int(run.paragraph));
        f.setProperty(outlineWidthProperty, 0.13 * pointsOf(run.format.font()));
        f.setForeground(QColor(0, 0, 0, 0));
        cursor.insertText(text.text.mid(run.start, run.length), f);
    }
    return cursor.position() - start;
}

// The end is inclusive: a block that starts exactly at it is refreshed too.
void refreshParagraphs(QTextDocument* document, int from, int to)
{
    QTextCursor cursor(document);
    for (QTextBlock block = document->findBlock(from);
         block.isValid() && block.position() <= to; block = block.next()) {
        // The style of the first character rules the paragraph; an empty
        // block's only character is its closing separator.
        ParagraphKind kind = ParagraphKind::plain;
        // Qt keeps a separator's character format as that of the block after it, hence the look at
        // the next block when this one is empty. An empty last block has no such neighbour and
        // stays plain.
        if (!block.begin().atEnd())
            kind = ParagraphKind(block.begin().fragment().charFormat().intProperty(paragraphProperty));
        else if (block.next().isValid())
            kind = ParagraphKind(block.next().charFormat().intProperty(paragraphProperty));
        const QTextBlockFormat wanted = paragraphFormat(kind);
        // Setting a block format counts as a change to the document and brings on new layout, so
        // blocks that already match are left alone.
        if (block.blockFormat() != wanted) {
            cursor.setPosition(block.position());
            cursor.setBlockFormat(wanted);
        }
    }
}

// Qt counts the closing separator even in an empty document, which therefore has a count of 1 and
// a length of 0 here.
int storageLength(const QTextDocument* document)
{
    return document->characterCount() - 1;
}

} // namespace TextFormatting
