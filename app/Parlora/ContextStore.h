#pragma once

#include "ResumeText.h"

#include <QString>

#include <functional>
#include <optional>

class QObject;

// The files that shape the hub's AI answers, kept in the support folder: the
// meeting context, the answer style (a comment block the editor does not show,
// then the body it does) and the resume taken from an uploaded file. The hub
// reads them when it writes its next answer. Main thread only.
class ContextStore {
public:
    ContextStore() = delete;

    static constexpr int kResumeLimit = ResumeText::kLimit;
    // Larger files are refused before anything is read.
    static constexpr qint64 kResumeFileLimit = ResumeText::kFileLimit;
    // What the reading process may use; past these the file is refused.
    static constexpr qint64 kReaderMemoryLimit = 512 * 1024 * 1024;
    static constexpr int kReaderCpuSeconds = 20;
    static constexpr int kReaderTimeoutMs = 30000;

    struct StyleSplit {
        QString notes;
        QString body;
    };
    static StyleSplit splitStyle(const QString& text);

    static QString contextDir();
    static QString contextPath();
    static QString stylePath();
    static QString resumePath();
    static QString resumeNamePath();

    // A file as UTF-8 text; missing or not UTF-8 reads as the empty text.
    static QString read(const QString& path);
    // Replaces the whole file atomically (0600); on failure the error text.
    static bool write(const QString& path, const QString& text, QString* error);

    struct Loaded {
        QString context;
        QString styleBody;
        QString resumeLabel;
    };
    // What the editors and the resume label show (after seeding the
    // vocabulary, so that the answer style exists).
    static Loaded load();

    // Saves the two editors, writing only what changed. False with the text
    // for the line beside Save when something could not be written.
    static bool save(const QString& contextText, const QString& styleText, QString* message);

    struct Upload {
        enum class Result { added, noText, failed, refused } result;
        // The text for the line beside Save (added, failed), or the alert's
        // message (refused).
        QString message;
        // The alert's informative text (refused).
        QString information;
    };
    // Reads the file in parlora-extract, a process of its own bounded in
    // memory and time, and saves its text as the resume. `done` runs once, on
    // the main thread, unless the returned job is deleted first (which stops
    // the reading). The job is a child of `parent` and deletes itself after
    // `done`.
    static QObject* uploadResume(const QString& path, QObject* parent,
                                 std::function<void(const Upload&)> done);
    // Deletes the resume files; the text for the line beside Save.
    static QString removeResume();
    static QString resumeLabel();

    // The plain text of a resume file by its extension, or none.
    static std::optional<QString> extractText(const QString& path);

    // The alert for a file without usable text.
    static QString noTextMessage();
    static QString noTextInformation();
};
