#pragma once

#include <QString>

#include <optional>

// The files that shape the hub's AI answers, kept in the support folder: the
// meeting context, the answer style (a comment block the editor does not show,
// then the body it does) and the resume taken from an uploaded file. The hub
// reads them when it writes its next answer. Main thread only.
class ContextStore {
public:
    ContextStore() = delete;

    static constexpr int kResumeLimit = 12000;
    // Larger files are refused before anything is read.
    static constexpr qint64 kResumeFileLimit = 16 * 1024 * 1024;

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
    static Upload uploadResume(const QString& path);
    // Deletes the resume files; the text for the line beside Save.
    static QString removeResume();
    static QString resumeLabel();

    // The plain text of a resume file by its extension, or none.
    static std::optional<QString> extractText(const QString& path);

    // The alert for a file without usable text.
    static QString noTextMessage();
    static QString noTextInformation();
};
