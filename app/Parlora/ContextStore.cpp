#include "ContextStore.h"

#include "DocumentImport.h"
#include "Resources.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace {

const QString kUsedNext = QStringLiteral(" \u2014 used from the next answer");

bool isBlank(const QString& line)
{
    for (QChar c : line)
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t'))
            return false;
    return true;
}

// Creates `path` with any missing parents; new folders are 0700.
bool makeFolder(const QString& path, QString* error)
{
    std::error_code ec;
    const std::filesystem::path folder(path.toStdString());
    if (std::filesystem::is_directory(folder, ec))
        return true;
    if (!std::filesystem::create_directories(folder, ec) && ec) {
        if (error)
            *error = QString::fromStdString(ec.message());
        return false;
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    return true;
}

// The first `count` user-perceived characters of `text`, or all of it.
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

} // namespace

ContextStore::StyleSplit ContextStore::splitStyle(const QString& text)
{
    QStringList notes, body;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (body.isEmpty()) {
            if (line.startsWith(QLatin1Char('#')))
                notes << line;
            else if (!isBlank(line))
                body << line;
            else if (!notes.isEmpty())
                notes << line;
            else
                body << line;
        } else if (!line.startsWith(QLatin1Char('#'))) {
            body << line;
        }
    }
    return {notes.join(QLatin1Char('\n')), body.join(QLatin1Char('\n')).trimmed()};
}

QString ContextStore::contextDir()
{
    return Resources::supportDir() + QStringLiteral("/context");
}

QString ContextStore::contextPath()
{
    return contextDir() + QStringLiteral("/meeting-context.txt");
}

QString ContextStore::stylePath()
{
    return Resources::supportDir() + QStringLiteral("/vocabulary/answer-style.txt");
}

QString ContextStore::resumePath()
{
    return contextDir() + QStringLiteral("/resume.txt");
}

QString ContextStore::resumeNamePath()
{
    return contextDir() + QStringLiteral("/resume-name.txt");
}

QString ContextStore::read(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return DocumentImport::utf8Text(f.readAll()).value_or(QString());
}

bool ContextStore::write(const QString& path, const QString& text, QString* error)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = text.toUtf8();
    if (f.write(bytes) != bytes.size() || !f.commit()) {
        if (error)
            *error = f.errorString();
        f.cancelWriting();
        return false;
    }
    return true;
}

ContextStore::Loaded ContextStore::load()
{
    Resources::seedVocabularyIfNeeded();
    Loaded loaded;
    loaded.context = read(contextPath());
    loaded.styleBody = splitStyle(read(stylePath())).body;
    loaded.resumeLabel = resumeLabel();
    return loaded;
}

bool ContextStore::save(const QString& contextText, const QString& styleText, QString* message)
{
    QString error;
    auto fail = [&] {
        if (message)
            *message = QStringLiteral("Could not save: ") + error;
        return false;
    };
    if (!makeFolder(contextDir(), &error))
        return fail();
    const QString newContext = contextText.trimmed();
    if (newContext != read(contextPath()).trimmed()) {
        const QString content = newContext.isEmpty() ? QString() : newContext + QLatin1Char('\n');
        if (!write(contextPath(), content, &error))
            return fail();
    }
    const StyleSplit style = splitStyle(read(stylePath()));
    const QString newBody = styleText.trimmed();
    if (newBody == style.body)
        return true;
    const QString notes = style.notes.trimmed();
    const QString content = (notes.isEmpty() ? QString() : notes + QStringLiteral("\n\n")) + newBody
                            + QLatin1Char('\n');
    if (!write(stylePath(), content, &error))
        return fail();
    return true;
}

ContextStore::Upload ContextStore::uploadResume(const QString& path)
{
    // Only a regular file (also behind a link): a pipe would never end, a
    // device never stop giving bytes.
    const QString target = QFileInfo(path).canonicalFilePath();
    struct stat st{};
    if (target.isEmpty() || ::stat(QFile::encodeName(target).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return {Upload::Result::refused, QStringLiteral("Parlora can't read that as a file"),
                QStringLiteral("Choose a document saved on this computer: PDF, Word, RTF or text.")};
    if (st.st_size > kResumeFileLimit)
        return {Upload::Result::refused, QStringLiteral("That file is too large for a resume"),
                QStringLiteral("Parlora reads resume files up to 16 MB. Save a shorter copy and upload that."),
        };
    if (QFileInfo(path).suffix().toLower() == QLatin1String("pdf") && DocumentImport::pdfIsLocked(target))
        return {Upload::Result::refused, QStringLiteral("That PDF is protected with a password"),
                QStringLiteral("Save a copy without the password, or export it as Word or text, and upload that.")};
    const std::optional<QString> extracted = extractText(path);
    // NUL characters are no text a resume holds.
    if (!extracted || extracted->trimmed().isEmpty() || extracted->contains(QChar(0)))
        return {Upload::Result::noText, {}, {}};
    bool cut = false;
    const QString text = firstCharacters(extracted->trimmed(), kResumeLimit, &cut);
    const QString note = cut ? QStringLiteral(" (shortened to fit)") : QString();

    QString error;
    if (!makeFolder(contextDir(), &error)
        || !write(resumePath(), text + QLatin1Char('\n'), &error)
        || !write(resumeNamePath(), QFileInfo(path).fileName(), &error))
        return {Upload::Result::failed, QStringLiteral("Could not save the resume: ") + error, {}};
    return {Upload::Result::added, QStringLiteral("Resume added") + note + kUsedNext, {}};
}

QString ContextStore::removeResume()
{
    QFile::remove(resumePath());
    QFile::remove(resumeNamePath());
    return QStringLiteral("Resume removed");
}

QString ContextStore::resumeLabel()
{
    const QString text = read(resumePath());
    QString name = QStringLiteral("resume");
    QFile nameFile(resumeNamePath());
    if (nameFile.open(QIODevice::ReadOnly)) {
        if (const auto value = DocumentImport::utf8Text(nameFile.readAll()))
            name = value->trimmed();
    }
    if (text.isEmpty())
        return QStringLiteral("No resume");
    static const QRegularExpression word(QStringLiteral("\\S+"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    qsizetype words = 0;
    for (auto it = word.globalMatch(text); it.hasNext(); it.next())
        ++words;
    return name + QStringLiteral(" \u00B7 ") + QString::number(words) + QStringLiteral(" words");
}

std::optional<QString> ContextStore::extractText(const QString& path)
{
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("pdf")) {
        // Pages past the ones that fill the resume add nothing.
        return DocumentImport::pdfText(path, [](const QString& text) {
            bool cut = false;
            firstCharacters(text.trimmed(), kResumeLimit, &cut);
            return cut;
        });
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.read(kResumeFileLimit + 1);
    if (bytes.size() > kResumeFileLimit)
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

QString ContextStore::noTextMessage()
{
    return QStringLiteral("No text found in that file");
}

QString ContextStore::noTextInformation()
{
    return QStringLiteral("If it is a scanned PDF, it holds only pictures of text. Export it as Word "
                          "or text, or copy the text into a .txt file, and upload that.");
}
