/*
 * Works out where the app's shipped files, engine programs and per-user folder lie, and fills the
 * vocabulary folder. root() and supportDir() each settle their path on the first call and return
 * that same value from then on; the other paths are built on these two or on the program's own
 * folder. Seeding copies from the vocabulary folder under the root to the one under the support
 * folder.
 */
#include "Resources.h"

#include "../platform/AppBundle.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStandardPaths>

namespace {

const QString kHubScript = QStringLiteral("hub/server.js");

bool fileExists(const QString& path) {
    const QFileInfo fi(path);
    return fi.exists() && fi.isFile();
}

// The bundle's resource folder wins if it holds the hub script. Otherwise the search climbs from
// the program's folder through at most six levels: for a program in /a/b/c/d/e/f/g it tests g, f,
// e, d, c and b, but not a. The current directory is the untested last resort.
QString findRoot() {
    if (const auto res = AppBundle::resourcesDir(); res && fileExists(*res + "/" + kHubScript))
        return *res;

    // Symbolic links are resolved, so the climb starts where the program really lies. The result
    // is empty when the file does not exist, and the climb is then skipped.
    const QString program = QFileInfo(AppBundle::programPath()).canonicalFilePath();
    if (!program.isEmpty()) {
        QDir dir = QFileInfo(program).absoluteDir();
        for (int i = 0; i < 6; ++i) {
            if (fileExists(dir.filePath(kHubScript))) return dir.absolutePath();
            if (!dir.cdUp()) break;
        }
    }
    return QDir::currentPath();
}

// SHA-256 digests of answer-style.txt as earlier versions shipped it; a user
// file still equal to one of them is replaced by the current version.
const QHash<QString, QSet<QString>>& shippedDefaults() {
    // Keyed by vocabulary file name; a name without an entry is never replaced. Digests must be
    // lower-case hex, as toHex() writes them.
    static const QHash<QString, QSet<QString>> map = {
        {QStringLiteral("answer-style.txt"),
         {QStringLiteral("4c18620401932c36263604f9ca0590a92e328a9491ffee7276ac63ef5a2ea834"),
          QStringLiteral("496e711149d37dde6d6e3f4117116f80d012e212deb30354985af434e9b36c1a")}},
    };
    return map;
}

}  // namespace

QString Resources::root() {
    static const QString value = findRoot();
    return value;
}

QString Resources::asrBinary() {
    const QString underRoot = root() + QStringLiteral("/tolvan-asr");
    if (fileExists(underRoot)) return underRoot;
    return QFileInfo(AppBundle::programPath()).absolutePath() + QStringLiteral("/tolvan-asr");
}

QString Resources::extractBinary() {
    const QString underRoot = root() + QStringLiteral("/parlora-extract");
    if (fileExists(underRoot)) return underRoot;
    return QFileInfo(AppBundle::programPath()).absolutePath() + QStringLiteral("/parlora-extract");
}

QString Resources::whisperBinary() {
    return root() + QStringLiteral("/tolvan-whisper");
}

// An existing folder is accepted, and its permissions are set again on every call. Only the last
// folder of the path gets them, not parents made on the way.
void Resources::makePrivateDir(const QString& dir) {
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString Resources::supportDir() {
    static const QString value = [] {
        QString base = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).value(0);
        if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/share");
        const auto name = AppBundle::infoString(QStringLiteral("CFBundleName"));
        const QString dir = QDir::cleanPath(base + "/" + (name ? *name : QStringLiteral("Parlora")));
        makePrivateDir(dir);
        return dir;
    }();
    return value;
}

const QStringList& Resources::vocabularyFiles() {
    static const QStringList names = {
        QStringLiteral("default.txt"), QStringLiteral("corrections.txt"),
        QStringLiteral("prompt-terms.txt"), QStringLiteral("answer-style.txt")};
    return names;
}

void Resources::seedVocabularyIfNeeded() {
    const QString vocab = supportDir() + QStringLiteral("/vocabulary");
    makePrivateDir(vocab);
    for (const QString& name : vocabularyFiles()) {
        const QString target = vocab + "/" + name;
        if (QFileInfo::exists(target)) {
            QFile f(target);
            if (f.open(QIODevice::ReadOnly)) {
                const QByteArray bytes = f.readAll();
                f.close();
                const auto entry = shippedDefaults().constFind(name);
                // One changed byte gives another digest, so a file the user has edited stays.
                if (entry != shippedDefaults().constEnd()) {
                    const QString digest = QString::fromLatin1(
                        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
                    if (entry->contains(digest)) QFile::remove(target);
                }
            }
        }
        // Tested afresh rather than in an else, because the step above may just have removed the
        // file. QFile::copy does not overwrite, so the old file has to be gone by now.
        if (!QFileInfo::exists(target)) {
            const QString source = root() + QStringLiteral("/vocabulary/") + name;
            if (QFileInfo::exists(source) && QFile::copy(source, target)) {
                // The copy is the user's own file to edit, and no one else's to read.
                QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            }
        }
    }
}
