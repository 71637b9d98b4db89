/*
 * Keeps the transcript's list of entries within fixed bounds. Lines and snippets are stripped of
 * outer white space, stored texts are shortened by bounded(), and each new entry is appended,
 * counted in appendCount and followed by trim(), which drops the oldest. revise() and upsertAI()
 * look from the newest entry back and replace a match in place, without counting it. An index they
 * return holds only until a later trim() shifts the list.
 */
#include "Transcript.h"

#include <algorithm>

namespace {

// Unicode White_Space: spaces of every width, tab and the line breaks.
bool isWhiteSpaceOrLineBreak(char32_t c)
{
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Narrower than the test above: tabs and no-break spaces are not in it, so strippedTrailing()
// stops at them.
bool isSpaceOrLineBreak(char32_t c)
{
    switch (c) {
    case 0x0020: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0085: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

// Code point ending at position end (exclusive), and its length in UTF-16 units.
char32_t codePointBefore(const QString& s, qsizetype end, int* units)
{
    // The end must be at least 1. A surrogate without its partner is returned as it is, as one
    // unit.
    const QChar last = s.at(end - 1);
    if (last.isLowSurrogate() && end >= 2 && s.at(end - 2).isHighSurrogate()) {
        *units = 2;
        return QChar::surrogateToUcs4(s.at(end - 2), last);
    }
    *units = 1;
    return last.unicode();
}

char32_t codePointAt(const QString& s, qsizetype pos, int* units)
{
    const QChar first = s.at(pos);
    if (first.isHighSurrogate() && pos + 1 < s.size() && s.at(pos + 1).isLowSurrogate()) {
        *units = 2;
        return QChar::surrogateToUcs4(first, s.at(pos + 1));
    }
    *units = 1;
    return first.unicode();
}

bool isCombiningMark(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

} // namespace

const QString Transcript::shortenedMark = QStringLiteral(" \u2026 (shortened)");

QString Transcript::bounded(const QString& text)
{
    // The longest start within the length that does not split a pair of
    // surrogates, without the combining marks beyond the limit on one
    // character.
    QString kept;
    // The stretch from copied to pos is accepted but not yet in kept. It is moved there only when
    // a mark is dropped or at the end, so a text that needs no change is returned without being
    // rebuilt.
    qsizetype pos = 0, copied = 0, length = 0;
    int marks = 0;
    bool shortened = false;
    while (pos < text.size()) {
        int units = 0;
        const bool mark = isCombiningMark(codePointAt(text, pos, &units));
        // Only an unbroken row of marks counts, as any other character sets the counter back to 0.
        // A dropped mark uses up none of the length.
        if (mark && marks >= maxCombiningMarks) {
            kept += QStringView(text).sliced(copied, pos - copied);
            pos += units;
            copied = pos;
            shortened = true;
            continue;
        }
        // With one unit left, a surrogate pair needs two and is left out whole. The shortening
        // mark is added on top of maxTextLength.
        if (length + units > maxTextLength) {
            shortened = true;
            break;
        }
        marks = mark ? marks + 1 : 0;
        length += units;
        pos += units;
    }
    if (!shortened)
        return text;
    kept += QStringView(text).sliced(copied, pos - copied);
    return kept + shortenedMark;
}

TranscriptEntry TranscriptEntry::line(qint64 id, const QString& text)
{
    TranscriptEntry e;
    e.kind = Kind::line;
    e.id = id;
    e.text = text;
    return e;
}

TranscriptEntry TranscriptEntry::snippet(const QString& text, const QString& label)
{
    TranscriptEntry e;
    e.kind = Kind::snippet;
    e.text = text;
    e.label = label;
    return e;
}

TranscriptEntry TranscriptEntry::ai(qint64 id, const QString& question, const QString& answer,
                                    const QString& state)
{
    TranscriptEntry e;
    e.kind = Kind::ai;
    e.id = id;
    e.question = question;
    e.answer = answer;
    e.state = state;
    return e;
}

// Compares only the fields its kind uses, so the id of a snippet plays no part.
bool TranscriptEntry::operator==(const TranscriptEntry& o) const
{
    if (kind != o.kind)
        return false;
    switch (kind) {
    case Kind::line:
        return id == o.id && text == o.text;
    case Kind::snippet:
        return text == o.text && label == o.label && notice == o.notice;
    case Kind::ai:
        return id == o.id && question == o.question && answer == o.answer && state == o.state;
    }
    return false;
}

QString Transcript::trimmed(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    int units = 0;
    while (begin < end && isWhiteSpaceOrLineBreak(codePointAt(text, begin, &units)))
        begin += units;
    while (end > begin && isWhiteSpaceOrLineBreak(codePointBefore(text, end, &units)))
        end -= units;
    return text.mid(begin, end - begin);
}

// The start is left alone, so the first line of a snippet keeps its indentation.
QString Transcript::strippedTrailing(const QString& text)
{
    qsizetype end = text.size();
    int units = 0;
    while (end > 0 && isSpaceOrLineBreak(codePointBefore(text, end, &units)))
        end -= units;
    return text.left(end);
}

void Transcript::addFinal(const QString& text, qint64 id)
{
    const QString clean = trimmed(text);
    // A blank text changes nothing at all: the partial words stay on show as well.
    if (clean.isEmpty())
        return;
    entries.append(TranscriptEntry::line(id, bounded(clean)));
    ++appendCount;
    trim();
    partial.clear();
}

// Gives the index of the changed line. Blank text, or an id whose line has already been trimmed
// away, gives none and leaves the list as it is.
std::optional<int> Transcript::revise(qint64 id, const QString& text)
{
    const QString clean = trimmed(text);
    if (clean.isEmpty())
        return std::nullopt;
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        // The kind is tested along with the id, so an AI entry with the same number is not
        // overwritten.
        if (entries[i].isLine() && entries[i].id == id) {
            entries[i] = TranscriptEntry::line(id, bounded(clean));
            return int(i);
        }
    }
    return std::nullopt;
}

void Transcript::addSnippet(const QString& text, const QString& label)
{
    const QString clean = strippedTrailing(text);
    if (clean.isEmpty())
        return;
    entries.append(TranscriptEntry::snippet(bounded(clean), bounded(label)));
    ++appendCount;
    trim();
    partial.clear();
}

void Transcript::addNotice(const QString& text)
{
    // The counter shows whether a snippet was added; the size of the list would not, since at
    // maxEntries an append and its trim leave it the same. Without this test a blank notice would
    // mark some earlier entry.
    const quint64 before = appendCount;
    addSnippet(text, QStringLiteral("Parlora"));
    if (appendCount != before)
        entries.last().notice = true;
}

Transcript::Upsert Transcript::upsertAI(qint64 id, const std::optional<QString>& question,
                                        const std::optional<QString>& answer, const QString& state)
{
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        const TranscriptEntry& old = entries[i];
        if (old.isAI() && old.id == id) {
            // A question or answer that is not given keeps its old value, while a given empty
            // string replaces it. The new entry is complete before the assignment overwrites the
            // one that old refers to.
            entries[i] = TranscriptEntry::ai(id, question ? bounded(*question) : old.question,
                                             answer ? bounded(*answer) : old.answer, bounded(state));
            return {int(i), false};
        }
    }
    entries.append(TranscriptEntry::ai(id, bounded(question.value_or(QString())),
                                       bounded(answer.value_or(QString())), bounded(state)));
    ++appendCount;
    trim();
    // Taken after trim(), which removes from the front, so the new entry is still the last.
    return {int(entries.size()) - 1, true};
}

void Transcript::trim()
{
    if (entries.size() > maxEntries)
        entries.remove(0, entries.size() - maxEntries);
}
