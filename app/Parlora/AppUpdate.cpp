/*
 * Takes an update the hub has already downloaded from archive to installed app in three stages.
 * The update object's fields are stored and, once it is marked ready, the archive is unpacked and
 * checked on a pool thread. The result returns to the main thread through the application's event
 * queue, which sets the staged app and reports the change. At quit a detached shell process waits
 * for this one to end and then swaps the bundles. The staged path is the link between the last two
 * stages: without it nothing is installed.
 */
#include "AppUpdate.h"

#include "AppBundle.h"
#include "CodeSignature.h"
#include "JsonFields.h"
#include "PropertyList.h"
#include "Resources.h"
#include "ZipArchive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QThreadPool>
#include <QUrl>

#include <unistd.h>

namespace {

const QString kIdentifier = QStringLiteral("com.parlora.app");

QString updatesDir()
{
    // Cleaned so that it has the same form as the archive path, because prepare compares the two
    // as plain strings.
    return QDir::cleanPath(Resources::supportDir() + QStringLiteral("/updates"));
}

QString markerPath()
{
    return Resources::supportDir() + QStringLiteral("/update-installing");
}

// Gives none for a missing key and for a value of another type, so a number in the property list
// never passes as matching text.
std::optional<QString> textOf(const QVariantMap& map, const QString& key)
{
    const auto it = map.constFind(key);
    if (it == map.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

} // namespace

bool AppUpdate::enabled()
{
    return AppBundle::identifier() == kIdentifier;
}

QString AppUpdate::trustedKeyPath()
{
    return Resources::root() + QStringLiteral("/update-key.pem");
}

void AppUpdate::receive(const QJsonObject& update)
{
    if (!enabled())
        return;
    version = JsonFields::text(update, "version");
    progress = JsonFields::exactInteger(update, "progress");
    const auto ready = JsonFields::flag(update, "ready");
    const auto file = JsonFields::text(update, "file");
    // An absent flag is an empty optional, which is unequal to true, so it counts as not ready.
    if (ready == true && file && version) {
        // Standardised: "." and ".." components removed.
        const QString zip = QDir::cleanPath(QUrl::fromLocalFile(*file).toLocalFile());
        prepare(zip, *version);
    }
    // Runs for every update taken, for progress as well; prepare reports separately when its
    // background work ends.
    if (onChange)
        onChange();
}

std::optional<QString> AppUpdate::readyVersion() const
{
    return stagedApp ? version : std::nullopt;
}

void AppUpdate::prepare(const QString& zip, const QString& offered)
{
    // The hub may repeat the same update. The mark stays set after a success, so a version is
    // unpacked once, not with each message.
    if (preparingFor == offered)
        return;
    // The version becomes part of a folder name, such as staged-2.1 for 2.1. A slash would turn it
    // into a path with further levels.
    if (offered.contains(QLatin1Char('/')))
        return;
    const QString updates = updatesDir();
    // The slash at the end matters: without it a sibling such as updates-old/a.zip would match
    // too. The test relies on receive having removed any ".." components.
    if (!zip.startsWith(updates + QLatin1Char('/')))
        return;
    if (QFileInfo(zip).suffix() != QLatin1String("zip"))
        return;
    // Set only after the checks above, so a refused offer does not block a later one for the same
    // version.
    preparingFor = offered;

    const QString staging = updates + QStringLiteral("/staged-") + offered;
    const QString bundleID = AppBundle::identifier().value_or(QString());
    const QString appName = AppBundle::bundleDir() ? QFileInfo(*AppBundle::bundleDir()).fileName()
                                                   : QString();
    QByteArray publicKey;
    if (QFile key(trustedKeyPath()); key.open(QIODevice::ReadOnly))
        publicKey = key.readAll();

    // The pool thread can outlive this object. It therefore works from copied values and a static
    // method, and leaves the members to the queued part below.
    std::weak_ptr<int> alive = m_alive;
    QThreadPool::globalInstance()->start(
        [this, alive, zip, staging, appName, bundleID, offered, publicKey] {
            QThread::currentThread()->setPriority(QThread::LowPriority);
            const auto app = unpackAndCheck(zip, staging, appName, bundleID, offered, publicKey);
            // Queued to the application object so that the members change on its thread, the one
            // that also reads them.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, alive, app] {
                    // The token goes away with the object, so a failed lock means that "this" must
                    // not be touched.
                    if (!alive.lock())
                        return;
                    // Lets the next update message for this version try again.
                    if (!app)
                        preparingFor.reset();
                    stagedApp = app;
                    if (onChange)
                        onChange();
                },
                Qt::QueuedConnection);
        });
}

// Returns the path of an app that passed every check, or none with the staging folder removed.
// Runs on a pool thread, so it uses only its arguments.
std::optional<QString> AppUpdate::unpackAndCheck(const QString& zip, const QString& into,
                                                 const QString& appName, const QString& bundleID,
                                                 const QString& offered, const QByteArray& publicKey)
{
    // Leftovers of an earlier attempt must go first, or their files would mix with the new
    // archive's.
    QDir(into).removeRecursively();
    if (!QDir().mkpath(into))
        return std::nullopt;
    // Both the updates folder and the staging folder are closed to other users before any content
    // is written into them.
    const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    QFile::setPermissions(QFileInfo(into).absolutePath(), ownerOnly);
    QFile::setPermissions(into, ownerOnly);
    auto rejected = [&into]() -> std::optional<QString> {
        QDir(into).removeRecursively();
        return std::nullopt;
    };
    // A refused archive leaves nothing of itself behind.
    if (!ZipArchive::unpack(zip, into))
        return rejected();

    QString app;
    const QString named = into + QLatin1Char('/') +
                          (appName.isEmpty() ? QStringLiteral("Parlora.app") : appName);
    // exists() follows links and is false for a dangling one, hence the second test.
    if (QFileInfo(named).exists() || QFileInfo(named).isSymLink()) {
        app = named;
    } else {
        // Without an app of the expected name, the first entry ending in .app is taken, in
        // whatever order the folder lists them.
        const QFileInfoList entries =
            QDir(into).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::Unsorted);
        for (const QFileInfo& entry : entries) {
            if (entry.suffix() == QLatin1String("app")) {
                app = entry.absoluteFilePath();
                break;
            }
        }
    }
    if (app.isEmpty())
        return rejected();

    // The version must equal the offered one exactly: for an offer of 2.1, a correctly signed 2.0
    // is still refused. A missing key compares unequal and is refused as well.
    const auto info = PropertyList::readDictionary(app + QStringLiteral("/Contents/Info.plist"));
    if (!info || textOf(*info, QStringLiteral("CFBundleIdentifier")) != bundleID
        || textOf(*info, QStringLiteral("CFBundleShortVersionString")) != offered
        || textOf(*info, QStringLiteral("ParloraEdition")) != QStringLiteral("customer"))
        return rejected();
    if (!CodeSignature::verify(app, publicKey))
        return rejected();
    return app;
}

QString AppUpdate::installerScript()
{
    // kill -0 sends no signal and only tests whether the process exists. The old backup is deleted
    // first because mv would otherwise move the app inside that folder. If the second mv fails,
    // the backup goes back into place, so the reopening step finds an app at $2 either way.
    return QStringLiteral(
        "while kill -0 \"$1\" 2>/dev/null; do sleep 0.3; done\n"
        "rm -rf \"$4\"\n"
        "if mv \"$2\" \"$4\"; then\n"
        "  if mv \"$3\" \"$2\"; then rm -rf \"$4\"; else mv \"$4\" \"$2\"; fi\n"
        "fi\n"
        "if [ \"$5\" = 1 ]; then\n"
        "  \"$2/Contents/MacOS/Parlora\" </dev/null >/dev/null 2>&1 &\n"
        "fi\n"
        "exit 0\n");
}

// Call this when the app is about to quit: the script it starts does nothing until this process
// has ended. A false result means that no installer is running.
bool AppUpdate::installOnExit(bool relaunch)
{
    if (!stagedApp)
        return false;
    // The staged folder may have been deleted since it was checked.
    if (!QFileInfo(*stagedApp).exists())
        return false;
    const auto installed = AppBundle::bundleDir();
    if (!installed)
        return false;
    const QString parent = QFileInfo(*installed).absolutePath();
    // Renaming a bundle changes its parent folder, so that is where write permission is needed.
    if (::access(QFile::encodeName(parent).constData(), W_OK) != 0)
        return false;
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString backup = updatesDir() + QStringLiteral("/previous-") + pid + QStringLiteral(".app");

    QProcess installer;
    installer.setProgram(QStringLiteral("/bin/sh"));
    // With sh -c the first argument after the script becomes $0. The name fills that place so that
    // the process id lands in $1.
    installer.setArguments({QStringLiteral("-c"), installerScript(), QStringLiteral("parlora-update"),
                            pid, *installed, *stagedApp, backup,
                            relaunch ? QStringLiteral("1") : QStringLiteral("0")});
    // The installer outlives the app, so it must not depend on the app's terminal or pipes.
    installer.setStandardOutputFile(QProcess::nullDevice());
    installer.setStandardErrorFile(QProcess::nullDevice());
    installer.setStandardInputFile(QProcess::nullDevice());

    // The marker is written before the start so that it is there as soon as the installer runs,
    // and taken away again if the start fails.
    const QString marker = markerPath();
    if (QFile f(marker); f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (!installer.startDetached()) {
        QFile::remove(marker);
        return false;
    }
    // A second call now returns false instead of starting another installer on the same folders.
    stagedApp.reset();
    return true;
}
