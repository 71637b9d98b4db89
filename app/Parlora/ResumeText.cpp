/*
 * Turns a resume file into trimmed text of limited length. read() sorts out locked PDFs, has
 * extract() choose a reader by extension or, failing that, by the leading bytes, and then shortens
 * the result with firstCharacters(). extract() uses the same function and limit to tell when a PDF
 * has given enough.
 */
#include "ResumeText.h"

#include "DocumentImport.h"

#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>

namespace ResumeText {

// Steps over grapheme boundaries, so a character made of several code units counts once and is not
// split. With count 3, "abc" comes back whole with *cut false, and "abcd" gives "abc" with *cut
// true.
QString firstCharacters(const QString& text, int count, bool* cut)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) {
            *cut = false;
            return text;
        }
        end = next;
    }
    *cut = end < text.size();
    return text.left(end);
}

std::optional<QString> extract(const QString& path)
{
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("pdf")) {
        // Pages past the ones that fill the resume add nothing.
        return DocumentImport::pdfText(path, [](const QString& text) {
            // Trimmed as read() does it, so blank space at the ends does not use up the limit.
            bool cut = false;
            firstCharacters(text.trimmed(), kLimit, &cut);
            return cut;
        });
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The one extra byte tells a file of exactly kFileLimit, which passes, from a longer one,
    // without reading the longer one whole.
    const QByteArray bytes = f.read(kFileLimit + 1);
    if (bytes.size() > kFileLimit)
        return std::nullopt;
    if (ext == QLatin1String("txt") || ext == QLatin1String("md") || ext == QLatin1String("text"))
        return DocumentImport::utf8Text(bytes);
    if (ext == QLatin1String("docx"))
        return DocumentImport::docxText(path);
    if (ext == QLatin1String("rtf"))
        return DocumentImport::rtfText(bytes);
    if (ext == QLatin1String("doc")) {
        // Word 97 files that are RTF inside (a common export) read as such.
        return DocumentImport::rtfText(bytes);
    }
    // Other files: what their content says they are.
    if (bytes.startsWith("{\\rtf"))
        return DocumentImport::rtfText(bytes);
    if (bytes.startsWith("PK\x03\x04"))
        return DocumentImport::docxText(path);
    const QByteArray head = bytes.left(512).trimmed().toLower();
    if (head.startsWith("<!doctype html") || head.startsWith("<html"))
        return DocumentImport::htmlText(bytes);
    return DocumentImport::utf8Text(bytes);
}

Read read(const QString& path)
{
    // Starts as noText, which is what each return that sets no other kind reports.
    Read result;
    if (QFileInfo(path).suffix().toLower() == QLatin1String("pdf") && DocumentImport::pdfIsLocked(path)) {
        result.kind = Read::Kind::locked;
        return result;
    }
    const std::optional<QString> extracted = extract(path);
    // NUL characters are no text a resume holds.
    if (!extracted || extracted->trimmed().isEmpty() || extracted->contains(QChar(0)))
        return result;
    result.kind = Read::Kind::text;
    result.text = firstCharacters(extracted->trimmed(), kLimit, &result.cut);
    return result;
}

} // namespace ResumeText
