#include "DocumentImport.h"

#include <QStringDecoder>
#include <QTextDocumentFragment>
#include <QXmlStreamReader>

#include <archive.h>
#include <archive_entry.h>
#include <poppler-qt6.h>

#include <cctype>
#include <memory>
#include <vector>

namespace DocumentImport {

std::optional<QString> pdfText(const QString& path, const std::function<bool(const QString&)>& enough)
{
    std::unique_ptr<Poppler::Document> doc = Poppler::Document::load(path);
    if (!doc || doc->isLocked())
        return std::nullopt;
    QString text;
    for (int i = 0; i < doc->numPages(); ++i) {
        std::unique_ptr<Poppler::Page> page = doc->page(i);
        if (!page)
            continue;
        if (i > 0)
            text += QLatin1Char('\n');
        text += page->text(QRectF());
        if (enough && enough(text))
            break;
    }
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}

bool pdfIsLocked(const QString& path)
{
    std::unique_ptr<Poppler::Document> doc = Poppler::Document::load(path);
    return doc && doc->isLocked();
}

namespace {

// One member of a zip archive, at most `limit` bytes.
std::optional<QByteArray> zipMember(const QString& path, const char* member, qint64 limit)
{
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    std::optional<QByteArray> found;
    if (archive_read_open_filename(a, path.toLocal8Bit().constData(), 64 * 1024) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
            // Moving on to the next header skips this member's data, so nothing needs to be read
            // here.
            if (qstrcmp(archive_entry_pathname(entry), member) != 0)
                continue;
            QByteArray data;
            char buffer[64 * 1024];
            la_ssize_t n = 0;
            while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) {
                data.append(buffer, qsizetype(n));
                // The limit counts unpacked bytes, so a small archive that expands hugely stops
                // soon after passing it; the check after the loop then discards the data.
                if (data.size() > limit)
                    break;
            }
            // A negative count is a read error, and the part read so far is dropped.
            if (n >= 0 && data.size() <= limit)
                found = data;
            break;
        }
    }
    archive_read_free(a);
    return found;
}

} // namespace

std::optional<QString> docxText(const QString& path)
{
    const auto xml = zipMember(path, "word/document.xml", 64 * 1024 * 1024);
    if (!xml)
        return std::nullopt;
    QXmlStreamReader reader(*xml);
    QString text;
    while (!reader.atEnd()) {
        reader.readNext();
        // name() leaves out the namespace prefix, so "w:t" is compared as "t".
        const QStringView name = reader.name();
        if (reader.isStartElement()) {
            if (name == QLatin1String("t"))
                text += reader.readElementText();
            else if (name == QLatin1String("tab"))
                text += QLatin1Char('\t');
            else if (name == QLatin1String("br") || name == QLatin1String("cr"))
                text += QLatin1Char('\n');
        } else if (reader.isEndElement() && name == QLatin1String("p")) {
            text += QLatin1Char('\n');
        }
    }
    // Damaged or cut-off XML gives none instead of the text gathered up to the error.
    if (reader.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> rtfText(const QByteArray& rtf)
{
    if (!rtf.startsWith("{\\rtf"))
        return std::nullopt;
    // Groups whose text is not part of the document.
    static const QList<QByteArray> skipped = {
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "footer",
        "headerl", "headerr", "footerl", "footerr", "listtable", "listoverridetable",
        "rsidtbl", "generator", "themedata", "colorschememapping", "datastore",
        "latentstyles", "xmlnstbl", "mmathPr", "fldinst"};
    struct Group {
        bool skip = false;
        int uc = 1;
    };
    std::vector<Group> groups{Group{}};
    QString text;
    QByteArray pendingBytes;  // \'hh escapes, decoded as Windows-1252 text
    // Must run before anything is added to `text` directly, or the waiting bytes would land after
    // it.
    auto flushBytes = [&] {
        if (!pendingBytes.isEmpty()) {
            QStringDecoder decode("windows-1252");
            text += decode(pendingBytes);
            pendingBytes.clear();
        }
    };
    int skipChars = 0;
    const qsizetype n = rtf.size();
    for (qsizetype i = 0; i < n;) {
        const char c = rtf[i];
        Group& g = groups.back();
        if (c == '{') {
            flushBytes();
            // The inner group starts as a copy, so everything nested in a skipped group is skipped
            // too.
            groups.push_back(g);
            ++i;
        } else if (c == '}') {
            flushBytes();
            // The outermost state stays even if there are too many closing braces, because
            // groups.back() needs an element.
            if (groups.size() > 1)
                groups.pop_back();
            ++i;
        } else if (c == '\\') {
            ++i;
            if (i >= n)
                break;
            const char d = rtf[i];
            if (std::isalpha(static_cast<unsigned char>(d))) {
                qsizetype start = i;
                while (i < n && std::isalpha(static_cast<unsigned char>(rtf[i])))
                    ++i;
                const QByteArray word = rtf.mid(start, i - start);
                bool hasParam = false;
                int param = 0;
                start = i;
                if (i < n && (rtf[i] == '-' || std::isdigit(static_cast<unsigned char>(rtf[i])))) {
                    ++i;
                    while (i < n && std::isdigit(static_cast<unsigned char>(rtf[i])))
                        ++i;
                    param = rtf.mid(start, i - start).toInt(&hasParam);
                }
                // One space after a control word is its delimiter and not text; a second space
                // would be kept.
                if (i < n && rtf[i] == ' ')
                    ++i;
                if (word != "u")
                    flushBytes();
                if (skipped.contains(word)) {
                    // Lasts until the group closes, when the outer group's own setting applies
                    // again.
                    g.skip = true;
                } else if (word == "uc" && hasParam) {
                    g.uc = param;
                } else if (g.skip) {
                } else if (word == "par" || word == "line" || word == "sect" || word == "row") {
                    text += QLatin1Char('\n');
                } else if (word == "tab" || word == "cell") {
                    text += QLatin1Char('\t');
                } else if (word == "u" && hasParam) {
                    flushBytes();
                    // The parameter is a signed 16-bit number, so larger code units arrive
                    // negative: -4051 + 65536 gives 61485. Each escape adds one UTF-16 unit, and a
                    // character beyond 16 bits comes as two escapes in a row.
                    text += QChar(char16_t(param < 0 ? param + 65536 : param));
                    skipChars = g.uc;
                } else if (word == "emdash") {
                    text += QChar(0x2014);
                } else if (word == "endash") {
                    text += QChar(0x2013);
                } else if (word == "bullet") {
                    text += QChar(0x2022);
                } else if (word == "lquote") {
                    text += QChar(0x2018);
                } else if (word == "rquote") {
                    text += QChar(0x2019);
                } else if (word == "ldblquote") {
                    text += QChar(0x201C);
                } else if (word == "rdblquote") {
                    text += QChar(0x201D);
                }
                continue;
            }
            ++i;
            if (d == '*') {
                // Marks a group that readers may ignore if they do not know it, so its whole
                // content is left out.
                g.skip = true;
            } else if (d == '\'') {
                const bool ok = i + 2 <= n;
                const int value = ok ? rtf.mid(i, 2).toInt(nullptr, 16) : 0;
                i += 2;
                // A hex escape counts as one fallback character. Otherwise its byte waits for
                // decoding, so \'e9 becomes "é".
                if (skipChars > 0)
                    --skipChars;
                else if (!g.skip && ok)
                    pendingBytes.append(char(value));
            } else if (!g.skip) {
                flushBytes();
                if (d == '\\' || d == '{' || d == '}')
                    text += QLatin1Char(d);
                else if (d == '~')
                    text += QChar(0x00A0);
                else if (d == '\n' || d == '\r')
                    text += QLatin1Char('\n');
            }
        } else {
            ++i;
            // Raw line breaks in the source are only layout: they add no text and do not use up a
            // fallback character.
            if (c == '\r' || c == '\n')
                continue;
            if (skipChars > 0) {
                --skipChars;
                continue;
            }
            if (!g.skip)
                pendingBytes.append(c);
        }
    }
    // Text after the last brace or control word is still waiting here.
    flushBytes();
    return text;
}

std::optional<QString> htmlText(const QByteArray& html)
{
    const auto text = utf8Text(html);
    if (!text)
        return std::nullopt;
    return QTextDocumentFragment::fromHtml(*text).toPlainText();
}

std::optional<QString> utf8Text(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // call.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decode(bytes);
    if (decode.hasError())
        return std::nullopt;
    return text;
}

} // namespace DocumentImport
