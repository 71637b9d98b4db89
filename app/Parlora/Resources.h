#pragma once

#include <QString>
#include <QStringList>

// Where the app's files are: the resource root shipped with the app, the
// engine programs, and the user's support folder. Paths have no trailing "/".
class Resources {
public:
    Resources() = delete;

    // Folder that holds hub/server.js and everything shipped beside it.
    static QString root();
    // tolvan-asr under the root when present, else beside the program.
    static QString asrBinary();
    // tolvan-whisper under the root, never tested for existence.
    static QString whisperBinary();
    // parlora-extract (reads resume files) under the root when present, else
    // beside the program.
    static QString extractBinary();
    // The per-user support folder, created on first use.
    static QString supportDir();
    // Makes the folder (and missing parents) and leaves it 0700.
    static void makePrivateDir(const QString& dir);

    // The shipped vocabulary files, in the order they are handled.
    static const QStringList& vocabularyFiles();

    // Copies missing vocabulary files from the root into the support folder,
    // replacing an answer style that is still an earlier shipped version.
    static void seedVocabularyIfNeeded();
};
