#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QString>
#include <QTextBlockFormat>
#include <QTextCharFormat>

struct TranscriptEntry;
class QTextCursor;
class QTextDocument;

// Linear mix of the colour's components toward white by the fraction.
QColor blendedWithWhite(const QColor& color, qreal fraction);

// Sizes are in points, one point being one device-independent pixel, the
// unit of widget geometry. Qt's own point is 4/3 of that at 96 dpi.
qreal qtPointSize(qreal points);
qreal pointsOf(const QFont& font);
// The proportional or monospaced system font at a size and weight.
QFont systemFont(qreal points, QFont::Weight weight);
QFont monospacedSystemFont(qreal points, QFont::Weight weight);

enum class ParagraphKind { plain, snippet, answer, code, notice };

// Head indent and spacing of a paragraph kind. Line breaking is the
// document's: at word boundaries, within a word only when it does not fit.
QTextBlockFormat paragraphFormat(ParagraphKind kind);

struct StyledRun {
    int start = 0;
    int length = 0;
    QTextCharFormat format; // font, foreground, optional background
    ParagraphKind paragraph = ParagraphKind::plain;
};

// Text with its runs of style, as the overlay shows it.
struct StyledText {
    QString text;
    QList<StyledRun> runs;

    void append(const QString& piece, const QTextCharFormat& format,
                ParagraphKind paragraph = ParagraphKind::plain);
    int length() const { return int(text.size()); }
    bool isEmpty() const { return text.isEmpty(); }
    // The run that covers the offset, or null.
    const StyledRun* runAt(int offset) const;
};

struct AnswerSegment {
    bool code = false;
    QString lang;
    QString text;

    bool operator==(const AnswerSegment&) const = default;
};

namespace TextFormatting {

// One entry's piece.
StyledText textFor(const TranscriptEntry& entry, qreal fontSize);
// The partial words with their cursor, the waiting placeholder, or nothing.
StyledText liveText(const QString& partial, bool hasEntries, qreal fontSize,
                    const QString& appMode);
// An answer split into prose and fenced code blocks.
QList<AnswerSegment> answerSegments(const QString& answer);

// Writing styled text into a document used as the overlay's text storage.
// Glyphs are stored with a transparent foreground: the transcript view draws
// every glyph itself, outlined, in the colour kept under fillColorProperty.
constexpr int fillColorProperty = QTextFormat::UserProperty + 1;
constexpr int paragraphProperty = QTextFormat::UserProperty + 2;
constexpr int outlineWidthProperty = QTextFormat::UserProperty + 3;

// Inserts at the cursor and answers how many storage units were added.
int insertStyled(QTextCursor& cursor, const StyledText& text);
// Re-derives the paragraph format of every block touching [from, to] from
// the style of its first character.
void refreshParagraphs(QTextDocument* document, int from, int to);
// Length of the document's text, without its closing block separator.
int storageLength(const QTextDocument* document);

} // namespace TextFormatting
