/*
 * Keeps the meeting context, the answer style and the resume as text files, and turns them into
 * what the editors and the resume label show. Loading and saving go through read() and write(),
 * with splitStyle() separating the style file's hidden notes from the body that can be edited. An
 * uploaded resume takes a longer path: the file is checked, a child process extracts its text, and
 * the exit code decides whether that text is saved or a refusal is reported. Every outcome of an
 * upload passes through one callback, after which the job object deletes itself together with its
 * process and timer. Nothing is cached, so each call works from what is on disk at that moment.
 */
#include "ContextStore.h"

#include "RegularFile.h"

#include "DocumentImport.h"
#include "ProcessLimits.h"
#include "Resources.h"
#include "ResumeText.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <QTimer>

#include <filesystem>
#include <system_error>

namespace {

const QString kUsedNext = QStringLiteral(" \u2014 used from the next answer");

bool isBlank(const QString& line)
{
    // An empty line counts as blank, since the loop finds nothing against it. Only spaces and tabs
    // are accepted, so a line holding a carriage return is not blank.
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
    // create_directories also returns false without an error when there was nothing left to
    // create, so only a false result together with an error code is a failure.
    if (!std::filesystem::create_directories(folder, ec) && ec) {
        if (error)
            *error = QString::fromStdString(ec.message());
        return false;
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    return true;
}

} // namespace

// Lines go to the notes until the first body line; from then on the body takes the rest, and a
// later line starting with # goes to neither part. Example: "# tone", "", "Be brief.", "# x", "Use
// lists." gives the notes "# tone" plus the blank line, and the body "Be brief.\nUse lists.".
// Without any notes the first line already starts the body, even a blank one, which the final trim
// removes.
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
    // A file that is not valid UTF-8 gives the same empty text as a missing one, so callers can't
    // tell the two apart: resumeLabel() shows "No resume" for both.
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
    // The permissions are narrowed before any text is written, so the content is at no time in a
    // file that others may read.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = text.toUtf8();
    // A short write skips the commit, so the previous file stays in place untouched; only commit()
    // puts the new content under the real name.
    if (f.write(bytes) != bytes.size() || !f.commit()) {
        // The error text is taken before cancelWriting(), which sets an error of its own and would
        // hide the real cause.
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

// The two texts are compared and written one after the other, context first. When the style can't
// be written, a context already written stays saved although the result is false. The message is
// set only on failure.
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
    // Both sides are trimmed, because the stored file ends in a line break that the editor's text
    // may lack; a plain comparison would rewrite the file at every save.
    if (newContext != read(contextPath()).trimmed()) {
        // An emptied editor stores an empty file, not a lone line break.
        const QString content = newContext.isEmpty() ? QString() : newContext + QLatin1Char('\n');
        if (!write(contextPath(), content, &error))
            return fail();
    }
    // The style file is read again here, because the editor holds only the body: the notes have to
    // be taken from disk and put back, or saving would erase them.
    const StyleSplit style = splitStyle(read(stylePath()));
    const QString newBody = styleText.trimmed();
    if (newBody == style.body)
        return true;
    const QString notes = style.notes.trimmed();
    // Notes "# tone" and body "Be brief." are written as "# tone", a blank line, then "Be brief."
    // and a line break. splitStyle() reads that back as the same body, so saving again changes
    // nothing.
    const QString content = (notes.isEmpty() ? QString() : notes + QStringLiteral("\n\n")) + newBody
                            + QLatin1Char('\n');
    if (!write(stylePath(), content, &error))
        return fail();
    return true;
}

QObject* ContextStore::uploadResume(const QString& path, QObject* parent,
                                    std::function<void(const Upload&)> done)
{
    // The job owns the process and the timer and is the context of every connection. Deleting it
    // early therefore ends the reader and drops the handlers, and `done` is then not called.
    auto* job = new QObject(parent);
    auto finish = [job, done = std::move(done)](const Upload& upload) {
        done(upload);
        job->deleteLater();
    };
    // Refusals found before the reader starts are delivered from the event loop, so the caller has
    // the returned job in hand before `done` runs. Deleting the job first cancels the delivery.
    auto finishLater = [job, finish](const Upload& upload) {
        QTimer::singleShot(0, job, [finish, upload] { finish(upload); });
    };

    // Only a regular file (also behind a link): a pipe would never end, a
    // device never stop giving bytes.
    const QString target = QFileInfo(path).canonicalFilePath();
    const RegularFile file = RegularFile::open(QFile::encodeName(target).toStdString(), uint64_t(kResumeFileLimit));
    // An oversized file also fails to open, so it is let through here to get its own message
    // below.
    if (!file && file.status() != RegularFile::Status::tooLarge) {
        finishLater({Upload::Result::refused, QStringLiteral("Parlora can't read that as a file"),
                     QStringLiteral("Choose a document saved on this computer: PDF, Word, RTF or text.")});
        return job;
    }
    if (file.status() == RegularFile::Status::tooLarge) {
        finishLater({Upload::Result::refused, QStringLiteral("That file is too large for a resume"),
                     QStringLiteral("Parlora reads resume files up to 16 MB. Save a shorter copy and upload that.")});
        return job;
    }

    // The document is read by a process of ours with bounded memory and CPU
    // time: a file that inflates without end ends that process, not the app.
    auto* reader = new QProcess(job);
    reader->setProgram(Resources::extractBinary());
    reader->setArguments({path});
    reader->setStandardInputFile(QProcess::nullDevice());
    reader->setStandardErrorFile(QProcess::nullDevice());
    // This runs in the child between fork and exec, so the limits bind the reader alone and not
    // the app. Only calls that are allowed at that point may be added.
    reader->setChildProcessModifier([] {
        ProcessLimits::restrict(kReaderMemoryLimit, kReaderCpuSeconds);
    });
    auto output = std::make_shared<QByteArray>();
    auto stopped = std::make_shared<QString>();
    // The text is at most 12000 characters; more output is no resume.
    constexpr qsizetype kOutputLimit = 4 * 1024 * 1024;
    QObject::connect(reader, &QProcess::readyReadStandardOutput, job, [reader, output, stopped] {
        *output += reader->readAllStandardOutput();
        // The first reason to stop is kept: a reader killed for too much output must not be
        // reported later as too slow, or the other way round.
        if (output->size() > kOutputLimit && stopped->isEmpty()) {
            *stopped = QStringLiteral("It holds more text than a resume can.");
            reader->kill();
        }
    });
    auto* timeout = new QTimer(job);
    timeout->setSingleShot(true);
    QObject::connect(timeout, &QTimer::timeout, job, [reader, stopped] {
        if (stopped->isEmpty())
            *stopped = QStringLiteral("Reading it took too long.");
        reader->kill();
    });
    auto unreadable = [](const QString& reason) {
        return Upload{Upload::Result::refused, QStringLiteral("This file could not be read"),
                      reason + QStringLiteral(" Export it as Word or text, or copy the text into a .txt "
                                              "file, and upload that.")};
    };
    // A process that failed to start emits no finished signal, so it is answered here. Other
    // errors, such as a crash, are left to the finished handler; answering them here too would
    // call `done` twice.
    QObject::connect(reader, &QProcess::errorOccurred, job, [finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish({Upload::Result::refused, QStringLiteral("This file could not be read"),
                    QStringLiteral("Parlora's document reader could not be started. Install Parlora again.")});
    });
    QObject::connect(
        reader, &QProcess::finished, job,
        [reader, output, stopped, timeout, finish, unreadable, path](int code, QProcess::ExitStatus status) {
            // What is still in the pipe is collected first and the limit is tested again, as the
            // last output may not have been announced by a signal of its own.
            timeout->stop();
            *output += reader->readAllStandardOutput();
            if (stopped->isEmpty() && output->size() > kOutputLimit)
                *stopped = QStringLiteral("It holds more text than a resume can.");
            // This test has to come before the one for a crash: kill() also ends the process with
            // CrashExit, and the recorded reason is the more exact one.
            if (!stopped->isEmpty())
                return finish(unreadable(*stopped));
            if (status == QProcess::CrashExit)
                return finish(unreadable(QStringLiteral("Reading it needed more memory or time than Parlora allows.")));
            // The reader's exit codes: 0 is the full text, 3 is text cut to the limit, 4 is no
            // usable text, 5 is a PDF with a password. Every other code is reported as a damaged
            // or unknown document.
            switch (code) {
            case 0:
            case 3:
                break;
            case 4:
                return finish({Upload::Result::noText, {}, {}});
            case 5:
                return finish({Upload::Result::refused, QStringLiteral("That PDF is protected with a password"),
                               QStringLiteral("Save a copy without the password, or export it as Word or "
                                              "text, and upload that.")});
            default:
                return finish(unreadable(QStringLiteral("It is damaged or not a document Parlora reads.")));
            }
            // Invalid bytes become replacement characters here, so the stored file is valid UTF-8,
            // as read() requires.
            const QString text = QString::fromUtf8(*output);
            const QString note = code == 3 ? QStringLiteral(" (shortened to fit)") : QString();
            QString error;
            if (!makeFolder(contextDir(), &error)
                || !write(resumePath(), text + QLatin1Char('\n'), &error)
                || !write(resumeNamePath(), QFileInfo(path).fileName(), &error))
                return finish({Upload::Result::failed, QStringLiteral("Could not save the resume: ") + error, {}});
            finish({Upload::Result::added, QStringLiteral("Resume added") + note + kUsedNext, {}});
        });
    reader->start(QIODevice::ReadOnly);
    // The clock covers a reader that waits without using CPU time, which the CPU limit alone would
    // not end.
    timeout->start(kReaderTimeoutMs);
    return job;
}

QString ContextStore::removeResume()
{
    QFile::remove(resumePath());
    QFile::remove(resumeNamePath());
    return QStringLiteral("Resume removed");
}

// Builds a label such as "cv.pdf · 420 words". The word "resume" stands in when the name file
// can't be opened or isn't UTF-8. Whether there is a resume depends on the text alone, so a name
// file left without its text still gives "No resume".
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
    // A word is a run of characters that aren't white space, so "C++ and Qt" counts as 3. The
    // Unicode option makes a no-break space separate words too.
    static const QRegularExpression word(QStringLiteral("\\S+"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    qsizetype words = 0;
    for (auto it = word.globalMatch(text); it.hasNext(); it.next())
        ++words;
    return name + QStringLiteral(" \u00B7 ") + QString::number(words) + QStringLiteral(" words");
}

std::optional<QString> ContextStore::extractText(const QString& path)
{
    return ResumeText::extract(path);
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
