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

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const QString kIdentifier = QStringLiteral("com.parlora.app");

QString updatesDir()
{
    return QDir::cleanPath(Resources::supportDir() + QStringLiteral("/updates"));
}

QString markerPath()
{
    return Resources::supportDir() + QStringLiteral("/update-installing");
}

// Only real folders are staging folders; a link is left alone.
bool isRealDir(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString stagingPrefix(const QString& appName)
{
    return QLatin1Char('.') + appName + QStringLiteral("-staged-");
}

QString installedAppName()
{
    const auto installed = AppBundle::bundleDir();
    return installed ? QFileInfo(*installed).fileName() : QString();
}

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

bool AppUpdate::available()
{
    return enabled() && QFileInfo(trustedKeyPath()).isFile();
}

QString AppUpdate::stagingFolder(const QString& offered)
{
    if (const auto installed = AppBundle::bundleDir()) {
        const QString parent = QFileInfo(*installed).absolutePath();
        if (::access(QFile::encodeName(parent).constData(), W_OK) == 0)
            return parent + QLatin1Char('/') + stagingPrefix(installedAppName()) + offered;
    }
    return updatesDir() + QStringLiteral("/staged-") + offered;
}

void AppUpdate::recover(const QString& appDir, const QString& keep)
{
    const QString installed = QDir::cleanPath(appDir);
    const QDir parent = QFileInfo(installed).absoluteDir();
    const QString pattern = stagingPrefix(QFileInfo(installed).fileName()) + QLatin1Char('*');
    const QFileInfoList folders = parent.entryInfoList({pattern}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& folder : folders) {
        const QString path = folder.absoluteFilePath();
        if (!isRealDir(path))
            continue;
        if (!QFileInfo::exists(installed) && !QFileInfo(installed).isSymLink()) {
            // Stopped between the two renames: the old app goes back.
            const QFileInfoList backups = QDir(path).entryInfoList({QStringLiteral("previous-*.app")},
                                                                   QDir::Dirs | QDir::NoDotAndDotDot);
            for (const QFileInfo& backup : backups) {
                if (isRealDir(backup.absoluteFilePath())
                    && ::rename(QFile::encodeName(backup.absoluteFilePath()).constData(),
                                QFile::encodeName(installed).constData()) == 0)
                    break;
            }
        }
        if (path != keep)
            QDir(path).removeRecursively();
    }
}

QString AppUpdate::trustedKeyPath()
{
    return Resources::root() + QStringLiteral("/update-key.pem");
}

void AppUpdate::receive(const QJsonObject& update)
{
    if (!available())
        return;
    version = JsonFields::text(update, "version");
    progress = JsonFields::exactInteger(update, "progress");
    const auto ready = JsonFields::flag(update, "ready");
    const auto file = JsonFields::text(update, "file");
    if (ready == true && file && version) {
        // Standardised: "." and ".." components removed.
        const QString zip = QDir::cleanPath(QUrl::fromLocalFile(*file).toLocalFile());
        prepare(zip, *version);
    }
    if (onChange)
        onChange();
}

std::optional<QString> AppUpdate::readyVersion() const
{
    return stagedApp ? version : std::nullopt;
}

void AppUpdate::prepare(const QString& zip, const QString& offered)
{
    if (preparingFor == offered)
        return;
    if (offered.contains(QLatin1Char('/')))
        return;
    const QString updates = updatesDir();
    if (!zip.startsWith(updates + QLatin1Char('/')))
        return;
    if (QFileInfo(zip).suffix() != QLatin1String("zip"))
        return;
    preparingFor = offered;

    const QString staging = stagingFolder(offered);
    const QString bundleID = AppBundle::identifier().value_or(QString());
    const QString appName = installedAppName();
    QByteArray publicKey;
    if (QFile key(trustedKeyPath()); key.open(QIODevice::ReadOnly))
        publicKey = key.readAll();

    std::weak_ptr<int> alive = m_alive;
    QThreadPool::globalInstance()->start(
        [this, alive, zip, staging, appName, bundleID, offered, publicKey] {
            QThread::currentThread()->setPriority(QThread::LowPriority);
            const Staged staged = unpackAndCheck(zip, staging, appName, bundleID, offered, publicKey);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, alive, staged] {
                    if (!alive.lock())
                        return;
                    if (!staged.app)
                        preparingFor.reset();
                    stagedApp = staged.app;
                    if (onChange)
                        onChange();
                    if (staged.tooLarge && onTooLarge)
                        onTooLarge();
                },
                Qt::QueuedConnection);
        });
}

AppUpdate::Staged AppUpdate::unpackAndCheck(const QString& zip, const QString& into, const QString& appName,
                                            const QString& bundleID, const QString& offered,
                                            const QByteArray& publicKey)
{
    if (isRealDir(into))
        QDir(into).removeRecursively();
    else
        QFile::remove(into);
    if (!QDir().mkpath(into))
        return {};
    const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    if (QFileInfo(into).absolutePath() == updatesDir())
        QFile::setPermissions(updatesDir(), ownerOnly);
    QFile::setPermissions(into, ownerOnly);
    auto rejected = [&into](bool tooLarge = false) -> Staged {
        QDir(into).removeRecursively();
        return {std::nullopt, tooLarge};
    };
    // A refused archive leaves nothing of itself behind.
    ZipArchive::Limits limits;
    limits.maxBytes = kMaxUnpackedBytes;
    limits.maxRatio = kMaxExpansion;
    limits.maxEntries = kMaxEntries;
    limits.keepFree = kKeepFree;
    switch (ZipArchive::unpack(zip, into, limits)) {
    case ZipArchive::Result::Unpacked:
        break;
    case ZipArchive::Result::TooLarge:
        return rejected(true);
    case ZipArchive::Result::Refused:
        return rejected();
    }

    QString app;
    const QString named = into + QLatin1Char('/') +
                          (appName.isEmpty() ? QStringLiteral("Parlora.app") : appName);
    if (QFileInfo(named).exists() || QFileInfo(named).isSymLink()) {
        app = named;
    } else {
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

    const auto info = PropertyList::readDictionary(app + QStringLiteral("/Contents/Info.plist"));
    if (!info || textOf(*info, QStringLiteral("CFBundleIdentifier")) != bundleID
        || textOf(*info, QStringLiteral("CFBundleShortVersionString")) != offered
        || textOf(*info, QStringLiteral("ParloraEdition")) != QStringLiteral("customer"))
        return rejected();
    if (!CodeSignature::verify(app, publicKey))
        return rejected();
    return {app, false};
}

QString AppUpdate::installerScript()
{
    // renameat2(AT_FDCWD, $3, AT_FDCWD, $2, RENAME_EXCHANGE) through perl,
    // which every Debian system has: the installed path never stands empty.
    const QString exchange =
        QStringLiteral("perl -e 'exit(syscall(%1, %2, $ARGV[0], %2, $ARGV[1], %3) == 0 ? 0 : 1)'")
            .arg(SYS_renameat2)
            .arg(AT_FDCWD)
            .arg(RENAME_EXCHANGE);
    return QStringLiteral(
               "while kill -0 \"$1\" 2>/dev/null; do sleep 0.3; done\n"
               "rm -rf \"$4\"\n"
               "if %1 \"$3\" \"$2\" 2>/dev/null; then\n"
               "  rm -rf \"$3\"\n"
               "elif mv -T \"$2\" \"$4\"; then\n"
               "  if mv -T \"$3\" \"$2\"; then rm -rf \"$4\"; else mv -T \"$4\" \"$2\"; fi\n"
               "fi\n"
               "rmdir \"${3%/*}\" 2>/dev/null\n"
               "if [ \"$5\" = 1 ]; then\n"
               "  \"$2/Contents/MacOS/Parlora\" </dev/null >/dev/null 2>&1 &\n"
               "fi\n"
               "exit 0\n")
        .arg(exchange);
}

bool AppUpdate::installOnExit(bool relaunch)
{
    if (!stagedApp)
        return false;
    if (!QFileInfo(*stagedApp).exists())
        return false;
    const auto installed = AppBundle::bundleDir();
    if (!installed)
        return false;
    const QString parent = QFileInfo(*installed).absolutePath();
    if (::access(QFile::encodeName(parent).constData(), W_OK) != 0)
        return false;
    // The staged app must lie beside the installed one, where the swap is
    // a rename.
    const QString staging = QFileInfo(*stagedApp).absolutePath();
    if (QFileInfo(staging).absolutePath() != parent)
        return false;
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString backup = staging + QStringLiteral("/previous-") + pid + QStringLiteral(".app");
    recover(*installed, staging);

    QProcess installer;
    installer.setProgram(QStringLiteral("/bin/sh"));
    installer.setArguments({QStringLiteral("-c"), installerScript(), QStringLiteral("parlora-update"),
                            pid, *installed, *stagedApp, backup,
                            relaunch ? QStringLiteral("1") : QStringLiteral("0")});
    installer.setStandardOutputFile(QProcess::nullDevice());
    installer.setStandardErrorFile(QProcess::nullDevice());
    installer.setStandardInputFile(QProcess::nullDevice());

    const QString marker = markerPath();
    if (QFile f(marker); f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (!installer.startDetached()) {
        QFile::remove(marker);
        return false;
    }
    stagedApp.reset();
    return true;
}
